/*
 * Writes and reads the JSON Lines recording of a session. The three event writers each build one
 * line through JsonLine, with members in key order. RecordingReader checks the session line when
 * it is built, then next() assembles one round per call: open_round() takes the "round" event, or
 * the one already read ahead, and take_event() folds each tx, rx, timeout and read line into the
 * round's exchanges. The next round's "round" line stops that and stays in event_ as pending.
 * Event lines go first through a quick reader for flat objects and fall back to a full JsonCpp
 * value. open_recording checks the whole file with one reader, then opens a second to read it.
 */
#include "recording.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "json_text.h"
#include "text.h"

namespace io {

namespace {

// Every reader fault goes through here, so its message starts "line N: "; open_recording adds the
// file in front.
[[noreturn]] void fault(std::size_t line, const std::string& what)
{
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// Hex in either case to bytes, two digits each: "4a0D" gives the bytes 0x4A and 0x0D. An odd
// length or a character that is not hex faults, naming the line.
std::string unhex(const std::string& text, std::size_t line)
{
    // The lambda needs no final return, since fault() never returns.
    auto digit = [&](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        fault(line, "not hex: \"" + text + "\"");
    };
    if (text.size() % 2 != 0) fault(line, "odd hex: \"" + text + "\"");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<char>((digit(text[i]) << 4U) | digit(text[i + 1])));
    }
    return bytes;
}

// Serves both Json::Value and Event. A missing member comes back as a null value, which fails
// every type check used here, so a missing member and a member of the wrong type share one
// message.
template <typename Members>
const Json::Value& need(const Members& v, const char* key, bool (Json::Value::*is)() const,
                        std::size_t line)
{
    const Json::Value& m = v[key];
    if (!(m.*is)()) fault(line, std::string("\"") + key + "\" missing or of the wrong type");
    return m;
}

}  // namespace

namespace {
constexpr unsigned kTimePlaces = 6;  // a recording's times, to the microsecond
}  // namespace

// "cache" is left out when empty, and the reader treats it as optional in the same way; format 2
// is the one whose "rx" lines can carry "late".
void session_event(std::string& out, std::uint32_t device_id, const Json::Value& settings,
                   const std::string& cache, std::time_t clock, const std::string& line,
                   unsigned baud, int timeout_ms)
{
    JsonLine e(out);
    e.integer("baud", baud);
    if (!cache.empty()) e.text("cache", protocol::hex_of(cache));
    e.integer("clock", static_cast<long long>(clock))
        .integer("device_id", device_id)
        .text("event", "session")
        .integer("format", 2)
        .text("line", line)
        .json("settings", settings, kTimePlaces)
        .integer("timeout_ms", timeout_ms)
        .close();
}

// For events that carry only a round and a clock, as "round" and "read" do.
void clock_event(std::string& out, const char* event, long round, std::time_t clock)
{
    JsonLine(out)
        .integer("clock", static_cast<long long>(clock))
        .text("event", event)
        .integer("round", round)
        .close();
}

// got's members appear only for an "rx": its clock, "late" only when true and "noise" only when
// some was heard. An empty text is left out, which is how a timeout or a noise-only "rx" is
// written.
void frame_event(std::string& out, const char* event, double t, long round, std::size_t step,
                 const std::string& text, const Received* got)
{
    JsonLine e(out);
    if (got != nullptr) e.integer("clock", static_cast<long long>(got->clock));
    e.text("event", event);
    if (got != nullptr && got->late) e.boolean("late", true);
    if (got != nullptr && !got->noise.empty()) e.text("noise", protocol::hex_of(got->noise));
    e.integer("round", round)
        .integer("step", static_cast<long long>(step))
        .decimal("t", t, kTimePlaces);
    if (!text.empty()) e.text("text", text);
    e.close();
}

// file must stay declared before lines: members are built in order, and lines reads from file.
struct RecordingReader::Lines {
    explicit Lines(const std::string& path) : file(path, std::ios::binary), lines(file) {}
    std::ifstream file;
    JsonLines lines;
};

namespace {
// The members of an event line that the reader looks at.
constexpr std::string_view kEventKeys[] = {"event", "round", "clock", "t",
                                           "step",  "text",  "noise", "late"};
// One past the last slot: what slot_of gives for any other key.
constexpr std::size_t kNotAKey = std::size(kEventKeys);

std::size_t slot_of(std::string_view key)
{
    for (std::size_t i = 0; i < std::size(kEventKeys); ++i) {
        if (key == kEventKeys[i]) return i;
    }
    return kNotAKey;
}
}  // namespace

// The members of an event line that the reader looks at, by name, as
// Json::Value gives them: taken from the line's JSON value, or read from the
// line directly when it is a flat object of them (no value built for it).
struct RecordingReader::Event {
    bool object = false;
    std::array<Json::Value, std::size(kEventKeys)> value;
    std::array<bool, std::size(kEventKeys)> member{};
    std::string key;

