#include "output.h"

#include <json/writer.h>

#include <algorithm>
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

std::string padded(const std::string& s, std::size_t width)
{
    // Widths in characters of the (ASCII) names and subjects.
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Columns a text takes: its UTF-8 characters.
std::size_t columns(const std::string& s)
{
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// `text` broken at blanks into lines of at most `room` columns (0: one
// line); a word longer than that stands alone.
std::vector<std::string> wrapped(const std::string& text, std::size_t room)
{
    if (room == 0) return {text};
    std::vector<std::string> lines{""};
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (!lines.back().empty() && columns(lines.back()) + 1 + columns(w) > room) {
            lines.emplace_back();
        }
        lines.back() += (lines.back().empty() ? "" : " ") + w;
    }
    return lines;
}

// Which flavour to use, or, when none loads, the one built for the root's
// loader and what it fails at first.
void write_summary(std::ostream& out, const std::string& host, const std::vector<Verdict>& verdicts,
                   std::size_t width)
{
    const Verdict* use = chosen(verdicts);
    out << "\n"
        << (use ? "use: " + use->library + " (" + use->flavour + ")"
                : "none of the " + std::to_string(verdicts.size()) + " flavours will load")
        << "\n";
    const Verdict* near = use ? nullptr : nearest(verdicts);
    const std::string note = use && host.empty() ? std::string("(") + kAbiNote + ")"
                             : near ? "the one built for this root's loader, " + near->flavour +
                                          ", fails first at " + first_failure_text(*near)
                                    : "";
    for (const auto& l : wrapped(note, width)) out << l << "\n";
}

}  // namespace

void write_table(std::ostream& out, const std::string& root, const std::string& host,
                 const std::vector<Verdict>& verdicts, bool colour, std::size_t width)
{
    const auto paint = [colour](Status s) {
        const std::string name = status_name(s);
        if (!colour) return name;
        const char* code = s == Status::ok ? "32" : s == Status::fail ? "31" : "33";
        return std::string("\033[") + code + "m" + name + "\033[0m";
    };
    out << "root: " << root << "\nhost: " << (host.empty() ? "not given (--host)" : host) << "\n";
    for (const auto& v : verdicts) {
        out << "\n";
        for (const auto& l : wrapped(v.library + " (" + v.flavour + ")", width)) out << l << "\n";
        std::size_t name_w = 6;
        std::size_t subject_w = 8;
        const std::size_t most = width != 0 ? std::clamp<std::size_t>(width / 2, 8, 40) : 40;
        for (const auto& c : v.checks) {
            name_w = std::max(name_w, c.name.size() + 1);
            subject_w = std::max(subject_w, std::min<std::size_t>(columns(c.subject) + 1, most));
        }
        out << "  " << padded("check", name_w) << padded("subject", subject_w)
            << padded("result", 12) << "detail\n";
        // The detail beside the columns, or under them where they leave too
        // little room; a subject wider than its column takes its row alone.
        const std::size_t indent = 2 + name_w + subject_w + 12;
        const bool under = width != 0 && width < indent + 48;  // a path fits beside
        const std::size_t room = width == 0 ? 0 : under ? width - 4 : width - indent;
        const std::string pad(under ? 4 : indent, ' ');
        for (const auto& c : v.checks) {
            const std::string result = status_name(c.status);
            const bool wide = width != 0 && columns(c.subject) >= subject_w;
            out << "  " << padded(c.name, name_w) << padded(c.subject, subject_w);
            if (wide) out << "\n  " << std::string(name_w + subject_w, ' ');
            out << paint(c.status);
            if (!under) out << std::string(12 - std::min<std::size_t>(result.size(), 11), ' ');
            const auto lines = wrapped(c.detail, room);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                out << (i == 0 && !under ? "" : i == 0 ? "\n" + pad : pad) << lines[i] << "\n";
            }
            if (!c.fix.empty()) {
                for (const auto& l : wrapped("what to do: " + c.fix, room)) out << pad << l << "\n";
            }
        }
        out << "  verdict: "
            << (v.loads()       ? "will load"
                : v.undecided() ? "not known (a library is \"not checked\" above)"
                                : "will not load")
            << "\n";
    }
    if (verdicts.size() > 1) write_summary(out, host, verdicts, width);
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
