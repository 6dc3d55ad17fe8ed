/*
 * Reads a scenario from JSON: an optional starting UPS state and a list of rounds, each naming
 * that round's changes. Every key and value is checked, and each fault is a runtime_error naming
 * where it lies, as in "rounds[2].status.3". scenario_from turns that error into
 * std::invalid_argument headed by the file. named_change builds a one-change round from a name and
 * a value as a person types them. describe and state_json show a UpsState as a line or as JSON,
 * and demo_scenario gives a fixed run of six rounds.
 */
#include "scenario.h"

#include "json_text.h"
#include "number.h"
#include "vocabulary.h"
#include "wire_fault.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace emulator {

using io::parse_json;

namespace {

// Marked [[noreturn]], so a helper that ends in a fault needs no return after it.
[[noreturn]] void fault(const std::string& what)
{
    throw std::runtime_error(what);
}

std::uint8_t command(const std::string& name, const std::string& where)
{
    const vocabulary::Request* r = vocabulary::find_request(name);
    if (r == nullptr) {
        fault(where + ": unknown command \"" + name + "\" (" + vocabulary::request_names() + ")");
    }
    return r->cid2;
}

using vocabulary::kAnalogNames;
using vocabulary::State;
using vocabulary::status_bytes;
using vocabulary::StatusByte;

std::size_t index_in(const std::string& key, std::size_t limit, const std::string& where);

std::size_t analog_index(const std::string& key, const std::string& where)
{
    for (std::size_t i = 0; i < std::size(kAnalogNames); ++i) {
        if (key == kAnalogNames[i]) return i;
    }
    // A key that starts with a digit is taken as an index 0..8, so "2" and the third analog name
    // mean the same value, while "9" is refused.
    if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0])) != 0) {
        return index_in(key, 9, where);
    }
    fault(where + ": unknown value \"" + key + "\" (input_v_ab .. output_a_c, or 0..8)");
}

std::size_t index_in(const std::string& key, std::size_t limit, const std::string& where)
{
    // The key must be a whole number below `limit`: with 14, the status bytes are 0..13.
    const auto v = io::whole_number(key, 0, static_cast<long long>(limit) - 1);
    if (!v) fault(where + ": index \"" + key + "\" is not 0.." + std::to_string(limit - 1));
    return static_cast<std::size_t>(*v);
}

float number(const Json::Value& v, const std::string& where)
{
    if (!v.isNumeric()) fault(where + ": not a number");
    // asDouble also takes integers, so 230 gives 230.0F. 1e39 is refused because it lies past the
    // largest float, about 3.4e38.
    const double d = v.asDouble();
    // A value the UPS cannot send: it would arrive as infinity.
    if (!std::isfinite(d) ||
        std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        fault(where + ": " + v.asString() + " is outside the range of a 32-bit float");
    }
    return static_cast<float>(d);
}

std::uint8_t byte(const Json::Value& v, const std::string& where)
{
    if (!v.isIntegral() || v.asInt64() < 0 || v.asInt64() > 255)
        fault(where + ": not a byte 0..255");
    return static_cast<std::uint8_t>(v.asUInt());
}

// A status entry: by index with a byte, or by name with a byte or a word.
std::pair<std::size_t, std::uint8_t> status_entry(const std::string& key, const Json::Value& v,
                                                  const std::string& where)
{
    // A named byte takes a number as it is, "normal" as 0 (even when no state has that name), or
    // one of its state words. Any other word is refused, and the error lists the words it knows.
    if (const StatusByte* n = vocabulary::find_status(key)) {
        if (!v.isString()) return {n->index, byte(v, where)};
        std::string known = "normal";
        if (v.asString() == "normal") return {n->index, 0};
        for (const State& s : n->states) {
            if (v.asString() == s.name) return {n->index, s.value};
            known += std::string(", ") + s.name;
        }
        fault(where + ": \"" + v.asString() + "\" is not a state of " + key + " (" + known + ")");
    }
    // A key given as an index 0..13 takes only a number, never a state word.
    if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0])) != 0) {
        return {index_in(key, 14, where), byte(v, where)};
    }
    fault(where + ": unknown status byte \"" + key +
          "\" (inverter_sync .. mains_frequency, or 0..13)");
}

void check_keys(const Json::Value& obj, const std::set<std::string>& allowed,
                const std::string& where)
{
    // Keys are checked, not required: a key left out keeps its default.
    if (!obj.isObject()) fault(where + ": not an object");
    for (const auto& k : obj.getMemberNames()) {
        if (allowed.count(k) == 0) fault(where + ": unknown key \"" + k + "\"");
    }
}

