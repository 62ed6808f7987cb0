// SPDX-License-Identifier: Apache-2.0
// A command is a list of arguments from the moment it is built; it is only ever
// rendered as text for logs, never parsed back or handed to a shell.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

class Command {
public:
    struct Arg {
        std::string text;
        bool quoted;  // a value (name, path, pattern): rendered inside double quotes
    };

    explicit Command(std::string program);

    // A keyword or option, rendered bare.
    Command& arg(std::string text);
    Command& args(std::initializer_list<std::string> texts);
    // A value, rendered in double quotes (it may be empty).
    Command& value(std::string text);
    // Some recorded command lines end in a blank; keep that exact.
    Command& trailing_blank(bool on = true);

    const std::string& program() const { return program_; }
    const std::vector<Arg>& arguments() const { return args_; }
    // argv for exec: program followed by every argument, unquoted.
    std::vector<std::string> argv() const;
    // The text notation: program, then the arguments separated by single blanks,
    // values in double quotes.
    std::string rendered() const;
    // The same without the program name.
    std::string rendered_args() const;

private:
    std::string program_;
    std::vector<Arg> args_;
    bool trailing_blank_ = false;
};
