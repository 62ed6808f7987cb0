// SPDX-License-Identifier: Apache-2.0
// The guest's files in "shared". The guest owns that folder, so nothing in it is
// trusted: a name is resolved beneath the folder without following a symbolic
// link at any component, only a regular file is used (opened non-blocking), and
// reads are bounded. Whatever else stands under a name counts as absent, with one
// log line for each name and kind as long as it stays so.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "filesys.h"

inline constexpr const char* SHARED_DIR = "shared";

enum class GUEST_FILE_KIND {
    ABSENT,
    REGULAR,
    SYMLINK,
    DIRECTORY,
    FIFO,
    SOCKET,
    DEVICE,
    OTHER,
    OUTSIDE,     // the name climbs out of the folder ("..")
    METADATA,    // the hypervisor's record of the guest's modes, not a guest file
    UNREADABLE,  // a regular file that cannot be opened
};

// "a symbolic link", "a directory", ...; for the log.
const char* guest_file_kind_text(GUEST_FILE_KIND kind);

// One look at "shared/NAME": for a REGULAR file, `fd` is open read-only and
// non-blocking and `st` is its fstat.
struct GUEST_FILE {
    GUEST_FILE_KIND kind = GUEST_FILE_KIND::ABSENT;
    UNIQUE_FD fd;
    struct stat st {};

    bool usable() const { return kind == GUEST_FILE_KIND::REGULAR; }
};

// Every look goes through the log memory: a name that is not a regular file is
// logged once, and again only after it was absent or regular in between.
[[nodiscard]] GUEST_FILE open_guest_file(const std::string& name);
// Without opening (the file's status only); REGULAR fills `st`.
[[nodiscard]] GUEST_FILE_KIND look_at_guest_file(const std::string& name, struct stat& st);
// Removes a regular file (the entry itself); an absent one is success. Anything
// else is left alone and gives ERR_UNLINK. A failing unlink is retried for about
// five seconds.
[[nodiscard]] int remove_guest_file(const std::string& name);
// Forgets what was logged (a new execution, or a test's fresh slot).
void forget_guest_file_notes();

// The first `limit` bytes of an open file; `cut` tells that it holds more.
[[nodiscard]] int read_guest_prefix(int fd, size_t limit, std::string& out, bool& cut);
// Its last `n` bytes (all of a shorter file).
[[nodiscard]] int read_guest_tail(int fd, const struct stat& st, size_t n, std::string& out);

enum class COPY_RESULT { COPIED, KEPT, FAILED };
// Copies the slot's regular file `name` to "shared/NAME", never through a link the
// guest left there. A regular file already there is kept; FAILED logs its reason
// and leaves no partial copy behind.
[[nodiscard]] COPY_RESULT copy_to_shared_dir(const std::string& name);

// A regular file in "shared" (an empty name is none); the driver's checks of the
// guest's signal files read only through these.
bool shared_file_exists(const std::string& name);
[[nodiscard]] int shared_delete_file(const std::string& name);
[[nodiscard]] int shared_stat(const std::string& name, struct stat* st);