UpsState ups_entry(const Json::Value& ups)
{
    check_keys(ups, {"analog", "status"}, "ups");
    UpsState state;
    if (ups.isMember("analog")) {
        const Json::Value& a = ups["analog"];
        // Each array is all or nothing: nine analog values or fourteen status bytes, in index
        // order. A member left out leaves the UpsState's own values.
        if (!a.isArray() || a.size() != 9) fault("ups.analog: need nine numbers");
        for (Json::ArrayIndex i = 0; i < 9; ++i) state.analog[i] = number(a[i], "ups.analog");
    }
    if (ups.isMember("status")) {
        const Json::Value& st = ups["status"];
        if (!st.isArray() || st.size() != 14) fault("ups.status: need fourteen bytes");
        for (Json::ArrayIndex i = 0; i < 14; ++i) state.status[i] = byte(st[i], "ups.status");
    }
    return state;
}

// "short": {"44": 20}: the reply to 2A/44 cut to 20 INFO hex characters.
void short_entry(const std::string& key, const Json::Value& len, const std::string& at,
                 RoundScript& rs)
{
    if (!len.isIntegral() || len.asInt64() < 0 || len.asInt64() > 4095) {
        fault(at + ": INFO length must be 0..4095");
    }
    const std::uint8_t cid2 = command(key, at);
    // A cut at or past the reply's end would change nothing.
    const std::size_t whole = 2 * vocabulary::find_request(cid2)->info_bytes;
    // INFO has two hex characters per byte. For a reply with 10 INFO bytes, whole is 20, so only
    // lengths 0..19 are taken.
    if (len.asUInt() >= whole) {
        fault(at + ": " + std::to_string(len.asUInt()) +
              " hex characters is no shorter than the whole INFO (" + std::to_string(whole) + ")");
    }
    rs.short_reply[cid2] = len.asUInt();
}

RoundScript round_entry(const Json::Value& e, const std::string& where)
{
    check_keys(e, {"analog", "status", "short", "drop", "wire", "advance"}, where);
    RoundScript rs;
    // The three object parts share one loop. Each entry's place is written as where.part.key, as
    // in "rounds[1].status.3", so a fault names that entry.
    for (const char* part : {"analog", "status", "short"}) {
        const Json::Value& obj = e[part];
        if (obj.isNull()) continue;
        if (!obj.isObject()) fault(where + "." + part + ": not an object");
        for (const auto& k : obj.getMemberNames()) {
            const std::string at = where + "." + part + "." + k;
            if (std::strcmp(part, "analog") == 0) {
                // If one round gives an analog value both by its name and by its index, the entry
                // that getMemberNames lists later is kept.
                rs.analog[analog_index(k, at)] = number(obj[k], at);
            } else if (std::strcmp(part, "status") == 0) {
                const auto [index, value] = status_entry(k, obj[k], at);
                rs.status[index] = value;
            } else {
                short_entry(k, obj[k], at, rs);
            }
        }
    }
    if (e.isMember("drop")) {
        const Json::Value& d = e["drop"];
        if (!d.isArray()) fault(where + ".drop: not a list");
        for (const auto& c : d) {
            if (!c.isString()) fault(where + ".drop: commands are texts");
            rs.drop.insert(command(c.asString(), where + ".drop"));
        }
    }
    if (e.isMember("wire")) {
        const Json::Value& w = e["wire"];
        if (!w.isObject()) fault(where + ".wire: not an object");
        for (const auto& k : w.getMemberNames()) {
            const std::uint8_t cid2 = command(k, where + ".wire");
            rs.wire[cid2] = parse_wire_fault(w[k], where + ".wire." + k);
        }
    }
    if (e.isMember("advance")) {
        const Json::Value& a = e["advance"];
        // The bound is 86400 * 366 seconds, a leap year's 31622400, which also keeps the value
        // within asInt.
        if (!a.isIntegral() || a.asInt64() < 0 || a.asInt64() > 86400 * 366) {
            fault(where + ".advance: seconds 0..31622400");
        }
        rs.advance = a.asInt();
    }
    return rs;
}

}  // namespace

Scenario parse_scenario(const std::string& text)
{
    const Json::Value root = parse_json(text);  // JsonSyntax names the line and column
    check_keys(root, {"ups", "rounds"}, "top level");
    Scenario s;
    if (root.isMember("ups")) s.ups = ups_entry(root["ups"]);
    // "rounds" may be left out: a null member has size 0 and gives no rounds. Without "ups", the
    // Scenario keeps its own starting state.
    const Json::Value& rounds = root["rounds"];
    if (!rounds.isNull() && !rounds.isArray()) fault("rounds: not a list");
    for (Json::ArrayIndex r = 0; r < rounds.size(); ++r) {
        s.rounds.push_back(round_entry(rounds[r], "rounds[" + std::to_string(r) + "]"));
    }
    return s;
}

