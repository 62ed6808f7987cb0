// SPDX-License-Identifier: Apache-2.0
// The messages vmherd and its runtime write that the report reads, each defined once
// (messages.def): writers pass the constants to their printf-style log calls, which keeps
// their formats checked, and the report builds its recognisers from the same constants.
#pragma once

namespace msg {

// How a text reaches the log, which decides how the report reads it.
enum class Seen : unsigned char {
    Line,     // a stamped line of the driver's log
    Runtime,  // a line of the runtime, stamped with the time of day
    Note,     // lines without a stamp: the body of a note, a dump's headers
    Reason,   // a temporary exit's reason, given to the client, not logged
    Part,     // a fixed text a writer fills into another message
    Form,     // a form no writer prints whole, read as its owner's (composed, older wording)
};

#define VMHERD_MESSAGE(name, seen, text) inline constexpr char name[] = text;
#define VMHERD_FORM(name, owner, text) inline constexpr char name[] = text;
#include "messages.def"
#undef VMHERD_MESSAGE
#undef VMHERD_FORM

struct Entry {
    const char* name;
    Seen seen;
    const char* text;   // the very pointer of the constant: a copy of the text is not it
    const char* owner;  // for a form: the message it is read as, or nullptr if composed
};

inline constexpr Entry CATALOGUE[] = {
#define VMHERD_MESSAGE(name, seen, text) {#name, Seen::seen, name, nullptr},
#define VMHERD_FORM(name, owner, text) {#name, Seen::Form, name, owner},
#include "messages.def"
#undef VMHERD_MESSAGE
#undef VMHERD_FORM
};

}  // namespace msg
