/*
 * Reads and writes the tools' JSON. Every parse tries the JsonCursor quick reader first and falls
 * back to a strict JsonCpp reader; where_and_why turns that reader's first error into
 * "LINE:COLUMN: reason". JsonLines and read_json_lines do the same one line at a time, and number
 * the lines so that an error points into the file. For writing, append_quoted, append_number and
 * JsonLine build the same bytes JsonCpp's unindented writer would give, calling JsonCpp only for
 * unusual values.
 */
#include "json_text.h"

#include "number.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace io {

namespace {

// JsonCpp says "* Line L, Column C\n  reason\n" (its first error first);
// `first_line` is where the text starts in its file.
std::string where_and_why(const std::string& errors, std::size_t first_line)
{
    std::size_t line = 0;
    std::size_t column = 0;
    int used = 0;
    if (std::sscanf(errors.c_str(), "* Line %zu, Column %zu%n", &line, &column, &used) != 2)
        return std::to_string(first_line) + ":1: " + errors;
    const std::size_t at = errors.find_first_not_of(" \n", static_cast<std::size_t>(used));
    const std::string why =
        at == std::string::npos ? "" : errors.substr(at, errors.find('\n', at) - at);
    return std::to_string(first_line + line - 1) + ":" + std::to_string(column) + ": " + why;
}

constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                              {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};

// The characters of a JSON string that stand for themselves: all but the
// quote, the backslash and control characters.
constexpr std::array<bool, 256> kStandsForItself = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up are included, so UTF-8 text passes through unchanged.
    for (std::size_t c = 0x20; c < t.size(); ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse(Json::CharReader& reader, const std::string& text, Json::Value& v, std::string& errors,
           bool quick = true)
{
    // With quick false the text goes only to JsonCpp. parse_json_unique needs this because the
    // quick reader keeps the last of a repeated key instead of refusing it.
    if (quick && quick_parse(text, v)) return true;
    try {
        return reader.parse(text.data(), text.data() + text.size(), &v, &errors);
    } catch (const Json::Exception&) {
        // JsonCpp throws where a text nests deeper than it reads (its
        // stackLimit): a text it cannot read, like any other.
        errors = "* Line 1, Column 1\n  nested deeper than is read (1000 levels)\n";
        // The fixed message is written in JsonCpp's own shape, so where_and_why turns it into an
        // error like any other.
        return false;
    }
}

std::unique_ptr<Json::CharReader> strict_reader()
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;  // one value per text, or per line
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

// Only JSON's four whitespace characters are skipped.
void JsonCursor::blanks()
{
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}
bool JsonCursor::take(char c)
{
    blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
}
// word() does not skip blanks; its callers have already done so.
bool JsonCursor::word(const char* w)
{
    const std::size_t n = std::strlen(w);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
}
bool JsonCursor::value(Json::Value& v, int depth)
{
    blanks();
    // Past kMaxDepth nested levels the quick reader declines, and JsonCpp reads the text under its
    // own limit.
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
        case '{':
            return object(v, depth);
        case '[':
            return array(v, depth);
        case '"': {
            std::string s;
            if (!string(s)) return false;
            v = Json::Value(s);
            return true;
        }
        case 't':
            return word("true") && (v = Json::Value(true), true);
        case 'f':
            return word("false") && (v = Json::Value(false), true);
        case 'n':
            return word("null") && (v = Json::Value(), true);
        default:
            // Anything else is tried as a number; a stray character is declined there because no
            // digit follows it.
            return number(v);
    }
}
bool JsonCursor::object(Json::Value& v, int depth)
{
    // Steps over the opening brace, which value() has already seen.
    ++p_;
    v = Json::Value(Json::objectValue);
    if (take('}')) return true;
    std::string key;
    do {
        if (!string(key) || !take(':')) return false;
        // A key given twice is written into the same member, and the later value is kept.
        if (!value(v[key], depth + 1)) return false;
    } while (take(','));
    // A trailing comma such as {"a":1,} fails, because string() finds no quote after it.
    return take('}');
}
bool JsonCursor::array(Json::Value& v, int depth)
{
    ++p_;
    v = Json::Value(Json::arrayValue);
    if (take(']')) return true;
    do {
        // append() returns a reference to the new null element, which value() fills in place.
        if (!value(v.append(Json::Value()), depth + 1)) return false;
    } while (take(','));
    return take(']');
}
bool JsonCursor::string(std::string& s)
{
    blanks();
    if (p_ == end_ || *p_ != '"') return false;
    return text(&s);
}

bool JsonCursor::skip(int depth)
{
    blanks();
    // A string is read without being built; any other value is built into a throwaway.
    if (p_ != end_ && *p_ == '"') return text(nullptr);
    Json::Value v;
    return value(v, depth);
}

bool JsonCursor::text(std::string* to)
{
    ++p_;  // the opening quote, which every caller has seen
    std::string ignored;
    std::string& s = to != nullptr ? *to : ignored;
    s.clear();
    while (p_ != end_) {
        // A run of characters that stand for themselves, taken whole.
        const char* run = p_;
        while (p_ != end_ && kStandsForItself[static_cast<unsigned char>(*p_)]) ++p_;
        // A run is appended whole, so text without escapes costs one append per string.
        if (to != nullptr) s.append(run, p_);
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == '"') return true;
        if (c != '\\') return false;  // a raw control character: left to JsonCpp
        if (p_ == end_) return false;
        const char e = *p_++;
        if (e != 'u') {
            const auto* found = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                             [e](const auto& esc) { return esc.first == e; });
            if (found == std::end(kEscapes)) return false;
            if (to != nullptr) s.push_back(found->second);
            continue;
        }
        // One code point of the Basic Multilingual Plane, not a surrogate
        // and not NUL; anything else is left to JsonCpp.
        if (end_ - p_ < 4) return false;
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_digit(*p_++);
            if (h < 0) return false;
            cp = (cp << 4U) | static_cast<unsigned>(h);
        }
        // NUL and surrogate halves, which includes the pairs that encode characters beyond the
        // BMP, are declined.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // When skipping, the code point is still checked, so skip() declines the same texts
        // string() does.
        if (to == nullptr) continue;
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
            s.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        } else {
            s.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
            s.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
            s.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        }
    }
    return false;
}
// Skips decimal digits; how many.
std::ptrdiff_t JsonCursor::digits()
{
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ - from;
}
bool JsonCursor::number(Json::Value& v)
{
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* first_digit = p_;
    const std::ptrdiff_t whole = digits();
    // Declines a bare "-" and a leading zero before other digits, such as "012".
    if (whole == 0 || (whole > 1 && *first_digit == '0')) return false;
    bool decimal = false;
    // A point or an exponent makes the number a double, as JsonCpp does: "1e5" is 100000.0, not an
    // integer.
    if (p_ != end_ && *p_ == '.') {
        decimal = true;
        ++p_;
        if (digits() == 0) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        decimal = true;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (digits() == 0) return false;
    }
    if (!decimal) {
        // Any integer of 18 digits fits in an int64, so from_chars cannot overflow here; integers
        // of 19 or more digits go to JsonCpp.
        if (whole > 18) return false;
        std::int64_t n = 0;
        std::from_chars(start, p_, n);
        v = Json::Value(static_cast<Json::Int64>(n));
        return true;
    }
    double d = 0.0;
    const auto [end, error] = std::from_chars(start, p_, d);
    // An exponent too large for a double, such as 1e999, fails here and is declined.
    if (error != std::errc() || end != p_ || !std::isfinite(d)) return false;
    v = Json::Value(d);
    return true;
}