    bool isObject() const { return object; }
    // The name must be one of kEventKeys: any other gives kNotAKey, which indexes past the arrays.
    bool isMember(const char* k) const { return member[slot_of(k)]; }
    const Json::Value& operator[](const char* k) const { return value[slot_of(k)]; }

    // For a value that is not an object, every slot is absent and null, and event_of() then
    // faults.
    void from(const Json::Value& v)
    {
        object = v.isObject();
        for (std::size_t i = 0; i < value.size(); ++i) {
            member[i] = object && v.isMember(kEventKeys[i].data());
            value[i] = member[i] ? v[kEventKeys[i].data()] : Json::Value();
        }
    }
    // False, for JsonCpp to read the line, for anything but an object whose
    // members the quick reader reads.
    bool read(const std::string& line)
    {
        // Only the slots the last line set are cleared, so a member missing here never keeps the
        // previous line's value.
        JsonCursor json(line);
        object = true;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (member[i]) value[i] = Json::Value();
            member[i] = false;
        }
        if (!json.take('{')) return false;
        // "{}" is accepted here; event_of() then faults because "event" is missing.
        if (json.take('}')) return json.end();
        do {
            if (!json.key(key)) return false;
            const std::size_t i = slot_of(key);
            // Unknown members are skipped and known ones parsed into their slot; any false from
            // key, skip or value hands the whole line back for a full JsonCpp parse.
            if (i == kNotAKey ? !json.skip(1) : !json.value(value[i], 1)) return false;
            if (i != kNotAKey) member[i] = true;
        } while (json.take(','));
        return json.take('}') && json.end();
    }
};

bool RecordingReader::next_event(Event& e)
{
    // The quick reader is tried first; taken says whether it read the line, and only when it did
    // not is JsonCpp's value copied into e.
    const JsonLines::Quick quick = [&e](const std::string& text) { return e.read(text); };
    Json::Value v;
    bool taken = false;
    if (!in_->lines.next(v, &quick, &taken)) return false;
    if (!taken) e.from(v);
    return true;
}

// The session line needs members outside kEventKeys, such as "settings", so it is read with
// JsonCpp alone.
RecordingReader::RecordingReader(const std::string& path)
    : in_(std::make_unique<Lines>(path)), event_(std::make_unique<Event>())
{
    // errno comes from the failed open; open_recording adds the path.
    if (!in_->file) throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
    Json::Value v;
    if (!in_->lines.next(v)) fault(in_->lines.line(), "no session line: not a recording");
    const std::size_t n = in_->lines.line();
    if (!v.isObject() || !v["event"].isString() || v["event"].asString() != "session") {
        fault(n, "the session line must come first");
    }
    // Only formats 1 and 2 are read; the format decides in take_event whether "late" is read from
    // the line or inferred.
    format_ = need(v, "format", &Json::Value::isUInt, n).asUInt();
    if (format_ != 1 && format_ != 2) {
        fault(n, "format " + v["format"].asString() + " unknown (this bench reads 1 and 2)");
    }
    head_.device_id = need(v, "device_id", &Json::Value::isUInt, n).asUInt();
    head_.settings = need(v, "settings", &Json::Value::isObject, n);
    // "cache" is optional, but when present it must be a hex string.
    if (v.isMember("cache")) {
        head_.cache = unhex(need(v, "cache", &Json::Value::isString, n).asString(), n);
    }
    head_.clock = static_cast<std::time_t>(need(v, "clock", &Json::Value::isInt64, n).asInt64());
    head_.line = need(v, "line", &Json::Value::isString, n).asString();
    head_.baud = need(v, "baud", &Json::Value::isUInt, n).asUInt();
    head_.timeout_ms = need(v, "timeout_ms", &Json::Value::isInt, n).asInt();
}

RecordingReader::~RecordingReader() = default;

namespace {

template <typename Event>
std::string event_of(const Event& e, std::size_t at)
{
    if (!e.isObject()) fault(at, "not a JSON object");
    return need(e, "event", &Json::Value::isString, at).asString();
}

template <typename Event>
long round_of(const Event& e, std::size_t at)
{
    return static_cast<long>(need(e, "round", &Json::Value::isInt64, at).asInt64());
}

template <typename Event>
std::time_t clock_of(const Event& e, std::size_t at)
{
    return static_cast<std::time_t>(need(e, "clock", &Json::Value::isInt64, at).asInt64());
}

}  // namespace

