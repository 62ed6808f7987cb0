// SPDX-License-Identifier: Apache-2.0
#include "html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace report {

namespace {

// Turns parsed tasks into one HTML page with inline CSS and SVG, appending every piece to a string
// the caller passes in. page_begin opens the page and must come first, page_end closes it last.
// Overview collects one row and several tallies per task through add, so write shows just what was
// added before it. write_task renders one task, and its timeline, progress chart and log hang
// together through a shared Axis and through anchor names that links and log lines both build.
// Text taken from a log or path has to pass through put_text, because the other strings are
// appended as raw markup.
const char* const CSS = R"(
*{box-sizing:border-box}
body{font:14px/1.45 -apple-system,"Segoe UI",Roboto,"DejaVu Sans",Helvetica,Arial,sans-serif;color:#1f2933;background:#f4f6f8;margin:0;padding:24px 32px}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:18px;margin:32px 0 8px;word-break:break-all}
.card>h2:first-child{margin-top:0}
h3{font-size:15px;margin:20px 0 6px;color:#3e4c59}
.sub{color:#616e7c;margin:0 0 16px}
section.card{background:#fff;border:1px solid #d9e2ec;border-radius:8px;padding:16px 20px;margin:0 0 20px}
.tiles{display:flex;gap:12px;flex-wrap:wrap;margin:8px 0 16px}
.tile{background:#fff;border:1px solid #d9e2ec;border-radius:8px;padding:10px 16px;min-width:130px}
.tile b{display:block;font-size:24px}
.tile.ok b{color:#1f7a3d}.tile.bad b{color:#c62828}.tile.tmp b{color:#b25e00}.tile.cut b{color:#616e7c}
table{border-collapse:collapse;width:100%}
.execs td:nth-child(3),.execs td:nth-child(4){white-space:nowrap}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e4e7eb;vertical-align:top}
th{font-weight:600;color:#52606d;font-size:12px;text-transform:uppercase;letter-spacing:.03em}
td.count{text-align:right;font-variant-numeric:tabular-nums;width:70px;font-weight:600}
.bar{height:10px;border-radius:5px;background:#9fb3c8;min-width:2px}
.k-success .bar{background:#2e9d57}.k-finish .bar{background:#d64545}.k-temporary .bar{background:#e8912d}.k-killed .bar,.k-cut .bar{background:#9aa5b1}
.badge{display:inline-block;padding:1px 8px;border-radius:10px;font-size:12px;font-weight:600;color:#fff;background:#7b8794}
.badge.k-success{background:#2e9d57}.badge.k-finish{background:#d64545}.badge.k-temporary{background:#e8912d}
.links a{margin-right:6px;font-size:12px}
.ending{font-size:15px;padding:10px 14px;border-radius:6px;margin:8px 0;border-left:6px solid #9aa5b1;background:#f5f7fa}
.ending.k-success{border-color:#2e9d57;background:#ecf8f0}.ending.k-finish{border-color:#d64545;background:#fdeeee}.ending.k-temporary{border-color:#e8912d;background:#fdf4e7}
.ending .msg{display:block;color:#3e4c59;font-size:13px;margin-top:2px;white-space:pre-wrap}
.notes li{color:#9b1c1c}
svg{display:block;background:#fff;max-width:100%;height:auto}
svg text{font-family:inherit}
.legend{display:flex;flex-wrap:wrap;gap:14px;font-size:12px;color:#52606d;margin:6px 0 0}
.legend span i{display:inline-block;width:12px;height:12px;border-radius:2px;margin-right:4px;vertical-align:-2px}
.legend svg.key-glyph{display:inline-block;vertical-align:-4px;margin-right:3px;background:none}
.ending .cause q{font-weight:600;color:#9b1c1c}.notes q{color:#3e4c59}
details.log summary{cursor:pointer;font-weight:600;margin:8px 0}
.log .l{font:12px/1.5 "DejaVu Sans Mono",Menlo,Consolas,monospace;white-space:pre-wrap;word-break:break-all;padding:0 6px;border-left:3px solid transparent}
.log .l .n{display:inline-block;width:48px;color:#9aa5b1;user-select:none;text-align:right;margin-right:10px}
.log .c1{background:#fdeeee;border-color:#d64545}.log .c2{background:#fdf4e7;border-color:#e8912d}.log .c3{color:#52606d}
.log .c4{background:#fff8c5;border-color:#d4a72c}.log .c5{background:#e6f0ff;border-color:#3b6fd8;font-weight:600}.log .c6{border-color:#3b6fd8;font-weight:600}.log .c7{color:#7b8794}
.log .l:target{outline:2px solid #3b6fd8}
.unknown code{font-size:12px;white-space:pre-wrap;word-break:break-all}
a{color:#2459c4;text-decoration:none}a:hover{text-decoration:underline}
)";

// Formats a number with `prec` decimals. The quick path rounds to an integer count of units or
// tenths and prints its digits, so 12.34 becomes 123 and then "12.3". Values that are not finite,
// from 1e12 up, or with more decimals go to snprintf.
std::string num(double v, int prec = 1) {
    // Coordinates are written by the thousand: whole numbers and tenths without printf.
    if ((prec == 0 || prec == 1) && std::isfinite(v) && std::fabs(v) < 1e12) {
        // The 1e12 bound above keeps v * 10 well inside long long. The sign is taken after
        // rounding, so -0.04 gives 0 and prints "0.0", never "-0.0", while -0.26 gives -3 and
        // prints "-0.3".
        long long t = std::llround(prec ? v * 10 : v);
        unsigned long long a = static_cast<unsigned long long>(t < 0 ? -t : t);
        std::string out = t < 0 ? "-" : "";
        out += std::to_string(prec ? a / 10 : a);
        if (prec) {
            out += '.';
            out += static_cast<char>('0' + a % 10);
        }
        return out;
    }
    char b[64];
    snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

// CSS class of an ending. Callers also add 2 to the result to skip "k-" and get the bare name,
// such as "success" for data-ending, so every value returned here must keep that two-character
// prefix.
const char* kind_class(EndKind k) {
    switch (k) {
        case EndKind::Success: return "k-success";
        case EndKind::Finish: return "k-finish";
        case EndKind::Temporary: return "k-temporary";
        case EndKind::Killed: return "k-killed";
        case EndKind::CutShort: break;
    }
    return "k-cut";
}

// Picks the unit before rounding: 119 s stays "119 s", 120 s becomes "2.0 min", and 7200 s becomes
// "2.0 h".
std::string duration_text(double s) {
    if (s < 120) return num(s, 0) + " s";
    if (s < 7200) return num(s / 60, 1) + " min";
    return num(s / 3600, 1) + " h";
}

// A tick step of 1, 2 or 5 times a power of ten giving about `n` ticks.
double nice_step(double range, int n) {
    // Also keeps log10 below away from zero and negative input.
    if (range <= 0) return 1;
    double raw = range / n;
    // p is the power of ten at or below raw. For a range of 45 and n = 8, raw is 5.625 and p is 1;
    // 1, 2 and 5 are too small, so the step is 10.
    double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * p) return m * p;
    }
    // Reached only when floating-point rounding leaves raw a hair above 10 * p.
    return 10 * p;
}

// The time axis one task's lanes and charts share: the executions' run times end to end,
// ticks on whole seconds, minutes or hours, so that no two labels read the same.
struct Axis {
    // Pixel widths: the whole drawing, the left gutter that holds the lane captions, and the right
    // margin. That leaves 1160 - 250 - 60 = 850 pixels for time. write_timeline and write_progress
    // both take their layout from these, which is what lines the two charts up.
    static constexpr double W = 1160, GUT = 250, R = 60;
    double span = 1, unit = 1, step = 1;
    const char* suffix = "s";

    // The span is raised to at least one second, so x() never divides by zero for a task without
    // any run time.
    explicit Axis(double s) : span(std::max(s, 1.0)) {
        if (span >= 3 * 3600) {
            unit = 3600;
            suffix = "h";
        } else if (span >= 300) {
            unit = 60;
            suffix = "m";
        }
        // nice_step works in the display unit and the result is raised to one whole unit. A span
        // of 2700 s is 45 minutes, giving a step of 10 minutes, stored as 600 s. A span of 3.5
        // hours would give 0.5, which becomes 1 hour; without that, label() would round two ticks
        // to the same text.
        step = std::max(1.0, nice_step(span / unit, 8)) * unit;
    }
    // Maps seconds to a pixel. Times outside 0 to span are clamped, so a late sample or mark sits
    // on the edge at 250 or 1100 instead of leaving the drawing.
    double x(double s) const { return GUT + (W - GUT - R) * std::clamp(s / span, 0.0, 1.0); }
    std::string label(double s) const { return num(s / unit, 0) + suffix; }

    // Grid lines from y0 to y1, labels at `label_y`.
    void draw(std::string& out, double y0, double y1, double label_y) const {
        out += "<g class=\"axis\">";
        // Each tick is k * step rather than a running sum, so no error builds up, and the small
        // tolerance keeps a tick that falls exactly on the end of the span.
        for (int k = 0; k * step <= span + 1e-9; k++) {
            double s = k * step;
            std::string X = num(x(s));
            out += "<line x1=\"" + X + "\" x2=\"" + X + "\" y1=\"" + num(y0) + "\" y2=\"" + num(y1) +
                   "\" stroke=\"#e4e7eb\"/><text class=\"tick\" x=\"" + X + "\" y=\"" + num(label_y) +
                   "\" font-size=\"11\" fill=\"#7b8794\" text-anchor=\"middle\">" + label(s) + "</text>";
        }
        out += "</g>";
    }
};

std::string anchor(size_t id, size_t line) {
    return "t" + std::to_string(id) + "-L" + std::to_string(line);
}

const char* band_fill(Band b) {
    switch (b) {
        case Band::Starting: return "#b3c7e6";
        case Band::Running: return "#4c9f70";
        case Band::Paused: return "#f2c94c";
        case Band::Saved: return "#8e7cc3";
        case Band::PoweredOff: return "#9aa5b1";
        case Band::Other: break;
    }
    return "#cbd2d9";
}

// The ending as shown in lanes, badges and headings. The result is plain text that may hold a
// reason taken from the log, so callers pass it through put_text.
std::string ending_text(const Ending& e) {
    switch (e.kind) {
        case EndKind::Success: return "success (0)";
        case EndKind::Finish: return "finish " + std::to_string(e.code) + ": " + code_name(e.code);
        case EndKind::Temporary:
            return "temporary exit" + (e.reason.empty() ? std::string() : ": " + e.reason);
        case EndKind::Killed: return "ended without a final line";
        case EndKind::CutShort: break;
    }
    return "no ending: the file stops here";
}

const char* ending_color(EndKind k) {
    switch (k) {
        case EndKind::Success: return "#1f7a3d";
        case EndKind::Finish: return "#c62828";
        case EndKind::Temporary: return "#b25e00";
        default: return "#616e7c";
    }
}
// What a mark looks like, centred on (0, 0): the legend draws the very same.
std::string glyph(const std::string& key) {
    // A triangle left open after the fill quote: the caller appends the colour and closes the tag,
    // so throttle and upload share one shape.
    const char* tri = "<path d=\"M0 -5 l5 9 l-10 0 z\" fill=\"";
    if (key == "guest") return "<line y1=\"-6\" y2=\"6\" stroke=\"#7b8794\" stroke-width=\"1.5\"/>";
    if (key == "checkpoint" || key == "restore") {
        return std::string("<path d=\"M0 -7 l7 7 l-7 7 l-7 -7 z\" fill=\"") +
               (key == "checkpoint" ? "#2459c4" : "#fff") + "\" stroke=\"#2459c4\" stroke-width=\"2\"/>";
    }
    if (key == "throttle") return std::string(tri) + "#7e57c2\"/>";
    if (key == "network") return "<rect x=\"-4\" y=\"-4\" width=\"8\" height=\"8\" fill=\"#7e57c2\"/>";
    if (key == "trickle") return "<circle r=\"4.5\" fill=\"#2e9d57\"/>";
    if (key == "upload") return std::string(tri) + "#2e9d57\"/>";
    if (key == "upload-failed") {
        return "<path d=\"M0 -6 l6.5 11 l-13 0 z\" fill=\"#d64545\"/><path d=\"M-2.5 -0.5 l5 5 m0 -5 l-5 5\" "
               "stroke=\"#fff\" stroke-width=\"1.6\"/>";
    }
    if (key == "failure" || key == "note") {
        return std::string("<circle r=\"6\" fill=\"") + (key == "failure" ? "#d64545" : "#e8912d") +
               "\"/><text y=\"4\" font-size=\"10\" font-weight=\"700\" fill=\"#fff\" text-anchor=\"middle\">!</text>";
    }
    if (key == "guest-file") return "<path d=\"M0 -4 h9 l-3 4 l3 4 h-9 z\" fill=\"#3e4c59\"/>";
    if (key == "client") return "<rect x=\"-4\" y=\"-4\" width=\"8\" height=\"8\" fill=\"#1f2933\"/>";
    // Endings: "ending-success", "ending-finish", ...
    const char* c = key == "ending-success" ? "#1f7a3d" : key == "ending-finish" ? "#c62828"
                  : key == "ending-temporary" ? "#b25e00" : "#616e7c";
    // Every key not matched above ends here. "ending-other" relies on this for its grey disc, and
    // a misspelt key gets the same disc rather than an error.
    return std::string("<circle r=\"7\" fill=\"") + c + "\" stroke=\"#fff\" stroke-width=\"1.5\"/>";
}

// The key that selects the glyph and goes into data-key. Restore is named here directly so that it
// matches the hollow diamond in glyph() and the legend entry.
std::string mark_key(const Mark& m) {
    return m.kind == MarkKind::Restore ? "restore" : mark_name(m.kind);
}

std::string ending_key_of(EndKind k) {
    // Both kinds without a written ending share one key, because the legend has a single entry for
    // them.
    if (k == EndKind::Killed || k == EndKind::CutShort) return "ending-other";
    return std::string("ending-") + (kind_class(k) + 2);
}

// Glyphs are drawn around (0, 0), so a translate on the wrapping group is enough to place one.
void put_glyph(std::string& out, const std::string& key, double x, double y) {
    out += "<g class=\"glyph\" transform=\"translate(" + num(x) + " " + num(y) + ")\">" + glyph(key) + "</g>";
}

// Where a mark sits in its lane (from the lane's top), and the stem some marks have.
double glyph_y(MarkKind k) {
    switch (k) {
        case MarkKind::Checkpoint:
        case MarkKind::Restore: return 15;
        case MarkKind::GuestFile: return 6;
        case MarkKind::Client: return -4;
        default: break;
    }
    return 34;
}

// Draws one mark with its hover text, here x is a finished pixel position and y the top of the
// lane. The glyph comes after the stem, so it covers the line.
void write_mark(std::string& out, const Task& t, const Mark& m, double x, double y, size_t id) {
    std::string key = mark_key(m);
    // Line numbers start at 1, so 0 means the mark has no log line to jump to. The same flag
    // closes the link at the end, which keeps the tags balanced.
    bool link = m.line != 0;
    if (link) out += "<a href=\"#" + anchor(id, m.line) + "\">";
    out += "<g class=\"mark mark-" + std::string(mark_name(m.kind)) + "\" data-key=\"" + key + "\"><title>";
    std::string_view text = t.text(m);
    put_text(out, text.empty() ? std::string_view(mark_name(m.kind)) : text);
    out += "</title>";
    std::string X = num(x);
    if (m.kind == MarkKind::Failure || m.kind == MarkKind::Note || m.kind == MarkKind::GuestFile) {
        const char* c = m.kind == MarkKind::Failure ? "#d64545" : m.kind == MarkKind::Note ? "#e8912d" : "#3e4c59";
        // The stem starts at y + 2, the top edge of the guest-file flag (offset 6, reaching 4
        // upwards), and runs to y + 40, past the glyphs at 34.
        out += "<line x1=\"" + X + "\" x2=\"" + X + "\" y1=\"" + num(y + 2) + "\" y2=\"" + num(y + 40) +
               "\" stroke=\"" + c + "\" stroke-width=\"" + (m.kind == MarkKind::GuestFile ? "1.5" : "2") + "\"/>";
    }
    put_glyph(out, key, x, y + glyph_y(m.kind));
    out += "</g>";
    if (link) out += "</a>";
}

// The wall-clock time of a point `since` seconds after the file's first stamp, as the
// log writes it; "+H:MM:SS" when the file has no full stamp.
std::string clock_of(const Task& t, double since, bool with_date) {
    // Fractions of a second are dropped, not rounded.
    long long s = static_cast<long long>(since);
    char b[160];
    // A negative first_stamp marks a file without a full date. Then only the elapsed time can be
    // given: 3725 seconds print as "+1:02:05", with hours running past 24.
    if (t.first_stamp < 0) {
        snprintf(b, sizeof b, "+%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
        return b;
    }
    long long abs = t.first_stamp + s;
    // Division rounded down, so that the second of the day stays between 0 and 86399 before 1970
    // as well: -1 gives day -1 and second 86399, where plain division would give day 0 and second
    // -1.
    long long days = abs >= 0 ? abs / 86400 : (abs - 86399) / 86400;
    long long sod = abs - days * 86400;
    // Civil date from days since 1970-01-01.
    long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // Years here begin on 1 March, which puts the leap day last, and 400 of them always hold
    // 146097 days. For 1970-01-01, z is 719468, era 4 and doe 135080, which gives yoe 369.
    long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // mp counts months from March = 0. The same example goes on with y = 1969, doy = 306 and mp =
    // 10, so the next line gets d = 1 and m = 1.
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the calendar year is one
    // higher: 1969 becomes 1970.
    if (m <= 2) y++;
    if (with_date) {
        snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
    } else {
        snprintf(b, sizeof b, "%02lld:%02lld:%02lld", sod / 3600, (sod / 60) % 60, sod % 60);
    }
    return b;
}

// One lane per execution, stacked downwards, each shifted right by the run time of those before
// it. Within a lane the order of output is the stacking order, since SVG paints later elements on
// top: bands, snapshot names, marks, then the ending.
void write_timeline(std::string& out, const Task& t, size_t id, const Axis& ax) {
    const double W = Axis::W, LANE = 64, TOP = 34;
    double H = TOP + LANE * static_cast<double>(t.execs.size()) + 10;
    out += "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W, 0) +
           "\" height=\"" + num(H, 0) + "\" viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) +
           "\" role=\"img\">";
    out += "<text x=\"" + num(Axis::GUT) + "\" y=\"12\" font-size=\"11\" fill=\"#52606d\">time the executions ran, "
           "one after another</text>";
    ax.draw(out, TOP - 6, H - 6, TOP - 9);
    for (size_t i = 0; i < t.execs.size(); i++) {
        const Execution& e = t.execs[i];
        // Times inside an execution count from its own start; the offset moves them onto the
        // task's common axis.
        double off = t.offset(i);
        auto X = [&](double s) { return ax.x(off + s); };
        double y = TOP + LANE * static_cast<double>(i) + 8;
        out += "<g class=\"lane\" data-exec=\"" + std::to_string(i + 1) + "\" data-ending=\"" +
               std::string(kind_class(e.ending.kind) + 2) + "\">";
        out += "<text x=\"8\" y=\"" + num(y + 12) + "\" font-size=\"13\" font-weight=\"600\">Execution " +
               std::to_string(i + 1) + "</text>";
        out += "<text x=\"8\" y=\"" + num(y + 27) + "\" font-size=\"11\" fill=\"#616e7c\">pid " +
               std::to_string(e.pid) + " · " + clock_of(t, e.start, false) + " · " +
               duration_text(e.duration) + "</text>";
        std::string et = ending_text(e.ending);
        std::string why = e.ending.message;
        // For a finish code the first error explains more than the final message, so it takes its
        // place in the hover text. A cause line of 0 means none was found and the message stays.
        if (e.ending.kind == EndKind::Finish && e.cause.line) why = e.cause.text;
        // The gutter has room for about 40 characters. The cut counts bytes, and put_text replaces
        // a UTF-8 character split by it with U+FFFD. The full text stays in the title.
        std::string shown = et.size() > 40 ? et.substr(0, 39) + "…" : et;
        out += "<text class=\"lane-ending\" x=\"8\" y=\"" + num(y + 42) + "\" font-size=\"11\" font-weight=\"600\" fill=\"" +
               ending_color(e.ending.kind) + "\"><title>";
        put_text(out, et + (why.empty() ? "" : "\n" + why));
        out += "</title>";
        put_text(out, shown);
        out += "</text>";
        for (const Span& b : e.bands) {
            // A state shorter than a pixel would vanish on a long axis, so each band is at least
            // 1.5 pixels wide.
            double x0 = X(b.t0), x1 = std::max(X(b.t1), x0 + 1.5);
            out += "<rect class=\"band band-" + std::string(band_name(b.band)) + "\" x=\"" + num(x0) +
                   "\" y=\"" + num(y + 6) + "\" width=\"" + num(x1 - x0) +
                   "\" height=\"18\" rx=\"2\" fill=\"" + band_fill(b.band) + "\"><title>";
            put_text(out, b.state + ": " + num(b.t0, 0) + " s to " + num(b.t1, 0) + " s");
            out += "</title></rect>";
        }
        // Snapshot names above their marks, where there is room for them.
        double label_end = -1;
        for (const Mark& m : e.marks) {
            if (m.kind != MarkKind::Checkpoint && m.kind != MarkKind::Restore) continue;
            std::string_view text = t.text(m);
            size_t colon = text.find(": ");
            if (colon == std::string_view::npos) continue;
            // The name is whatever follows the first ": " in the mark's text, cut to 24 bytes. A
            // mark whose text has no such separator gets no name.
            std::string name(text.substr(colon + 2, 24));
            double x = X(m.t) + 9;
            if (x < label_end + 8) continue;
            // An estimate of 6.5 pixels per byte at this font size, as the real text width is not
            // known here.
            double width = 6.5 * static_cast<double>(name.size());
            bool left = x + width > W - 4;  // no room before the edge: put it before the mark
            // x is 9 pixels right of the mark, so x - 18 is 9 pixels left of it. For a mark at
            // 1100 and a 20-byte name, x is 1109 and the name would reach 1239, beyond 1156, so it
            // ends at 1091 instead.
            label_end = left ? x - 18 : x + width;
            out += "<text class=\"snapshot-name\" x=\"" + num(left ? x - 18 : x) + "\" y=\"" + num(y + 2) +
                   "\" font-size=\"10\" fill=\"#2459c4\"" + (left ? " text-anchor=\"end\"" : "") + ">";
            put_text(out, name);
            out += "</text>";
        }
        // Guest lines first so the rarer marks stay on top.
        for (int pass = 0; pass < 2; pass++) {
            for (const Mark& m : e.marks) {
                // Pass 0 lets through guest marks only and pass 1 all the others, so each mark is
                // written exactly once.
                if ((m.kind == MarkKind::Guest) != (pass == 0)) continue;
                write_mark(out, t, m, X(m.t), y, id);
            }
        }
        double xe = X(e.duration);
        std::string ec = ending_color(e.ending.kind);
        if (e.ending.line) out += "<a href=\"#" + anchor(id, e.ending.line) + "\">";
        std::string ek = ending_key_of(e.ending.kind);
        out += "<g class=\"mark mark-ending\" data-key=\"" + ek + "\"><title>";
        put_text(out, et + (why.empty() ? "" : "\n" + why));
        out += "</title><rect x=\"" + num(xe - 1.5) + "\" y=\"" + num(y) + "\" width=\"3\" height=\"30\" fill=\"" +
               ec + "\"/>";
        put_glyph(out, ek, xe, y + 15);
        out += "</g>";
        if (e.ending.line) out += "</a>";
        out += "</g>";
    }
    out += "</svg>";
    out += "<div class=\"legend\">";
    // Other is left out of the legend; its bands still name their state on hover.
    for (Band b : {Band::Starting, Band::Running, Band::Paused, Band::Saved, Band::PoweredOff}) {
        out += std::string("<span><i style=\"background:") + band_fill(b) + "\"></i>" + band_name(b) + "</span>";
    }
    // The first string of each pair must be a key that glyph() knows and that mark_key or
    // ending_key_of produces, otherwise the legend shows a different picture from the lanes. The
    // second is the visible label.
    static const std::pair<const char*, const char*> KEYS[] = {
        {"checkpoint", "checkpoint"}, {"restore", "restore"}, {"throttle", "throttle"},
        {"network", "network on/off"}, {"trickle", "trickle"}, {"upload", "upload"},
        {"upload-failed", "upload failed"}, {"guest", "guest log line (hover)"},
        {"guest-file", "completion or temporary-exit file"}, {"failure", "failure"}, {"note", "note"},
        {"client", "client request"}, {"ending-success", "ending: success"},
        {"ending-finish", "ending: finish code"}, {"ending-temporary", "ending: temporary exit"},
        {"ending-other", "ending: none written"}};
    for (const auto& [key, label] : KEYS) {
        // The view box runs from -9 to 9 in both directions because glyphs are centred on (0, 0),
        // and that holds the largest of them, the ending disc of radius 7 with its outline.
        out += std::string("<span class=\"key\" data-key=\"") + key +
               "\"><svg class=\"key-glyph\" width=\"18\" height=\"18\" viewBox=\"-9 -9 18 18\"><g class=\"glyph\">" +
               glyph(key) + "</g></svg>" + label + "</span>";
    }
    out += "</div>";
}

// Draws progress and CPU time against elapsed time on the timeline's own axis. Progress is scaled
// to 0-100% on the left and CPU time to its highest sample on the right, so the two curves share
// the height but not a scale.
void write_progress(std::string& out, const Task& t, const Axis& ax) {
    const double W = Axis::W, H = 190, L = Axis::GUT, R = Axis::R, T = 22, B = 30;
    // A copy, because the samples are sorted below and the task is const.
    std::vector<Sample> s = t.samples;
    if (s.empty()) {
        out += "<p class=\"sub\">No progress or CPU time in this input (a slot's events file "
               "holds them; \"stderr.txt\" has only the status reports).</p>";
        return;
    }
    // The polyline joins points in sequence, so out-of-order samples would make it run backwards.
    // Samples with equal times keep their order from the file.
    std::stable_sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.elapsed < b.elapsed; });
    double cmax = 0;
    bool have_fraction = false;
    for (const Sample& p : s) {
        cmax = std::max(cmax, p.cpu);
        // A negative fraction means the sample has no progress value. If no sample has one, the
        // percent labels and the progress curve are left out and CPU time is drawn alone.
        have_fraction = have_fraction || p.fraction >= 0;
    }
    // Prevents a division by zero in the scaling when no CPU time was recorded; the curve then
    // lies flat on the bottom line.
    if (cmax <= 0) cmax = 1;
    double ph = H - T - B;
    auto X = [&](double v) { return ax.x(v); };
    out += "<svg class=\"progress\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(W, 0) + "\" height=\"" +
           num(H, 0) + "\" viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) + "\">";
    ax.draw(out, T, H - B, H - 10);
    for (int i = 0; i <= 4; i++) {
        double y = T + ph * (1 - i / 4.0);
        out += "<line x1=\"" + num(L) + "\" x2=\"" + num(W - R) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
               "\" stroke=\"#e4e7eb\"/>";
        if (have_fraction) {
            out += "<text x=\"" + num(L - 6) + "\" y=\"" + num(y + 4) +
                   "\" font-size=\"11\" fill=\"#2459c4\" text-anchor=\"end\">" + std::to_string(i * 25) + "%</text>";
        }
        // Small maxima need the decimal: for cmax = 3 the lines at 1.5 and 2.25 would both read
        // "2s" without it, and read "1.5s" and "2.3s" with it.
        out += "<text x=\"" + num(W - R + 6) + "\" y=\"" + num(y + 4) + "\" font-size=\"11\" fill=\"#b25e00\">" +
               num(cmax * i / 4, cmax < 10 ? 1 : 0) + "s</text>";
    }
    // Where each execution after the first begins, as on the lanes above.
    for (size_t i = 1; i < t.execs.size(); i++) {
        std::string x = num(X(t.offset(i)));
        out += "<line class=\"exec-start\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + num(T) + "\" y2=\"" +
               num(H - B) + "\" stroke=\"#9aa5b1\" stroke-dasharray=\"3 3\"/>";
    }
    out += "<text x=\"" + num(L) + "\" y=\"12\" font-size=\"11\" fill=\"#52606d\">on the timeline's axis — "
           "<tspan fill=\"#2459c4\">progress</tspan>, <tspan fill=\"#b25e00\">CPU time</tspan></text>";
    // Builds one curve from the sorted samples. The captured s, cmax and ph must have their final
    // values before the first call.
    auto poly = [&](bool fraction, const char* color, const char* cls) {
        std::string pts;
        size_t n = 0;
        // Thin to about two points per pixel.
        double last_x = -1;
        // last_x starts at -1 while the axis starts at 250, so the first usable sample always
        // passes the thinning test.
        for (const Sample& p : s) {
            double v = fraction ? p.fraction : p.cpu;
            if (v < 0) continue;
            double x = X(p.elapsed);
            // The address comparison exempts the last sample, so the curve reaches the latest
            // value even when that lies within half a pixel of the point before. This is why the
            // loop takes references.
            if (x - last_x < 0.5 && &p != &s.back()) continue;
            last_x = x;
            double y = T + ph * (1 - std::clamp(fraction ? v : v / cmax, 0.0, 1.0));
            pts += num(x) + "," + num(y) + " ";
            n++;
        }
        if (n) {
            out += std::string("<polyline class=\"") + cls + "\" fill=\"none\" stroke=\"" + color +
                   "\" stroke-width=\"2\" points=\"" + pts + "\"/>";
        }
    };
    if (have_fraction) poly(true, "#2459c4", "series-progress");
    poly(false, "#e8912d", "series-cpu");
    out += "</svg>";
}

}  // namespace

// Appends text as HTML content. The four markup characters are escaped, the double quote included,
// so the result also fits inside a double-quoted attribute such as the href in Overview::write.
// Single quotes pass unchanged, so it must not be used in a single-quoted attribute.
void put_text(std::string& out, std::string_view s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        // Runs of plain printable ASCII go in at once.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x7f && p[run] != '<' && p[run] != '>' && p[run] != '&' &&
               p[run] != '"') {
            run++;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '&': out += "&amp;"; break;
                case '"': out += "&quot;"; break;
                case '\n':
                case '\t': out += static_cast<char>(c); break;
                default:
                    // Control characters other than newline and tab become U+FFFD, given here as
                    // its three UTF-8 bytes. A carriage return counts as one, which is why
                    // write_task strips it from line ends first.
                    if (c < 0x20 || c == 0x7f) out += "\xEF\xBF\xBD";
                    else out += static_cast<char>(c);
            }
            i++;
            continue;
        }
        // A well-formed UTF-8 sequence passes; anything else becomes U+FFFD.
        size_t len = 0;
        unsigned cp = 0;
        // The lead byte sets the length and the first bits of the code point. 0x80 to 0xC1 and
        // 0xF5 upwards cannot start a sequence; they leave len at 0 and so fail the test below.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        // The length is checked before any following byte is read, so a sequence cut off at the
        // end of the text is not read past its end.
        bool ok = len && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses code points written with more bytes than they need, the surrogate range, and
        // values above U+10FFFF. The bytes E0 80 80, for instance, have the right pattern but
        // decode to 0, which is below 0x800.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte is still
            // recognised. ED A0 80, a surrogate, therefore yields three replacement characters.
            i++;
        }
    }
}

// Folds each run of digits into one "#", so lines that differ only in numbers are counted
// together: "pid 1234 took 5.6" becomes "pid # took #.#". The result is held to 160 bytes, so
// lines that differ only after that share a shape as well.
std::string line_shape(std::string_view m) {
    std::string s;
    bool in_num = false;
    for (size_t i = 0; i < m.size() && s.size() < 160; i++) {
        char c = m[i];
        if (c >= '0' && c <= '9') {
            if (!in_num) s += '#';
            in_num = true;
            continue;
        }
        in_num = false;
        s += c;
    }
    return s;
}

// Copies what the overview needs out of the task, so neither the task nor its log has to be kept
// until write runs.
void Overview::add(const Task& t, size_t id, bool detailed) {
    TaskRow r;
    r.id = id;
    r.path = t.path;
    r.ending = t.ending();
    r.notes = t.notes();
    r.execs = t.execs.size();
    r.unknown = t.unknown.size();
    r.detailed = detailed;
    r.ending.message.clear();  // the overview needs only the kind, code and reason
    std::string key = ending_key(r.ending);
    endings_[key]++;
    ending_kinds_[key] = r.ending.kind;
    // Notes store the index this row is about to get in rows_, not the task id. The push_back must
    // therefore stay after this loop, and rows_ must not be reordered later.
    for (Note n : r.notes) notes_[n].push_back(rows_.size());
    hypervisors_[t.hypervisor.empty() ? "not stated" : t.hypervisor]++;
    hosts_[t.host.empty() ? "not stated" : t.host]++;
    // r is moved from here, so anything that reads it has to come before.
    rows_.push_back(std::move(r));
}

void Overview::add_unknown_shape(std::string shape) {
    unknown_total_++;
    auto it = unknown_.find(shape);
    if (it != unknown_.end()) {
        // Shapes already stored go on counting after the limit of 2000 is reached; only new ones
        // are refused. This bounds the memory used when a log is full of unfamiliar lines, and the
        // total above still counts every call.
        it->second++;
    } else if (unknown_.size() < 2000) {
        unknown_.emplace(std::move(shape), 1);
    } else {
        unknown_dropped_++;
    }
}

namespace {

template <class M>
std::vector<std::pair<typename M::key_type, size_t>> by_count(const M& m) {
    std::vector<std::pair<typename M::key_type, size_t>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

// Points to the task's own section if it was added as detailed, and otherwise to its row in the
// overview table, the only target such a task has here.
std::string task_link(const TaskRow& r) {
    return "<a href=\"#" + std::string(r.detailed ? "task-" : "row-") + std::to_string(r.id) + "\">#" +
           std::to_string(r.id) + "</a>";
}

// The cells in `rows` are escaped, but `cls` and `head` go in as markup, so they must be literals
// and not text from a log.
void count_table(std::string& out, const char* cls, const char* head,
                 const std::vector<std::pair<std::string, size_t>>& rows) {
    out += std::string("<table class=\"") + cls + "\"><tr><th>" + head + "</th><th>tasks</th></tr>";
    for (const auto& [k, n] : rows) {
        out += "<tr><td>";
        put_text(out, k);
        out += "</td><td class=\"count\">" + std::to_string(n) + "</td></tr>";
    }
    out += "</table>";
}

}  // namespace

void Overview::write(std::string& out) const {
    size_t total = rows_.size(), ok = 0, bad = 0, tmp = 0, other = 0;
    for (const TaskRow& r : rows_) {
        switch (r.ending.kind) {
            case EndKind::Success: ok++; break;
            case EndKind::Finish: bad++; break;
            case EndKind::Temporary: tmp++; break;
            // Killed and cut-short tasks are counted together, so the four tiles after the first
            // add up to the total.
            default: other++; break;
        }
    }
    out += "<section class=\"card overview\" id=\"overview\"><h2>Overview</h2><div class=\"tiles\">";
    auto tile = [&](const char* cls, const char* label, size_t n, const char* key) {
        out += std::string("<div class=\"tile ") + cls + "\" data-count=\"" + key + "\"><b>" +
               std::to_string(n) + "</b>" + label + "</div>";
    };
    tile("", "tasks", total, "tasks");
    tile("ok", "succeeded", ok, "success");
    tile("bad", "failed (finish code)", bad, "finish");
    tile("tmp", "temporary exit", tmp, "temporary");
    tile("cut", "no ending", other, "other");
    out += "</div><h3>How the tasks ended</h3><table class=\"endings\"><tr><th>ending</th><th>tasks</th><th></th></tr>";
    // Starts at 1 so the bar width below never divides by zero. Bars are relative to the most
    // common ending, not to the total: counts of 12 and 3 give 100.0% and 25.0%.
    size_t maxn = 1;
    for (const auto& [k, n] : endings_) maxn = std::max(maxn, n);
    for (const auto& [k, n] : by_count(endings_)) {
        // This method is const, so the map is read with at(), as operator[] could insert. The key
        // is there because add writes both maps together.
        const char* kc = kind_class(ending_kinds_.at(k));
        out += std::string("<tr class=\"") + kc + "\" data-kind=\"" + (kc + 2) + "\"><td>";
        put_text(out, k);
        out += "</td><td class=\"count\">" + std::to_string(n) + "</td><td style=\"width:40%\"><div class=\"bar\" style=\"width:" +
               num(100.0 * static_cast<double>(n) / static_cast<double>(maxn)) + "%\"></div></td></tr>";
    }
    out += "</table><h3>What explains them</h3>";
    if (notes_.empty()) {
        out += "<p class=\"sub\">No failure notes in these tasks.</p>";
    } else {
        out += "<table class=\"notes-table\"><tr><th>note</th><th>tasks</th><th>tasks that show it</th></tr>";
        std::vector<std::pair<Note, size_t>> v;
        for (const auto& [n, ids] : notes_) v.emplace_back(n, ids.size());
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [n, count] : v) {
            out += std::string("<tr data-note=\"") + note_info(n).key + "\"><td>";
            put_text(out, note_info(n).label);
            out += "</td><td class=\"count\">" + std::to_string(count) + "</td><td class=\"links\">";
            const auto& ids = notes_.at(n);
            // At most 40 links per note keep a common note from swamping the table; with 45 tasks,
            // 40 are linked and "and 5 more" follows.
            for (size_t i = 0; i < ids.size() && i < 40; i++) out += task_link(rows_[ids[i]]);
            if (ids.size() > 40) out += "and " + std::to_string(ids.size() - 40) + " more";
            out += "</td></tr>";
        }
        out += "</table>";
    }
    out += "<div style=\"display:flex;gap:24px;flex-wrap:wrap\"><div style=\"flex:1;min-width:300px\"><h3>Hypervisor versions</h3>";
    count_table(out, "hypervisors", "version", by_count(hypervisors_));
    out += "</div><div style=\"flex:1;min-width:300px\"><h3>Host systems</h3>";
    count_table(out, "hosts", "host", by_count(hosts_));
    out += "</div></div><h3>Not understood</h3>";
    if (!unknown_total_) {
        out += "<p class=\"sub\" data-unknown=\"0\">Every line was understood.</p>";
    } else {
        out += "<p class=\"sub\" data-unknown=\"" + std::to_string(unknown_total_) + "\">" +
               std::to_string(unknown_total_) +
               " lines the report does not know (digits folded to #); they are kept in each task's log.</p>";
        auto v = by_count(unknown_);
        // Cut after sorting, so the 50 most frequent shapes are the ones that stay.
        if (v.size() > 50) v.resize(50);
        count_table(out, "unknown", "line", v);
        if (unknown_dropped_) {
            out += "<p class=\"sub\">" + std::to_string(unknown_dropped_) + " more lines of other shapes.</p>";
        }
    }
    out += "<h3>Tasks</h3><table class=\"tasks\"><tr><th>#</th><th>file</th><th>runs</th><th>ending</th><th>notes</th></tr>";
    for (const TaskRow& r : rows_) {
        out += "<tr id=\"row-" + std::to_string(r.id) + "\"><td>" + task_link(r) + "</td><td><a href=\"file://";
        std::error_code ec;
        // The error_code overload reports failure without throwing; the path is then used as it
        // was given. lexically_normal tidies "." and ".." in the text alone, without looking at
        // the disk.
        std::filesystem::path abs = std::filesystem::absolute(r.path, ec);
        put_text(out, ec ? r.path : abs.lexically_normal().string());
        out += "\">";
        put_text(out, r.path);
        out += "</a></td><td class=\"count\">" + std::to_string(r.execs) + "</td><td><span class=\"badge " +
               kind_class(r.ending.kind) + "\">";
        put_text(out, ending_key(r.ending));
        out += "</span></td><td>";
        for (size_t i = 0; i < r.notes.size(); i++) {
            if (i) out += ", ";
            put_text(out, note_info(r.notes[i]).label);
        }
        out += "</td></tr>";
    }
    out += "</table></section>";
}

void page_begin(std::string& out, std::string_view title) {
    out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    put_text(out, title);
    out += "</title><meta name=\"viewport\" content=\"width=device-width\"><style>";
    out += CSS;
    out += "</style></head><body><h1>";
    put_text(out, title);
    out += "</h1>";
}

void page_end(std::string& out) { out += "</body></html>\n"; }

// `text` must be the same log the task was parsed from: the line classes, unknown lines and links
// in `t` are all line numbers into it, and the walk below counts lines again from 1.
void write_task(std::string& out, const Task& t, size_t id, std::string_view text) {
    const Ending& end = t.ending();
    out += "<section class=\"card task\" id=\"task-" + std::to_string(id) + "\"><h2>Task #" + std::to_string(id) + ": ";
    put_text(out, t.path);
    out += "</h2>";
    out += std::string("<div class=\"ending ") + kind_class(end.kind) + "\"><b>";
    put_text(out, ending_text(end));
    out += "</b>";
    // Null when the log held no execution at all, which the condition below has to allow for.
    const Execution* last = t.execs.empty() ? nullptr : &t.execs.back();
    if (end.kind == EndKind::Finish && last && last->cause.line) {
        // The code's name says little; the first error says what went wrong.
        out += "<span class=\"msg cause\"><q>";
        put_text(out, last->cause.text);
        out += "</q> <a href=\"#" + anchor(id, last->cause.line) + "\">line " +
               std::to_string(last->cause.line) + "</a></span>";
    } else if (!end.message.empty()) {
        out += "<span class=\"msg\">";
        put_text(out, end.message);
        out += "</span>";
    }
    out += "</div><p class=\"sub\">" + std::to_string(t.execs.size()) + " execution" + (t.execs.size() == 1 ? "" : "s") +
           " · hypervisor: ";
    put_text(out, t.hypervisor.empty() ? "not stated" : t.hypervisor);
    out += " · host: ";
    put_text(out, t.host.empty() ? "not stated" : t.host);
    // The target of this link is the heading written further down under the same condition, so the
    // two tests must stay alike.
    if (!t.unknown.empty()) out += " · <a href=\"#unknown-" + std::to_string(id) + "\">" + std::to_string(t.unknown.size()) + " lines not understood</a>";
    out += "</p>";
    std::vector<Note> notes = t.notes();
    if (!notes.empty()) {
        out += "<ul class=\"notes\">";
        for (Note n : notes) {
            out += std::string("<li data-note=\"") + note_info(n).key + "\">";
            put_text(out, note_info(n).label);
            // The source of a note is quoted only when there is one and it has text; otherwise the
            // label stands alone, with no line link.
            if (const NoteSource* src = t.note_source(n); src && !src->text.empty()) {
                out += ": <q>";
                put_text(out, src->text.substr(0, 300));
                out += "</q> <a href=\"#" + anchor(id, src->line) + "\">line " + std::to_string(src->line) + "</a>";
            }
            out += "</li>";
        }
        out += "</ul>";
    }
    // One axis for both charts, so a moment in the progress curve lies straight below the same
    // moment in the lanes.
    Axis ax(t.span());
    out += "<h3>Timeline</h3>";
    write_timeline(out, t, id, ax);
    out += "<h3>Progress and CPU time</h3>";
    write_progress(out, t, ax);
    out += "<h3>Executions</h3><table class=\"execs\"><tr><th>#</th><th>pid</th><th>started</th><th>lasted</th><th>ending</th><th>message</th></tr>";
    for (size_t i = 0; i < t.execs.size(); i++) {
        const Execution& e = t.execs[i];
        out += "<tr><td>" + std::to_string(i + 1) + "</td><td>" + std::to_string(e.pid) + "</td><td>" +
               clock_of(t, e.start, true) + "</td><td>" + duration_text(e.duration) + "</td><td><span class=\"badge " +
               kind_class(e.ending.kind) + "\">";
        put_text(out, ending_text(e.ending));
        out += "</span></td><td>";
        if (e.ending.line) out += "<a href=\"#" + anchor(id, e.ending.line) + "\">line " + std::to_string(e.ending.line) + "</a> ";
        put_text(out, e.ending.message);
        out += "</td></tr>";
    }
    out += "</table>";
    // Lines are walked once more here: the task keeps only their classes.
    std::vector<std::string_view> lines;
    if (!t.unknown.empty()) {
        out += "<h3 id=\"unknown-" + std::to_string(id) + "\">Not understood</h3><table class=\"unknown\">";
    }
    size_t pos = 0, ln = 0, ui = 0;
    // One walk over the text fills two places: rows of unknown lines go straight to out, while the
    // log is gathered here and appended afterwards, because it comes below that table.
    std::string log;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline still counts, as the end of the text serves as its end. A
        // final newline adds no empty line: "a\nb\n" gives two lines.
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view l = text.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        pos = nl + 1;
        ln++;
        // The low seven bits hold the class of the line, which selects the CSS rule, and LC_ANCHOR
        // is a separate flag in the same byte. Lines beyond the stored classes are shown as plain.
        unsigned char c = ln <= t.line_class.size() ? t.line_class[ln - 1] : static_cast<unsigned char>(LC_PLAIN);
        // Only flagged lines and unknown lines get an id, which keeps a long log smaller. A link
        // made with anchor() works only if its line falls under one of the two.
        bool anchored = (c & LC_ANCHOR) || (c & 0x7f) == LC_UNKNOWN;
        log += "<div class=\"l c" + std::to_string(c & 0x7f) + "\"";
        if (anchored) log += " id=\"" + anchor(id, ln) + "\"";
        log += "><span class=\"n\">" + std::to_string(ln) + "</span>";
        put_text(log, l);
        log += "</div>";
        // t.unknown has to be in ascending order without duplicates: ui moves on only when the
        // current line matches, so a number already passed would block all entries after it.
        if (ui < t.unknown.size() && t.unknown[ui] == ln) {
            ui++;
            // ui goes on counting past 200 although no more rows are written; the rest is summed
            // up under the table.
            if (ui <= 200) {
                out += "<tr><td><a href=\"#" + anchor(id, ln) + "\">line " + std::to_string(ln) + "</a></td><td><code>";
                put_text(out, l.substr(0, 300));
                out += "</code></td></tr>";
            }
        }
    }
    if (!t.unknown.empty()) {
        out += "</table>";
        if (t.unknown.size() > 200) out += "<p class=\"sub\">and " + std::to_string(t.unknown.size() - 200) + " more.</p>";
    }
    // Written after the walk because the summary needs the final line count.
    out += "<details class=\"log\" open><summary>Log (" + std::to_string(ln) + " lines)</summary>";
    out += log;
    out += "</details></section>";
}

}  // namespace report
