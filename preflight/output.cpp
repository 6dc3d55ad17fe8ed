#include "output.h"

#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace preflight {

namespace {

// Text for JSON, which holds only Unicode: UTF-8 as it is, each byte that
// is not part of it (a path may hold any) written as \xNN.
Json::Value text(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80                ? 1
                              : c >= 0xC2 && c < 0xE0 ? 2
                              : c >= 0xE0 && c < 0xF0 ? 3
                              : c >= 0xF0 && c < 0xF5 ? 4
                                                      : 0;
        bool whole = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; whole && k < n; ++k) {
            whole = (static_cast<unsigned char>(s[i + k]) & 0xC0U) == 0x80U;
        }
        // Over-long and surrogate forms are no UTF-8 either.
        if (whole && n == 3) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            whole = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        } else if (whole && n == 4) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            whole = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (whole) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4U];
        out += kHex[c & 0xFU];
        ++i;
    }
    return out;
}

// When none loads: the flavour built for this root's loader (its loader
// check passed), whose failures are the root's to mend.
const Verdict* nearest(const std::vector<Verdict>& verdicts)
{
    const auto it = std::find_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) {
        return std::any_of(v.checks.begin(), v.checks.end(), [](const Check& c) {
            return c.name == "loader" && c.status == Status::ok;
        });
    });
    return it == verdicts.end() ? nullptr : &*it;
}

// What a flavour's first failure asks, in one line.
std::string first_failure_text(const Verdict& v)
{
    const Check* f = v.first_failure();
    if (f == nullptr) return "";
    return f->name + " " + f->subject + ": " + f->detail +
           (f->fix.empty() ? "" : "; what to do: " + f->fix);
}

constexpr const char* kAbiNote =
    "the host's string ABI is not known without --host: a host built with the old one takes "
    "the -oldabi flavour";

const Verdict* chosen(const std::vector<Verdict>& verdicts)
{
    const auto it =
        std::find_if(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.loads(); });
    return it == verdicts.end() ? nullptr : &*it;
}

