// SPDX-License-Identifier: Apache-2.0
// Trickle-ups, intermediate uploads, the published web and remote-desktop
// addresses, and the graphics status file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "error_numbers.h"
#include "filenames.h"
#include "filesys.h"
#include "runtime.h"
#include "util.h"

namespace orvex_rt {

// Passes a science program's requests and addresses on through files, flags and shared-memory
// channels. The orvex_ calls first write a file or store an address and then raise an atomic flag.
// send_trickle_and_graphics_msgs later turns the raised flags into channel messages and lowers
// those it could send. In the other direction, handle_upload_file_status reads status files into a
// list that orvex_upload_status searches. graphics_mutex guards the two address buffers, and
// upload_mutex guards the list.
std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};
char web_graphics_url[256];
char remote_desktop_addr[256];
std::mutex graphics_mutex;
// Bound to a heap object that is never deleted, so no static destructor frees the list while
// another thread may still use it at exit.
std::vector<UPLOAD_FILE_STATUS>& upload_file_status = *new std::vector<UPLOAD_FILE_STATUS>;
std::mutex upload_mutex;

namespace {

// strtol base 0 (decimal, 0x hex, leading-0 octal) that must read a number that fits an int.
bool read_int(const char* p, int& out) {
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE left here would reject a good number.
    errno = 0;
    long v = strtol(p, &end, 0);
    // end == p means no digits were read. Text after the number is accepted: "0x10</status>" gives
    // 16.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = (int)v;
    return true;
}

// field must hold 256 bytes; longer text is cut to 255 characters. Null is published as an empty
// string, and the flag is still raised.
void publish(const char* text, char* field, std::atomic<bool>& flag) {
    if (standalone) return;
    std::lock_guard<std::mutex> g(graphics_mutex);
    snprintf(field, 256, "%s", text ? text : "");
    flag = true;
}

// Sends the address when the channel is free; the flag stays set otherwise.
// Under the lock, so an address published meanwhile is not cleared unsent.
void send_address(MSG_CHANNEL& ch, std::atomic<bool>& flag, const char* tag, const char* field) {
    std::lock_guard<std::mutex> g(graphics_mutex);
    // Both addresses use the same reply channel, so one that finds it occupied keeps its flag and
    // is tried again on a later call.
    if (!flag || ch.has_msg()) return;
    char buf[MSG_CHANNEL_SIZE];
    snprintf(buf, sizeof(buf), "<%s>%s</%s>", tag, field, tag);
    if (ch.send_msg(buf)) flag = false;
}

}  // namespace

void send_trickle_and_graphics_msgs() {
    if (standalone || !app_client_shm || !app_client_shm->shm) return;
    SHM_CHANNELS* shm = app_client_shm->shm;

    // Taken before sending and put back on failure, so a trickle flagged while
    // this runs is announced next second instead of being cleared unsent.
    bool trickle = have_new_trickle_up.exchange(false);
    bool upload = have_new_upload_file.exchange(false);
    if (trickle || upload) {
        // Starts as an empty string because strcat needs a terminator to append to. Both notices
        // can then travel in one message.
        char buf[MSG_CHANNEL_SIZE] = "";
        if (trickle) strcat(buf, "<have_new_trickle_up/>\n");
        if (upload) strcat(buf, "<have_new_upload_file/>\n");
        if (!shm->trickle_up.send_msg(buf)) {
            // Only the flags taken above are raised again, so a failed send adds no notice that
            // nobody asked for.
            if (trickle) have_new_trickle_up = true;
            if (upload) have_new_upload_file = true;
        }
    }

    send_address(shm->graphics_reply, send_web_graphics_url, "web_graphics_url", web_graphics_url);
    send_address(shm->graphics_reply, send_remote_desktop_addr, "remote_desktop_addr",
                 remote_desktop_addr);
}