bool JsonCursor::read(Json::Value& v)
{
    // Anything but blanks after the value declines the whole text.
    return value(v, 0) && end();
}

bool JsonCursor::end()
{
    blanks();
    return p_ == end_;
}

bool JsonCursor::boolean(bool& b)
{
    blanks();
    if (word("true")) return b = true, true;
    if (word("false")) return b = false, true;
    return false;
}

bool quick_parse(std::string_view text, Json::Value& v)
{
    return JsonCursor(text).read(v);
}

Json::Value parse_json(const std::string& text)
{
    const auto reader = strict_reader();
    Json::Value v;
    std::string errors;
    // The text is one whole, so its line numbers start at 1.
    if (!parse(*reader, text, v, errors)) throw JsonSyntax(where_and_why(errors, 1));
    return v;
}

Json::Value parse_json_unique(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);  // a key given twice too
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!parse(*reader, text, v, errors, false)) throw JsonSyntax(where_and_why(errors, 1));
    return v;
}

Json::Value read_json_object(const std::string& what, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::invalid_argument(what + " " + path + ": cannot read: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    Json::Value v;
    try {
        v = parse_json(text.str());
    } catch (const JsonSyntax& e) {
        // The path goes before "LINE:COLUMN: reason", giving "PATH:3:5: reason".
        throw std::invalid_argument(path + ":" + e.what());
    }
    if (!v.isObject()) throw std::invalid_argument(what + " " + path + ": not a JSON object");
    return v;
}

JsonLines::JsonLines(std::istream& in) : in_(in), reader_(strict_reader()) {}

JsonLines::~JsonLines() = default;

bool JsonLines::next(Json::Value& v, const Quick* quick, bool* taken)
{
    // Reset on every call, so a line that quick took does not mark the next one.
    if (taken != nullptr) *taken = false;
    while (std::getline(in_, text_)) {
        ++n_;
        // Empty lines are still counted, so line numbers match the file.
        if (text_.empty()) continue;
        if (quick != nullptr && (*quick)(text_)) {
            if (taken != nullptr) *taken = true;
            return true;
        }
        // eof right after getline means that no newline ended this line.
        const bool torn = in_.eof();  // the file ends without this line's newline
        errors_.clear();
        // A torn line that still parses is returned like any other line.
        if (parse(*reader_, text_, v, errors_)) return true;
        if (!torn) throw JsonSyntax(where_and_why(errors_, n_));
        warning_ = "line " + std::to_string(n_) + " is cut short (" + std::to_string(text_.size()) +
                   " bytes, no newline): left out";
        // Returning false ends the reading; the torn line is the last one in the stream.
        return false;
    }
    return false;
}

std::string read_json_lines(std::istream& in,
                            const std::function<void(std::size_t, const Json::Value&)>& each,
                            const std::function<bool(std::size_t, const std::string&)>& quick)
{
    JsonLines lines(in);
    const JsonLines::Quick offered = [&](const std::string& text) {
        // With no quick given, every line is parsed; line() is the number that next() has just
        // counted.
        return quick && quick(lines.line(), text);
    };
    Json::Value v;
    bool taken = false;
    while (lines.next(v, &offered, &taken)) {
        // Lines taken by quick are never passed to each.
        if (!taken) each(lines.line(), v);
    }
    // The warning is "" when no line was cut short.
    return lines.warning();
}

void append_quoted(std::string& out, std::string_view s)
{
    // Printable ASCII but the quote, the backslash and the slash: written as
    // it stands by every JSON writer.
    static constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x7F; ++c)
            t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '/';
        return t;
    }();
    bool plain = true;
    // One byte outside the plain set sends the whole text to JsonCpp.
    for (const char c : s) plain &= kPlain[static_cast<unsigned char>(c)];
    if (plain) {
        ((out += '"') += s) += '"';
        return;
    }
    // Looked up by the text itself, without a copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const
        {
            return std::hash<std::string_view>{}(v);
        }
    };
    // thread_local, so each thread has its own table and needs no lock. Once the table holds
    // kRemembered texts, new ones are still quoted but no longer stored.
    thread_local std::unordered_map<std::string, std::string, Hash, std::equal_to<>> seen;
    constexpr std::size_t kRemembered = 4096;
    if (const auto it = seen.find(s); it != seen.end()) {
        out += it->second;
        return;
    }
    // A string alone: the writer's indentation never shows.
    const Json::StreamWriterBuilder writer;
    std::string text(s);
    std::string quoted = Json::writeString(writer, Json::Value(text));
    out += quoted;
    if (seen.size() < kRemembered) seen.emplace(std::move(text), std::move(quoted));
}