// Once the round's "read" is seen, only the next "round" may follow; any other event, or one
// carrying another round number, is a fault. A "round" before any "read" is a fault too.
bool RecordingReader::next(RecordedRound& r)
{
    if (!open_round(r)) return false;
    Event& v = *event_;
    bool read_seen = false;
    while (next_event(v)) {
        const std::size_t n = in_->lines.line();
        const std::string event = event_of(v, n);
        if (event == "session") fault(n, "a second session line");
        // Every event line must carry an integer "round".
        const long at = round_of(v, n);
        if (event == "round") {
            if (!read_seen) fault(n, "round " + std::to_string(r.round) + " has no \"read\"");
            // The line stays in event_; open_round() takes it on the next call without reading
            // another.
            have_pending_ = true;  // the next round's event, in v
            pending_line_ = n;
            return true;
        }
        if (at != r.round || read_seen) {
            fault(n, "an event of round " + std::to_string(at) + " outside that round");
        }
        read_seen = take_event(event, n, r);
    }
    // At the end of the file a round whose "read" was seen is returned whole; one cut short is
    // dropped, and the warning counts the rounds before it: a recording that ends in round 5
    // before its read says "4 whole rounds replayed".
    warning_ = in_->lines.warning();
    if (read_seen) return true;
    // A run that was killed or lost its disk: the whole rounds before replay.
    warning_ += std::string(warning_.empty() ? "" : "; ") + "it ends in round " +
                std::to_string(r.round) + " (from line " + std::to_string(r.line) +
                "), before its values were read: " + std::to_string(r.round - 1) +
                " whole rounds replayed";
    return false;
}

// Round numbers must run 1, 2, 3 and so on: a fresh RecordedRound starts at 0 and each round must
// be one more than the last, so the caller passes the same r to every call.
bool RecordingReader::open_round(RecordedRound& r)
{
    Event& v = *event_;
    std::size_t n = pending_line_;
    if (!have_pending_) {
        if (!next_event(v)) {
            warning_ = in_->lines.warning();
            return false;
        }
        n = in_->lines.line();
    }
    have_pending_ = false;
    const std::string event = event_of(v, n);
    if (event == "session") fault(n, "a second session line");
    if (event != "round") {
        fault(n, "an event of round " + std::to_string(round_of(v, n)) + " outside that round");
    }
    const long round = round_of(v, n);
    if (round != r.round + 1) fault(n, "round " + std::to_string(round) + " out of order");
    r.round = round;
    r.line = n;
    r.clock = clock_of(v, n);
    // The round's own clock until its "read" line gives a later one.
    r.read_clock = r.clock;
    // The same RecordedRound is reused, so memory holds only one round's exchanges.
    r.exchanges.clear();
    return true;
}

// Each "rx" or "timeout" belongs to the round's latest "tx"; one that comes before any "tx", or
// after its exchange has timed out, is a fault. Only "read" returns true, which closes the round
// to everything but the next "round".
bool RecordingReader::take_event(const std::string& event, std::size_t n, RecordedRound& r)
{
    const Event& v = *event_;
    if (event == "read") {
        r.read_clock = clock_of(v, n);
        return true;
    }
    if (event == "tx") {
        RecordedExchange e;
        e.request = need(v, "text", &Json::Value::isString, n).asString();
        e.line = n;
        // A missing or non-numeric "t" reads as 0.
        e.sent = v.isMember("t") && v["t"].isNumeric() ? v["t"].asDouble() : 0;
        r.exchanges.push_back(std::move(e));
        return false;
    }
    if (event != "rx" && event != "timeout") fault(n, "unknown event \"" + event + "\"");
    if (r.exchanges.empty()) fault(n, event + " before any request");
    RecordedExchange& e = r.exchanges.back();
    if (e.timed_out) fault(n, event + " after the request's timeout");
    if (event == "timeout") {
        e.timed_out = true;
        return false;
    }
    Received got;
    if (v.isMember("noise")) {
        got.noise = unhex(need(v, "noise", &Json::Value::isString, n).asString(), n);
    }
    // Without noise, "text" is required, so an "rx" that carries neither faults here.
    if (v.isMember("text") || got.noise.empty()) {
        got.frame = need(v, "text", &Json::Value::isString, n).asString();
    }
    got.clock = clock_of(v, n);
    if (format_ == 1) {
        // Format 1 marked no late frame: every frame but an exchange's last
        // was late.
        for (Received& before : e.reply) before.late = true;
    } else {
        got.late = v.isMember("late") && v["late"].asBool();
    }
    e.reply.push_back(std::move(got));
    // heard runs alongside reply, one entry per frame at the same index.
    e.heard.push_back(v.isMember("t") && v["t"].isNumeric() ? v["t"].asDouble() : 0);
    return false;
}

std::unique_ptr<RecordingReader> open_recording(const std::string& path, std::string& warning)
{
    // The file is read twice: a full check first, so any fault stops the run before it starts,
    // then a fresh reader that starts again from the session line.
    try {
        check_recording(path, warning);
        return std::make_unique<RecordingReader>(path);
    } catch (const JsonSyntax& e) {
        throw std::invalid_argument(path + ":" + e.what());
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument("recording " + path + ": " + e.what());
    }
}

long check_recording(const std::string& path, std::string& warning)
{
    RecordingReader reader(path);
    RecordedRound r;
    long rounds = 0;
    while (reader.next(r)) ++rounds;
    warning = reader.warning();
    return rounds;
}

}  // namespace io