void handle_upload_file_status() {
    char prefix[256];
    const size_t plen = strlen(UPLOAD_FILE_STATUS_PREFIX);
    DirScanner dirscan(".");
    std::string filename;
    while (dirscan.scan(filename)) {
        if (filename.compare(0, plen, UPLOAD_FILE_STATUS_PREFIX) != 0) continue;
        // The match above guarantees at least plen characters, so substr cannot throw; a name
        // equal to the prefix gives an empty string.
        std::string name = filename.substr(plen, 255);
        FILE* f = orvex_fopen(filename.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    orvex_msg_prefix(prefix, sizeof(prefix)), filename.c_str());
            continue;
        }
        char buf[256];
        bool have_line = fgets(buf, sizeof(buf), f) != nullptr;
        fclose(f);
        // With nothing read, buf is unset, and the error message below still prints it.
        if (!have_line) buf[0] = 0;
        const char* p = have_line ? strstr(buf, "<status>") : nullptr;
        int status;
        // Only the first line counts, up to 255 characters. "<status>-3</status>" yields -3; a
        // missing tag or number skips the file.
        if (!p || !read_int(p + strlen("<status>"), status)) {
            buf[strcspn(buf, "\n")] = 0;
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    orvex_msg_prefix(prefix, sizeof(prefix)), buf);
            continue;
        }
        // Locked only for the append, so file reading does not hold up orvex_upload_status.
        std::lock_guard<std::mutex> g(upload_mutex);
        upload_file_status.push_back({name, status});
    }
}

}  // namespace orvex_rt

using namespace orvex_rt;

int orvex_send_trickle_up(const char* variety, const char* text) {
    FILE* f = orvex_fopen(TRICKLE_UP_FILENAME, "wb");
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
    bool failed = false;
    // Null and empty text both give 0, which leaves a file with just the variety line.
    size_t n = text ? strlen(text) : 0;
    if (n) failed = fwrite(text, 1, n, f) != n;
    // Buffered text reaches the file only on close.
    if (fclose(f) != 0) failed = true;
    if (failed) return ERR_WRITE;
    // Raised only after a successful close, so a trickle is not announced before its text is
    // written.
    have_new_trickle_up = true;
    return 0;
}

int orvex_upload_file(std::string& name) {
    char path[MAXPATHLEN_ORVEX];
    // The resolved path is not used further; the call serves as a check whose error goes back to
    // the caller. The request below carries the unresolved name.
    int retval = orvex_resolve_filename(name.c_str(), path, sizeof(path));
    if (retval) return retval;
    char buf[256];
    // A cut name would ask for the upload of a different file.
    int n = snprintf(buf, sizeof(buf), "%s%s", UPLOAD_FILE_REQ_PREFIX, name.c_str());
    if (n < 0 || n >= (int)sizeof(buf)) return ERR_BUFFER_OVERFLOW;
    FILE* f = orvex_fopen(buf, "w");
    if (!f) return ERR_FOPEN;
    // The file stays empty: its name alone carries the request.
    fclose(f);
    have_new_upload_file = true;
    handle_trickle_downs = true;
    return 0;
}

int orvex_upload_status(std::string& name) {
    // Held for the whole search, since an append from another thread may move the vector's
    // elements.
    std::lock_guard<std::mutex> g(upload_mutex);
    for (const UPLOAD_FILE_STATUS& ufs : upload_file_status) {
        // The first entry with this name decides the result.
        if (ufs.name == name) return ufs.status;
    }
    return ERR_NOT_FOUND;
}

// Only stores the text. A second call before the next send replaces the first, so just the latest
// address goes out.
void orvex_web_graphics_url(const char* url) {
    publish(url, web_graphics_url, send_web_graphics_url);
}

void orvex_remote_desktop_addr(const char* addr) {
    publish(addr, remote_desktop_addr, send_remote_desktop_addr);
}

int orvex_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    FILE* f = orvex_fopen(GRAPHICS_STATUS_FILE, "w");
    if (!f) return ERR_FOPEN;
    // The time is taken at the moment of writing. The flags go through load() because an atomic
    // cannot be copied into a variadic call. A fraction of 0.25 is written as 0.250000.
    fprintf(f,
            "<graphics_status>\n"
            "    <updated_time>%f</updated_time>\n"
            "    <cpu_time>%f</cpu_time>\n"
            "    <elapsed_time>%f</elapsed_time>\n"
            "    <fraction_done>%f</fraction_done>\n"
            "    <orvex_status>\n"
            "        <no_heartbeat>%d</no_heartbeat>\n"
            "        <suspended>%d</suspended>\n"
            "        <quit_request>%d</quit_request>\n"
            "        <abort_request>%d</abort_request>\n"
            "        <network_suspended>%d</network_suspended>\n"
            "    </orvex_status>\n"
            "</graphics_status>\n",
            dtime(), cpu_time, elapsed_time, fraction_done, orvex_status.no_heartbeat.load(),
            orvex_status.suspended.load(), orvex_status.quit_request.load(),
            orvex_status.abort_request.load(), orvex_status.network_suspended.load());
    fclose(f);
    return 0;
}