void append_number(std::string& out, double v)
{
    if (!std::isfinite(v)) {
        out += Json::valueToString(v);
        return;
    }
    // The same values come round after round.
    out += remembered_text<32>(v, [v](char* first, char* last) {
        // last - 2 leaves room for ".0". Examples: 3.0 gives "3", written "3.0"; 0.1 gives
        // "0.10000000000000001"; 1e20 gives "1e+20", left as it is because it has an 'e'.
        char* end = std::to_chars(first, last - 2, v, std::chars_format::general, 17).ptr;
        if (std::find_if(first, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
            *end++ = '.';
            *end++ = '0';
        }
        return end;
    });
}

namespace {

// JsonCpp's writer as the lines are written: no indentation; doubles to
// `places` decimals when given, else to its default precision.
std::string jsoncpp_text(const Json::Value& value, unsigned places)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // With places 0, JsonCpp's default precision is left in force.
    if (places != 0) {
        writer["precisionType"] = "decimal";
        writer["precision"] = places;
    }
    return Json::writeString(writer, value);
}

}  // namespace

// Writes the same bytes as member() for keys too long for member()'s 64-byte buffer.
std::string& JsonLine::long_member(std::string_view key)
{
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_.append(key);
    out_ += "\":";
    return out_;
}

JsonLine& JsonLine::decimal(std::string_view key, double value, unsigned places)
{
    std::string& out = member(key);
    // Not-finite values, and more than 17 places, are left to JsonCpp.
    if (!std::isfinite(value) || places > 17) {
        out += jsoncpp_text(Json::Value(value), places);
        return *this;
    }
    char buf[64];
    const auto done = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                                    static_cast<int>(places));
    std::string_view digits(buf, static_cast<std::size_t>(done.ptr - buf));
    // With 0 places there is no point: 2.6 gives "3", written "3.0".
    if (digits.find('.') == std::string_view::npos) {
        out.append(digits);
        out += ".0";
        return *this;
    }
    // Trailing zeros dropped, one digit kept after the point.
    std::size_t end = digits.size();
    while (end > 0 && digits[end - 1] == '0' && digits[end - 2] != '.') --end;
    out.append(digits.substr(0, end));
    return *this;
}

JsonLine& JsonLine::json(std::string_view key, const Json::Value& value, unsigned places)
{
    // places is passed on, so doubles inside the value are written to that many decimals.
    member(key) += jsoncpp_text(value, places);
    return *this;
}

}  // namespace io