RoundScript named_change(const std::string& name, const std::string& value)
{
    RoundScript change;
    if (vocabulary::find_status(name) != nullptr) {
        // A state by its word, or a byte.
        Json::Value v(value);
        // A status value that starts with a digit is read by stoll with base 0, so "240", "0xF0"
        // and "0360" all give 240, and the whole text must be used. Any other value is passed on
        // as a state word, and status_entry then checks the 0..255 range.
        if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0])) != 0) {
            std::size_t used = 0;
            v = Json::Value(static_cast<Json::Int64>(std::stoll(value, &used, 0)));
            if (used != value.size()) fault(name + ": \"" + value + "\" is not a byte 0..255");
        }
        const auto [index, byte_value] = status_entry(name, v, name);
        change.status[index] = byte_value;
        return change;
    }
    const std::size_t index = analog_index(name, name);
    std::size_t used = 0;
    double v = 0;
    // stod throws on text with no number in it, such as "". That case falls into the same refusal
    // as trailing text like "230V". Infinity and NaN, which stod reads, are refused next, and
    // number then refuses a finite value past a float's range.
    try {
        v = std::stod(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != value.size()) fault(name + ": \"" + value + "\" is not a number");
    if (!std::isfinite(v)) fault(name + ": \"" + value + "\" is not a finite number");
    change.analog[index] = number(Json::Value(v), name);
    return change;
}

std::string describe(const UpsState& state)
{
    // Gives a line such as "input_v_ab=220.5 ... ; all states normal": each analog value by name,
    // then each status byte that is not 0. A byte is shown by its state word, or by its number
    // when no state has that value.
    std::string text;
    for (std::size_t i = 0; i < std::size(kAnalogNames); ++i) {
        // The shortest text that reads back as the float, as the bench writes it.
        char value[32];
        const auto end = std::to_chars(value, value + sizeof value, state.analog[i]).ptr;
        text += std::string(i == 0 ? "" : " ") + kAnalogNames[i] + "=" + std::string(value, end);
    }
    std::string alarms;
    for (const StatusByte& n : status_bytes()) {
        const std::uint8_t b = state.status.at(n.index);
        if (b == 0) continue;
        std::string word = std::to_string(b);
        for (const State& st : n.states) {
            if (st.value == b) word = st.name;
        }
        alarms += std::string(alarms.empty() ? "" : " ") + n.name + "=" + word;
    }
    return text + "; " + (alarms.empty() ? "all states normal" : alarms);
}

Json::Value state_json(const UpsState& state)
{
    Json::Value j(Json::objectValue);
    for (std::size_t i = 0; i < std::size(kAnalogNames); ++i) {
        char value[32];
        const auto end = std::to_chars(value, value + sizeof value, state.analog[i]).ptr;
        // Each value goes through its shortest text before stod, so 219.8F is written as 219.8
        // rather than as its widened double, 219.80000305....
        j["values"][kAnalogNames[i]] = std::stod(std::string(value, end));
    }
    // alarms is made an array before the loop, so a state whose bytes are all 0 gives [] rather
    // than no member.
    j["alarms"] = Json::Value(Json::arrayValue);
    for (const StatusByte& n : status_bytes()) {
        const std::uint8_t b = state.status.at(n.index);
        // Every status byte appears under "status": "normal" for 0, otherwise its state word or
        // its number.
        Json::Value word = b == 0 ? Json::Value("normal") : Json::Value(b);
        for (const State& st : n.states) {
            if (st.value == b && b != 0) word = st.name;
        }
        j["status"][n.name] = word;
        if (b != 0) j["alarms"].append(n.name);
    }
    return j;
}

std::string known_names()
{
    std::string text;
    for (const char* a : kAnalogNames) text += std::string(text.empty() ? "" : ", ") + a;
    for (const StatusByte& n : status_bytes()) {
        text += std::string(", ") + n.name + " (normal";
        for (const State& st : n.states) text += std::string("|") + st.name;
        text += ")";
    }
    return text;
}

Scenario read_scenario(const std::string& path)
{
    // The file is read whole, in binary. A file that cannot be opened is refused with the system's
    // reason from errno.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("scenario " + path + ": cannot read: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return scenario_from(path, text.str());
}

Scenario scenario_from(const std::string& path, const std::string& text)
{
    // A syntax error becomes "PATH:" followed by its own text, and every other runtime_error
    // becomes "scenario PATH: ...". Exceptions of other types pass through unchanged.
    try {
        return parse_scenario(text);
    } catch (const io::JsonSyntax& e) {
        throw std::invalid_argument(path + ":" + e.what());
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument("scenario " + path + ": " + e.what());
    }
}

Scenario demo_scenario()
{
    Scenario s;
    s.ups.analog = {220.5F, 221.0F, 219.8F, 230.0F, 229.9F, 230.1F, 12.5F, 12.25F, 11.75F};
    // The first and last rounds carry no change. Round 3 sets status[3] to 0, which it already is
    // after round 2, so that round's only new change is the drop of 0x46.
    s.rounds.resize(6);
    s.rounds[1].status[3] = 0xF0;        // inverter fault raised
    s.rounds[2].status[3] = 0x00;        // ... and cleared
    s.rounds[2].short_reply[0x44] = 20;  // with a short 2A/44 reply: last round's bytes stay
    s.rounds[3].status[3] = 0x00;
    s.rounds[3].drop.insert(0x46);  // no answer: the round does not complete
    s.rounds[4].advance = 61;       // a gap: values refused as stale
    return s;
}

}  // namespace emulator
