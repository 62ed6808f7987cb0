// SPDX-License-Identifier: Apache-2.0
#include "client/slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "error_numbers.h"
#include "filenames.h"
#include "filesys.h"
#include "util.h"
#include "vmherd_version.h"

namespace fs = std::filesystem;

namespace clientsim {

APP_INIT_DATA default_init_data() {
    APP_INIT_DATA aid;
    aid.major_version = ORVEX_RUNTIME_VERSION_MAJOR;
    aid.minor_version = ORVEX_RUNTIME_VERSION_MINOR;
    aid.release = ORVEX_RUNTIME_VERSION_RELEASE;
    aid.app_version = 1;
    snprintf(aid.app_name, sizeof aid.app_name, "%s", "vmherd");
    snprintf(aid.wu_name, sizeof aid.wu_name, "%s", "sim_wu");
    snprintf(aid.result_name, sizeof aid.result_name, "%s", "sim_wu_0");
    snprintf(aid.user_name, sizeof aid.user_name, "%s", "sim user");
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    aid.shm_key = -1;
    return aid;
}

int write_init_data(const std::string& path, const APP_INIT_DATA& aid) {
    // Written under another name and moved into place, so a task re-reading it
    // never sees half a file.
    std::string tmp = path + ".tmp";
    FILE_PTR f(fopen(tmp.c_str(), "we"));
    if (!f) return ERR_FOPEN;
    int rc = write_init_data_file(f.get(), aid);
    // Buffered data may reach the disk only at the close, so its result counts as a write error.
    // release() gives up ownership first, so the file is not closed a second time. An earlier
    // error code is kept.
    if (fclose(f.release()) != 0 && rc == 0) rc = ERR_FWRITE;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = ERR_RENAME;
    // After a failure the temporary file goes away, and a file already at path keeps its old
    // content.
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

int read_init_data(const std::string& path, APP_INIT_DATA& aid) {
    FILE_PTR f(fopen(path.c_str(), "re"));
    if (!f) return ERR_FOPEN;
    return parse_init_data_file(f.get(), aid);
}

int write_link_file(const std::string& path, const std::string& target) {
    FILE_PTR f(fopen(path.c_str(), "we"));
    if (!f) return ERR_FOPEN;
    int n = fprintf(f.get(), "<soft_link>%s</soft_link>\n", target.c_str());
    int rc = fclose(f.release());
    return (n < 0 || rc != 0) ? ERR_FWRITE : 0;
}

// The order of the steps matters. Template files come first so that link files can replace them,
// stale files are removed before a new run can be confused by them, and the init data is written
// last because it carries the key of the block. A failure returns at once and leaves in place what
// was done so far.
int prepare_slot(const SlotOptions& opts, ChannelBlock& block, APP_INIT_DATA& aid,
                 std::string& error) {
    std::error_code ec;
    if (opts.dir.empty()) {
        error = "no slot directory given";
        return ERR_NULL_POINTER;
    }
    fs::create_directories(opts.dir, ec);
    if (ec) {
        error = "cannot create slot " + opts.dir + ": " + ec.message();
        return ERR_MKDIR;
    }
    bool template_init = false;
    if (!opts.template_dir.empty()) {
        if (!fs::is_directory(opts.template_dir, ec)) {
            error = "template " + opts.template_dir + " is not a directory";
            return ERR_OPENDIR;
        }
        fs::copy(opts.template_dir, opts.dir,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy template " + opts.template_dir + ": " + ec.message();
            return ERR_FWRITE;
        }
        // The template is checked, not the slot, so an "init_data.xml" that an earlier run left in
        // a reused slot is not taken as the base.
        template_init = fs::exists(fs::path(opts.template_dir) / INIT_DATA_FILE, ec);
    }
    for (const auto& [name, target] : opts.links) {
        // A name must be a single path component, so that the link file lands directly in the
        // slot.
        if (name.empty() || name.find('/') != std::string::npos) {
            error = "bad logical name \"" + name + "\"";
            return ERR_INVALID_PARAM;
        }
        if (write_link_file(opts.dir + "/" + name, target) != 0) {
            error = "cannot write link file " + name;
            return ERR_FWRITE;
        }
    }

    // Files a task left in a reused slot would be taken for this run's.
    std::vector<fs::path> stale;
    // Matches are collected first and removed after the loop, so the directory does not change
    // while it is being walked.
    for (const auto& entry : fs::directory_iterator(opts.dir, ec)) {
        std::string n = entry.path().filename().string();
        if (n == "orvex_finish_called" || n == "orvex_temporary_exit" || n == "trickle_up.xml" ||
            n.rfind("orvex_ufr_", 0) == 0 || n.rfind("orvex_ufs_", 0) == 0) {
            stale.push_back(entry.path());
        }
    }
    for (const auto& p : stale) fs::remove(p, ec);

    aid = opts.init_data;
    std::string base;
    // An explicitly given file wins over the one copied from the template.
    if (!opts.init_data_file.empty()) base = opts.init_data_file;
    else if (template_init) base = opts.dir + "/" + INIT_DATA_FILE;
    if (!base.empty()) {
        int rc = read_init_data(base, aid);
        if (rc != 0) {
            error = "cannot read init data " + base + " (" + std::to_string(rc) + ")";
            return rc;
        }
    }
    // Set after the read, so a value from the file does not replace the one in the options.
    aid.client_pid = opts.client_pid;

    // A block still open from an earlier call is closed before its file is unlinked and a new one
    // is created.
    block.close();
    std::string mmap_path = opts.dir + "/orvex_mmap_file";
    unlink(mmap_path.c_str());
    int rc = 0;
    switch (opts.shm) {
        case ShmKind::mmap_file:
            aid.shm_key = -1;
            rc = block.create_file(mmap_path, opts.mmap_size);
            break;
        case ShmKind::sysv: {
            int key = opts.shm_key;
            rc = key == 0 ? block.create_sysv_any(key) : block.create_sysv(key);
            // The record must carry the key in use, so it is set after the create call, which
            // picks one when the option is 0.
            aid.shm_key = key;
            break;
        }
        // Nothing is created, and shm_key stays as the record has it, which is -1 by default.
        case ShmKind::none: break;
    }
    if (rc != 0) {
        // The code is handled as a negated errno here, unlike the ERR_ codes returned elsewhere in
        // this function.
        error = std::string("cannot create the shared memory: ") + strerror(-rc);
        return ERR_SHMGET;
    }

    std::string init_path = opts.dir + "/" + INIT_DATA_FILE;
    if (opts.write_init_data) {
        rc = write_init_data(init_path, aid);
        if (rc != 0) {
            error = "cannot write " + init_path;
            return rc;
        }
    } else {
        // Removes a file copied from the template or left by an earlier run, since the task would
        // otherwise find it.
        unlink(init_path.c_str());
    }
    return 0;
}

// Line 1 of either file is a number; what follows it, if anything, is the text.
static std::string text_after_first_line(const std::string& raw, bool& has_text) {
    size_t nl = raw.find('\n');
    // A line feed that ends the file is not text: "5" and a line feed has none, while a further
    // line "hi" gives "hi".
    has_text = nl != std::string::npos && nl + 1 < raw.size();
    if (!has_text) return "";
    std::string rest = raw.substr(nl + 1);
    if (rest.back() == '\n') rest.pop_back();  // the one after the last line
    return rest;
}

// The message may span lines (a guest's completion text does), so only the
// file's last line can be the notice line. A finish file always ends with it
// ("notice" or empty); a temporary-exit file has it only for a notice.
static void split_notice_line(std::string& text, bool& notice, bool always_present) {
    static const std::string kNotice = "notice";
    size_t nl = text.rfind('\n');
    if (always_present) {
        if (nl == std::string::npos) return;  // a message line without the notice line
        notice = text.compare(nl + 1, std::string::npos, kNotice) == 0;
        // The last line is cut off whether or not it says "notice", so "done" and an empty line
        // give "done" without a notice.
        text.erase(nl);
        return;
    }
    // Any other last line belongs to the reason and stays in the text.
    if (nl != std::string::npos && text.compare(nl + 1, std::string::npos, kNotice) == 0) {
        notice = true;
        text.erase(nl);
    }
}

// The two files are read independently, so both may be reported. One that cannot be read leaves
// its fields at their defaults.
ExitFiles read_exit_files(const std::string& dir, bool remove) {
    ExitFiles x;
    std::string fin = dir + "/orvex_finish_called";
    std::string tmp = dir + "/orvex_temporary_exit";
    if (read_file_bytes(fin.c_str(), x.finish_raw) == 0) {
        x.finish_called = true;
        // atoi stops at the first character that is not a digit, so the lines after the number do
        // no harm; a first line without a number gives 0.
        x.finish_status = atoi(x.finish_raw.c_str());
        x.finish_message = text_after_first_line(x.finish_raw, x.finish_has_message);
        if (x.finish_has_message) split_notice_line(x.finish_message, x.finish_notice, true);
        if (remove) unlink(fin.c_str());
    }
    if (read_file_bytes(tmp.c_str(), x.temporary_raw) == 0) {
        x.temporary_exit = true;
        x.temporary_delay = atoi(x.temporary_raw.c_str());
        x.temporary_reason = text_after_first_line(x.temporary_raw, x.temporary_has_reason);
        if (x.temporary_has_reason) {
            split_notice_line(x.temporary_reason, x.temporary_notice, false);
        }
        if (remove) unlink(tmp.c_str());
    }
    return x;
}

std::vector<UploadAnswer> answer_uploads(const std::string& dir, const SlotOptions& opts) {
    static const std::string kRequest = "orvex_ufr_";
    std::vector<UploadAnswer> out;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string fname = entry.path().filename().string();
        // The size check skips a request file with nothing after the prefix, as it names no
        // upload.
        if (fname.size() > kRequest.size() && fname.compare(0, kRequest.size(), kRequest) == 0) {
            names.push_back(fname.substr(kRequest.size()));
        }
    }
    // Directory order is unspecified; sorting gives the answers the same order on each run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        UploadAnswer a;
        a.name = name;
        std::string logical = dir + "/" + name;
        std::string resolved;
        if (orvex_resolve_filename_s(logical.c_str(), resolved) != 0) resolved = logical;
        // A link file names its target relative to the slot.
        if (resolved != logical && !resolved.empty() && resolved[0] != '/') {
            resolved = dir + "/" + resolved;
        }
        a.path = resolved;
        struct stat st;
        // Anything but a regular file, such as a directory, keeps the size of -1 and counts as not
        // there.
        if (stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            a.size = static_cast<double>(st.st_size);
        }
        auto it = opts.upload_status.find(name);
        // A listed status applies even when the file is missing, so failures and successes can
        // both be scripted.
        if (it != opts.upload_status.end()) a.status = it->second;
        else a.status = a.size >= 0 ? 0 : ERR_FILE_MISSING;
        // Only an upload answered with 0 is kept. Errors from the copy do not alter the status
        // sent to the task.
        if (a.status == 0 && a.size >= 0 && !opts.upload_dir.empty()) {
            fs::create_directories(opts.upload_dir, ec);
            fs::copy_file(resolved, fs::path(opts.upload_dir) / name,
                          fs::copy_options::overwrite_existing, ec);
        }
        std::string ufs = dir + "/orvex_ufs_" + name;
        if (FILE_PTR f{fopen(ufs.c_str(), "we")}) {
            fprintf(f.get(), "<status>%d</status>\n", a.status);
        }
        // The request goes after the status file has been written and closed, so the next call
        // does not answer it again.
        unlink((dir + "/" + kRequest + name).c_str());
        out.push_back(a);
    }
    return out;
}

}  // namespace clientsim