// Columns a text takes: its UTF-8 characters.
std::size_t columns(const std::string& s)
{
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

constexpr const char* kBlanks = " \t\n\v\f\r";

// The words of `text`, split at blanks; a path of `whole` (one given on the
// command line, which may hold blanks) is never split, and stays one word
// with what is joined to it.
std::vector<std::string> words(const std::string& text, const std::vector<std::string>& whole)
{
    std::vector<std::string> out;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = 0;
        for (const auto& w : whole) {
            if (w.size() > run && w.find_first_of(kBlanks) != std::string::npos &&
                text.compare(i, w.size(), w) == 0) {
                run = w.size();
            }
        }
        if (run != 0) {
            word.append(text, i, run);
            i += run;
        } else if (std::strchr(kBlanks, text[i]) == nullptr) {
            word += text[i++];
        } else {
            if (!word.empty()) out.push_back(word);
            word.clear();
            ++i;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// `text` broken at blanks into lines of at most `room` columns (0: one
// line), the paths of `whole` never broken; a word longer than that stands
// alone.
std::vector<std::string> wrapped(const std::string& text, std::size_t room,
                                 const std::vector<std::string>& whole)
{
    if (room == 0) return {text};
    std::vector<std::string> lines{""};
    for (const std::string& w : words(text, whole)) {
        if (!lines.back().empty() && columns(lines.back()) + 1 + columns(w) > room) {
            lines.emplace_back();
        }
        lines.back() += (lines.back().empty() ? "" : " ") + w;
    }
    return lines;
}

// "label value" on one line where it fits; else the label alone and the
// value under it, indented, a path too long for any line alone on its own.
void write_labelled(std::ostream& out, const std::string& label, const std::string& value,
                    std::size_t width, const std::vector<std::string>& whole)
{
    if (width == 0 || columns(label) + 1 + columns(value) <= width) {
        out << label << " " << value << "\n";
        return;
    }
    out << label << "\n";
    for (const auto& l : wrapped(value, width - 2, whole)) out << "  " << l << "\n";
}

// Which flavour to use, or, when none loads, the one built for the root's
// loader and what it fails at first.
void write_summary(std::ostream& out, const std::string& host, const std::vector<Verdict>& verdicts,
                   std::size_t width, const std::vector<std::string>& whole)
{
    const Verdict* use = chosen(verdicts);
    out << "\n";
    if (use) {
        write_labelled(out, "use:", use->library + " (" + use->flavour + ")", width, whole);
    } else {
        out << "none of the " << verdicts.size() << " flavours will load\n";
    }
    const Verdict* near = use ? nullptr : nearest(verdicts);
    const std::string note = use && host.empty() ? std::string("(") + kAbiNote + ")"
                             : near ? "the one built for this root's loader, " + near->flavour +
                                          ", fails first at " + first_failure_text(*near)
                                    : "";
    for (const auto& l : wrapped(note, width, whole)) out << l << "\n";
}

// A table's lines as they are set: each cell at its column, on the next
// line at that column when the text before it has reached it (on a pipe,
// width 0, one blank after it instead: a row stays one line).
class Cells {
public:
    Cells(std::ostream& out, std::size_t width) : out_(out), width_(width) {}
    void put(const std::string& text, std::size_t at, std::size_t cols)
    {
        if (at_ != 0 && at_ >= at) {
            if (width_ == 0) {
                out_ << ' ';
                ++at_;
                at = at_;
            } else {
                end_line();
            }
        }
        out_ << std::string(at - at_, ' ') << text;
        at_ = at + cols;
    }
    void put(const std::string& text, std::size_t at) { put(text, at, columns(text)); }
    // `text` at `at` if it fits the line there, else on a line of its own
    // at `alone`.
    void put_or_alone(const std::string& text, std::size_t at, std::size_t alone)
    {
        if (width_ != 0 && at + columns(text) > width_ && at_ != 0) end_line();
        put(text, width_ != 0 && at + columns(text) > width_ ? alone : at);
    }
    std::size_t at() const { return at_; }
    void end_line()
    {
        out_ << '\n';
        at_ = 0;
    }

private:
    std::ostream& out_;
    std::size_t width_;
    std::size_t at_ = 0;
};

// The columns of one library's table: a name or subject wider than its
// column goes on the next line at the column after it.
struct Columns {
    std::size_t name = 6;
    std::size_t subject = 8;
    std::size_t room = 0;  // for a detail's lines; 0: one line
    bool under = false;    // details under the row, not beside it
    std::size_t indent() const { return 2 + name + subject + 12; }
};

Columns columns_of(const Verdict& v, std::size_t width)
{
    Columns col;
    const std::size_t most = width != 0 ? std::clamp<std::size_t>(width / 2, 8, 40) : 40;
    for (const auto& c : v.checks) {
        col.name = std::max(col.name, c.name.size() + 1);
        col.subject = std::max(col.subject, std::min<std::size_t>(columns(c.subject) + 1, most));
    }
    if (width != 0) {
        // The heading fits a terminal of 49 columns or more: the subjects'
        // column narrows first, to a library's name; then the names', to
        // the widest fixed name ("host symbols").
        constexpr std::size_t kFixed = 2 + 12 + 6;  // margin, result, "detail"
        const auto left = [&](std::size_t other) {
            return width - std::min(width, kFixed + other);
        };
        col.subject = std::min(col.subject, std::max<std::size_t>(16, left(col.name)));
        col.name = std::min(col.name, std::max<std::size_t>(13, left(col.subject)));
    }
    // The detail beside the columns, or under them where they leave too
    // little room.
    col.under = width != 0 && width < col.indent() + 48;  // a path fits beside
    col.room = width == 0 ? 0 : col.under ? width - 4 : width - col.indent();
    return col;
}

void write_checks(std::ostream& out, const Verdict& v, bool colour, std::size_t width,
                  const std::vector<std::string>& whole)
{
    const Columns col = columns_of(v, width);
    Cells row(out, width);
    row.put("check", 2);
    row.put("subject", 2 + col.name);
    row.put("result", 2 + col.name + col.subject);
    row.put("detail", col.indent());
    row.end_line();
    const std::string pad(col.under ? 4 : col.indent(), ' ');
    for (const auto& c : v.checks) {
        const std::string result = status_name(c.status);
        const char* code = c.status == Status::ok ? "32" : c.status == Status::fail ? "31" : "33";
        row.put(c.name, 2);
        // A subject too wide for the line goes on a line of its own.
        row.put_or_alone(c.subject, 2 + col.name, 4);
        row.put(colour ? std::string("\033[") + code + "m" + result + "\033[0m" : result,
                2 + col.name + col.subject, result.size());
        // Beside: 12 columns after the result's start (later on a pipe when
        // a wide subject pushed the result on).
        const std::size_t beside = std::max(col.indent(), row.at() - result.size() + 12);
        const auto lines = wrapped(c.detail, col.room, whole);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == 0 && !col.under) {
                row.put(lines[i], beside);
            } else {
                row.end_line();
                row.put(lines[i], pad.size());
            }
        }
        row.end_line();
        if (!c.fix.empty()) {
            for (const auto& l : wrapped("what to do: " + c.fix, col.room, whole)) {
                out << pad << l << "\n";
            }
        }
    }
}

}  // namespace

