// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "html.h"
#include "slot_files.h"
#include "task.h"

namespace report {

namespace fs = std::filesystem;

namespace {

// The result of fclose is dropped here, so a stream whose last flush matters has to be released
// and closed by hand, as write_report does with the page.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and by then it could belong to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The whole file into `buf` (reused from file to file); false when it cannot be read.
bool read_file(const std::string& path, std::string& buf) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return false;
    struct stat st;
    if (fstat(f.fd, &st) != 0) return false;
    // A byte more than the size, so that the end shows without growing the buffer (and
    // zeroing the growth) for a file that did not grow.
    buf.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    size_t got = 0;
    for (;;) {
        if (got == buf.size()) buf.resize(buf.size() + 65536);
        ssize_t n = read(f.fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return true;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

Input input_for(const fs::path& p) {
    Input in;
    in.stderr_path = p.string();
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    if (is_file(dir / "vbox_trace.txt")) in.trace_path = (dir / "vbox_trace.txt").string();
    if (is_file(dir / "init_data.xml")) in.init_path = (dir / "init_data.xml").string();
    if (is_file(dir / "events.jsonl")) {
        in.events_path = (dir / "events.jsonl").string();
    } else {
        fs::path abs = fs::absolute(dir).lexically_normal();
        if (abs.filename().empty()) abs = abs.parent_path();
        if (abs.filename() == "slot" && is_file(abs.parent_path() / "events.jsonl")) {
            in.events_path = (abs.parent_path() / "events.jsonl").string();
        }
    }
    return in;
}

bool write_all(FILE* f, const std::string& s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

}  // namespace

std::vector<Input> collect_inputs(const std::vector<std::string>& args, std::string& error) {
    std::vector<Input> out;
    for (const std::string& a : args) {
        std::error_code ec;
        fs::path p(a);
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                if (it->path().filename() == "stderr.txt" && it->is_regular_file(ec)) found.push_back(it->path());
            }
            if (ec) {
                error = "cannot read " + a + ": " + ec.message();
                return {};
            }
            // Directory order is unspecified; sorting keeps the task numbers the same from run to
            // run. Arguments themselves keep the order given.
            std::sort(found.begin(), found.end());
            for (const fs::path& f : found) out.push_back(input_for(f));
        } else if (fs::exists(p, ec)) {
            out.push_back(input_for(p));
        } else {
            error = "no such file or folder: " + a;
            return {};
        }
    }
    return out;
}

bool load_task(const Input& in, Task& t, std::string& text, std::string& side, TaskBuffers* spare) {
    if (!read_file(in.stderr_path, text)) return false;
    t = build_task(in.stderr_path, text, spare);
    if (!in.events_path.empty() && read_file(in.events_path, side)) apply_events(t, side);
    if (!in.trace_path.empty() && read_file(in.trace_path, side)) apply_trace(t, side);
    if (!in.init_path.empty() && read_file(in.init_path, side)) apply_init_data(t, side);
    return true;
}

namespace {

// What one file gives the page: its task (the drawing's data dropped once drawn), the
// shapes of its lines not understood, and its drawing when it may be shown.
struct Parsed {
    int error = 0;  // errno when the file could not be read
    Task task;
    std::vector<std::string> unknown_shapes;
    std::string html;
    bool drawn = false;
};

// A reader's buffers, kept from file to file.
struct Buffers {
    std::string text, side;
    TaskBuffers task;
};

template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

Parsed parse_one(const Input& in, size_t id, bool draw, Buffers& b) {
    Parsed p;
    if (!load_task(in, p.task, b.text, b.side, &b.task)) {
        p.error = errno ? errno : EIO;
        return p;
    }
    const std::string& buf = b.text;
    Task& t = p.task;
    if (!t.unknown.empty()) {
        size_t pos = 0, ln = 0, ui = 0;
        while (pos < buf.size() && ui < t.unknown.size()) {
            size_t nl = buf.find('\n', pos);
            if (nl == std::string::npos) nl = buf.size();
            if (++ln == t.unknown[ui]) {
                ui++;
                std::string_view l(buf.data() + pos, nl - pos);
                if (l.size() > 30 && l[4] == '-' && l[10] == ' ') {
                    size_t m = l.find("): ");
                    if (m != std::string_view::npos) l.remove_prefix(m + 3);
                }
                p.unknown_shapes.push_back(line_shape(l));
            }
            pos = nl + 1;
        }
    }
    if (draw) {
        write_task(p.html, t, id, buf);
        p.drawn = true;
    }
    // The overview needs the endings and notes only.
    for (Execution& e : t.execs) {
        release(e.marks);
        release(e.bands);
    }
    release(t.samples);
    b.task.take_back(t);
    return p;
}

unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Files parsed on worker threads, handed back in input order; at most `window` are held
// ahead of the reader of the results.
class ParsePool {
public:
    ParsePool(const std::vector<Input>& inputs, unsigned threads, bool draw_all, const std::atomic<bool>& quota_full)
        : inputs_(inputs), window_(2 * static_cast<size_t>(threads)), slots_(window_), draw_all_(draw_all),
          quota_full_(quota_full) {
        for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
    }
    ~ParsePool() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;

