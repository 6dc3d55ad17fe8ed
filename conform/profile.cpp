#include "profile.h"

#include <algorithm>
#include <stdexcept>

#include "common.h"
#include "conform_assets.h"
#include "json_text.h"
#include "number.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

constexpr std::size_t kFrameChars = 18;  // a frame without INFO: SOI, header, CHKSUM, EOI

// A whole-number field of the profile: its key, where it goes, its limits.
struct NumberField {
    const char* key;
    int Profile::*into;
    int lo;
    int hi;
};
constexpr NumberField kNumbers[] = {
    {"reply_timeout_ms", &Profile::reply_timeout_ms, 1, 600000},
    {"retries", &Profile::retries, 0, 10},
    {"round_gap_ms", &Profile::round_gap_ms, 0, 86400000},
    {"round_period_ms", &Profile::round_period_ms, 0, 86400000},
    {"request_gap_ms", &Profile::request_gap_ms, 0, 600000},
};
constexpr NumberField kMargins[] = {
    {"early_ms", &Profile::early_ms, 0, 60000},
    {"late_ms", &Profile::late_ms, 0, 60000},
};

// The words of the choices after a lost and a refused reply.
struct Choice {
    const char* word;
    After after;
    bool for_lost;
};
constexpr Choice kChoices[] = {
    {"new_round", After::NewRound, true},
    {"next_request", After::NextRequest, true},
    {"as_lost", After::AsLost, false},
};

[[noreturn]] void refuse(const std::string& source, const std::string& field,
                         const std::string& why)
{
    throw std::invalid_argument("profile " + source + ": " + field + ": " + why);
}

void read_numbers(const Json::Value& v, const NumberField* from, const NumberField* to, Profile& p,
                  const std::string& source, const std::string& prefix)
{
    for (const NumberField* f = from; f != to; ++f) {
        if (!v.isMember(f->key)) continue;
        const Json::Value& n = v[f->key];
        if (!n.isIntegral() || n.asInt64() < f->lo || n.asInt64() > f->hi) {
            refuse(source, prefix + f->key,
                   "a whole number " + std::to_string(f->lo) + ".." + std::to_string(f->hi));
        }
        p.*(f->into) = static_cast<int>(n.asInt64());
    }
}

After read_choice(const Json::Value& v, const char* key, bool lost, After fallback,
                  const std::string& source)
{
    if (!v.isMember(key)) return fallback;
    std::string words;
    for (const Choice& c : kChoices) {
        if (lost && !c.for_lost) continue;
        if (v[key].isString() && v[key].asString() == c.word) return c.after;
        words += (words.empty() ? "" : ", ") + std::string(c.word);
    }
    refuse(source, key, "one of " + words);
}

std::vector<std::uint8_t> read_units(const Json::Value& v, const std::string& source)
{
    if (!v.isMember("units")) return {0x01};
    const Json::Value& list = v["units"];
    if (!list.isArray() || list.empty()) refuse(source, "units", "a list of addresses in hex");
    std::vector<std::uint8_t> units;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string text = list[i].isString() ? list[i].asString() : "";
        const std::optional<std::uint8_t> adr = io::hex_byte(text);
        const std::string at = "units[" + std::to_string(i) + "]";
        if (!adr) refuse(source, at, "an address, a byte in hex (\"01\")");
        if (std::find(units.begin(), units.end(), *adr) != units.end())
            refuse(source, at, "a second unit at " + text);
        units.push_back(*adr);
    }
    return units;
}

void check_keys(const Json::Value& v, const std::string& source)
{
    static const char* const kKeys[] = {
        "profile",       "name",         "reply_timeout_ms", "retries",        "after_lost",
        "after_refused", "round_gap_ms", "round_period_ms",  "request_gap_ms", "units",
        "echo",          "margins",      "comment"};
    for (const std::string& key : v.getMemberNames()) {
        bool known = false;
        for (const char* k : kKeys) known = known || key == k;
        if (!known) refuse(source, key, "not a field of a profile");
    }
}

}  // namespace

Profile parse_profile(const std::string& text, const std::string& source)
{
    Json::Value v;
    try {
        v = io::parse_json(text);
    } catch (const io::JsonSyntax& e) {
        throw std::invalid_argument(source + ":" + e.what());
    }
    if (!v.isObject()) refuse(source, "(the whole)", "not a JSON object");
    check_keys(v, source);
    Profile p;
    p.source = source;
    p.json = v;
    if (!v["profile"].isIntegral() || v["profile"].asInt64() != 1) {
        refuse(source, "profile", "the format's version, 1 (this program reads 1)");
    }
    if (v.isMember("name") && !v["name"].isString()) refuse(source, "name", "a text");
    p.name = v.get("name", "").asString();
    read_numbers(v, std::begin(kNumbers), std::end(kNumbers), p, source, "");
    if (v.isMember("margins")) {
        if (!v["margins"].isObject()) refuse(source, "margins", "an object");
        for (const std::string& key : v["margins"].getMemberNames()) {
            if (key != "early_ms" && key != "late_ms") refuse(source, "margins." + key, "unknown");
        }
        read_numbers(v["margins"], std::begin(kMargins), std::end(kMargins), p, source, "margins.");
    }
    p.after_lost = read_choice(v, "after_lost", true, p.after_lost, source);
    p.after_refused = read_choice(v, "after_refused", false, p.after_refused, source);
    p.units = read_units(v, source);
    if (v.isMember("echo") && !v["echo"].isBool()) refuse(source, "echo", "true or false");
    p.echo = v.get("echo", true).asBool();
    return p;
}

Profile read_profile(const std::string& path)
{
    std::string text;
    try {
        text = read_whole(path);
    } catch (const std::exception& e) {
        throw std::invalid_argument("profile " + path + ": " + e.what());
    }
    return parse_profile(text, path);
}

Profile default_profile()
{
    return parse_profile(assets::kDefaultProfile, "built-in");
}

double chars_ms(std::size_t chars, unsigned baud)
{
    return 10000.0 * static_cast<double>(chars) / static_cast<double>(baud);
}

std::size_t round_chars()
{
    std::size_t chars = 0;
    for (const auto& r : vocabulary::kRequests) chars += 2 * kFrameChars + 2 * r.info_bytes;
    return chars;
}

double part_ms(const Profile& p, unsigned baud)
{
    return chars_ms(round_chars(), baud) + 4.0 * static_cast<double>(p.request_gap_ms);
}

double cycle_ms(const Profile& p, unsigned baud)
{
    const double exchanges = static_cast<double>(p.units.size()) * part_ms(p, baud);
    const double by_gap = exchanges + p.round_gap_ms;
    return (p.round_period_ms > by_gap ? p.round_period_ms : by_gap) + p.late_ms;
}

double lost_ms(const Profile& p)
{
    return static_cast<double>(p.reply_timeout_ms) * (1 + p.retries);
}

std::string unit_list(const std::vector<std::uint8_t>& units)
{
    std::string list;
    for (const std::uint8_t u : units) list += (list.empty() ? "" : ", ") + protocol::hex(u);
    return list;
}

const char* after_name(After a)
{
    for (const Choice& c : kChoices) {
        if (c.after == a) return c.word;
    }
    return "?";
}

}  // namespace conform