void write_table(std::ostream& out, const std::string& root, const std::string& host,
                 const std::vector<Verdict>& verdicts, bool colour, std::size_t width)
{
    // Paths given on the command line: never broken at their blanks.
    std::vector<std::string> whole{root, host};
    for (const auto& v : verdicts) whole.push_back(v.library);
    write_labelled(out, "root:", root, width, whole);
    write_labelled(out, "host:", host.empty() ? "not given (--host)" : host, width, whole);
    for (const auto& v : verdicts) {
        out << "\n";
        for (const auto& l : wrapped(v.library + " (" + v.flavour + ")", width, whole)) {
            out << l << "\n";
        }
        write_checks(out, v, colour, width, whole);
        const std::string verdict =
            v.loads()           ? "will load"
            : v.cpu_dependent() ? "not known: it depends on the controller's CPU (\"CPU\" above); "
                                  "give --cpu with what its loader's --help lists as supported"
            : v.undecided()     ? "not known (a library is \"not checked\" above)"
                                : "will not load";
        for (const auto& l : wrapped("  verdict: " + verdict, width, whole)) out << l << "\n";
    }
    if (verdicts.size() > 1) write_summary(out, host, verdicts, width, whole);
}

void write_json(std::ostream& out, const std::string& root, const std::string& host,
                const std::vector<Verdict>& verdicts)
{
    Json::Value doc(Json::objectValue);
    doc["root"] = text(root);
    doc["host"] = host.empty() ? Json::Value() : text(host);
    Json::Value libs(Json::arrayValue);
    for (const auto& v : verdicts) {
        Json::Value lib(Json::objectValue);
        lib["library"] = text(v.library);
        lib["flavour"] = text(v.flavour);
        lib["loads"] = v.loads();
        lib["known"] = !v.undecided();
        Json::Value checks(Json::arrayValue);
        for (const auto& c : v.checks) {
            Json::Value one(Json::objectValue);
            one["check"] = text(c.name);
            one["subject"] = text(c.subject);
            one["result"] = status_name(c.status);
            one["detail"] = text(c.detail);
            if (!c.fix.empty()) one["fix"] = text(c.fix);
            checks.append(one);
        }
        lib["checks"] = checks;
        if (!v.cpus.empty()) {
            Json::Value cpus(Json::arrayValue);
            for (const auto& c : v.cpus) {
                Json::Value one(Json::objectValue);
                one["cpu"] = c.cpu;
                one["loads"] = c.loads;
                cpus.append(one);
            }
            lib["cpus"] = cpus;
        }
        libs.append(lib);
    }
    doc["libraries"] = libs;
    const Verdict* use = chosen(verdicts);
    doc["loads"] = use != nullptr;
    doc["use"] = use != nullptr ? text(use->library) : Json::Value();
    if (use != nullptr && host.empty()) doc["note"] = kAbiNote;
    if (const Verdict* near = use == nullptr ? nearest(verdicts) : nullptr; near != nullptr) {
        doc["nearest"] = text(near->library);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(doc, &out);
    out << "\n";
}

}  // namespace preflight