    // The result of input `i`; called for 0, 1, 2... in turn.
    Parsed take(size_t i) {
        std::unique_lock<std::mutex> l(mu_);
        done_cv_.wait(l, [&] { return slots_[i % window_].has_value(); });
        Parsed p = std::move(*slots_[i % window_]);
        slots_[i % window_].reset();
        taken_ = i + 1;
        l.unlock();
        // One slot came free: one worker can go on.
        work_cv_.notify_one();
        return p;
    }

private:
    void work() {
        Buffers b;
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> l(mu_);
                work_cv_.wait(l, [&] { return stop_ || next_ >= inputs_.size() || next_ < taken_ + window_; });
                if (stop_ || next_ >= inputs_.size()) return;
                i = next_++;
            }
            Parsed p = parse_one(inputs_[i], i + 1, draw_all_ || !quota_full_.load(), b);
            {
                std::lock_guard<std::mutex> l(mu_);
                slots_[i % window_] = std::move(p);
            }
            done_cv_.notify_one();  // only the reader of the results waits here
        }
    }

    const std::vector<Input>& inputs_;
    size_t window_;
    std::vector<std::optional<Parsed>> slots_;
    bool draw_all_;
    const std::atomic<bool>& quota_full_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    size_t next_ = 0, taken_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

int write_report(const std::vector<Input>& inputs, const Options& o, std::string& error) {
    if (inputs.empty()) {
        error = "no \"stderr.txt\" found";
        return 1;
    }
    bool one = inputs.size() == 1;
    // Detail sections go to a scratch file as they are made, and follow the overview.
    File details(tmpfile());
    if (!details) {
        error = std::string("cannot create a scratch file: ") + strerror(errno);
        return 1;
    }
    Overview ov;
    bool all = inputs.size() <= std::max<size_t>(o.details, 1);
    size_t detailed_count = 0, skipped = 0;
    // Set once `details` tasks are drawn: a file read after it is not drawn at all.
    std::atomic<bool> quota_full{!all && o.details == 0};
    unsigned threads = o.threads ? o.threads : usable_cores();
    threads = static_cast<unsigned>(std::min<size_t>(threads, inputs.size()));
    std::unique_ptr<ParsePool> pool;
    if (threads > 1) pool = std::make_unique<ParsePool>(inputs, threads, all, quota_full);
    Buffers own;
    time_t last_progress = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        const Input& in = inputs[i];
        if (o.progress && (time(nullptr) != last_progress || i + 1 == inputs.size())) {
            last_progress = time(nullptr);
            fprintf(stderr, "\rvmherd-report: %zu/%zu files", i + 1, inputs.size());
        }
        // Tasks are numbered by their place among the inputs, so that a file drawn on any
        // thread has the same anchors.
        size_t id = i + 1;
        Parsed p = pool ? pool->take(i) : parse_one(in, id, all || !quota_full.load(), own);
        if (p.error) {
            // One unreadable file among thousands should not cost the page.
            fprintf(stderr, "%svmherd-report: skipped %s: %s\n", o.progress ? "\n" : "",
                    in.stderr_path.c_str(), strerror(p.error));
            skipped++;
            continue;
        }
        const Task& t = p.task;
        // Beyond `details` tasks in all, the ones that did not succeed are the ones to see.
        bool detailed = all || (detailed_count < o.details && t.ending().kind != EndKind::Success);
        if (detailed) detailed_count++;
        if (!all && detailed_count >= o.details) quota_full.store(true);
        ov.add(t, id, detailed);
        for (std::string& shape : p.unknown_shapes) ov.add_unknown_shape(std::move(shape));
        if (detailed) {
            if (!p.drawn) {
                error = "internal error: task " + std::to_string(id) + " was not drawn";
                return 1;
            }
            if (!write_all(details.get(), p.html)) {
                error = std::string("cannot write the scratch file: ") + strerror(errno);
                return 1;
            }
        }
    }
    if (o.progress) fputc('\n', stderr);
    if (ov.tasks() == 0) {
        error = "none of the files could be read";
        return 1;
    }

    std::string tmp = o.output + ".part";
    File out(fopen(tmp.c_str(), "w"));
    if (!out) {
        error = "cannot write " + tmp + ": " + strerror(errno);
        return 1;
    }
    std::string html;
    page_begin(html, one ? "vmherd report: one task" : "vmherd report: " + std::to_string(ov.tasks()) + " tasks");
    if (skipped) {
        html += "<p class=\"sub\">" + std::to_string(skipped) + " files could not be read and are left out.</p>";
    }
    if (!one) ov.write(html);
    bool ok = write_all(out.get(), html);
    rewind(details.get());
    char chunk[65536];
    size_t n;
    while (ok && (n = fread(chunk, 1, sizeof chunk, details.get())) > 0) ok = fwrite(chunk, 1, n, out.get()) == n;
    html.clear();
    if (!all) {
        html += "<p class=\"sub\">" + std::to_string(detailed_count) +
                " tasks that did not succeed are drawn in full; the others are in the overview only "
                "(--details N draws more).</p>";
    }
    page_end(html);
    ok = ok && write_all(out.get(), html);
    FILE* f = out.release();
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), o.output.c_str()) != 0) {
        error = "cannot write " + o.output + ": " + strerror(errno);
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

}  // namespace report
