/*
 * Reads a host profile from JSON text or a file into a HostProfile, and refuses any malformed
 * field with std::invalid_argument "profile SOURCE: FIELD: what it must be". parse_host_profile
 * checks the top-level keys and the version first, then fills the struct one field at a time.
 * Absent fields keep the struct's defaults; present ones are range-checked through the kNumbers
 * and kMargins tables and the kChoices words. The spread and learnt parts are checked only for
 * shape, and the whole parsed value is kept in json for the reports. after_name maps a choice back
 * to its word.
 */
#include "host_profile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "json_text.h"
#include "number.h"

namespace io {

namespace {

// A whole-number field of the profile: its key, where it goes, its limits.
struct NumberField {
    const char* key;
    // The int member the value is stored into, so one loop fills every field of a table; lo and hi
    // are inclusive limits.
    int HostProfile::*into;
    int lo;
    int hi;
};
constexpr NumberField kNumbers[] = {
    {"reply_timeout_ms", &HostProfile::reply_timeout_ms, 1, 600000},
    {"retries", &HostProfile::retries, 0, 10},
    {"round_gap_ms", &HostProfile::round_gap_ms, 0, 86400000},
    {"round_period_ms", &HostProfile::round_period_ms, 0, 86400000},
    {"request_gap_ms", &HostProfile::request_gap_ms, 0, 600000},
};
// The two members of the nested "margins" object, read by the same loop with "margins." put before
// the key in refusals.
constexpr NumberField kMargins[] = {
    {"early_ms", &HostProfile::early_ms, 0, 60000},
    {"late_ms", &HostProfile::late_ms, 0, 60000},
};

// The words of the choices after a lost and a refused reply.
struct Choice {
    const char* word;
    After after;
    // False marks a word that only after_refused may use: read_choice skips such entries when it
    // reads after_lost.
    bool for_lost;
};
// There is one entry for each of the three After values, so after_name finds each of them; their
// order is the order in which words are listed in a refusal.
constexpr Choice kChoices[] = {
    {"new_round", After::NewRound, true},
    {"next_request", After::NextRequest, true},
    {"as_lost", After::AsLost, false},
};

// Example: refuse("p.json", "retries", "a whole number 0..10") throws "profile p.json: retries: a
// whole number 0..10".
[[noreturn]] void refuse(const std::string& source, const std::string& field,
                         const std::string& why)
{
    throw std::invalid_argument("profile " + source + ": " + field + ": " + why);
}

void read_numbers(const Json::Value& v, const NumberField* from, const NumberField* to,
                  HostProfile& p, const std::string& source, const std::string& prefix)
{
    // Absent keys are skipped, which leaves the struct's default in place; a present value must be
    // integral and within lo..hi, so "retries": 11 is refused.
    for (const NumberField* f = from; f != to; ++f) {
        if (!v.isMember(f->key)) continue;
        const Json::Value& n = v[f->key];
        if (!n.isIntegral() || n.asInt64() < f->lo || n.asInt64() > f->hi) {
            refuse(source, prefix + f->key,
                   "a whole number " + std::to_string(f->lo) + ".." + std::to_string(f->hi));
        }
        // The range check above keeps every accepted value within an int's range before the
        // narrowing cast.
        p.*(f->into) = static_cast<int>(n.asInt64());
    }
}

After read_choice(const Json::Value& v, const char* key, bool lost, After fallback,
                  const std::string& source)
{
    // An absent key keeps the fallback, which the caller passes as the struct's default.
    if (!v.isMember(key)) return fallback;
    std::string words;
    // The allowed words are gathered as the loop runs, so a refusal lists them. Example:
    // after_lost "as_lost" is refused as "one of new_round, next_request"; a non-string value ends
    // there too.
    for (const Choice& c : kChoices) {
        if (lost && !c.for_lost) continue;
        if (v[key].isString() && v[key].asString() == c.word) return c.after;
        words += (words.empty() ? "" : ", ") + std::string(c.word);
    }
    refuse(source, key, "one of " + words);
}

std::vector<std::uint8_t> read_units(const Json::Value& v, const std::string& source)
{
    // With no "units" key, the host polls the single address 0x01.
    if (!v.isMember("units")) return {0x01};
    const Json::Value& list = v["units"];
    if (!list.isArray() || list.empty()) refuse(source, "units", "a list of addresses in hex");
    std::vector<std::uint8_t> units;
    // Each entry is named by its index in refusals, and a repeated address is refused, so the list
    // keeps the file's order with no duplicates.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string text = list[i].isString() ? list[i].asString() : "";
        const std::optional<std::uint8_t> adr = hex_byte(text);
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
    // Every top-level key must be one of these; "comment" is accepted and never read.
    static const char* const kKeys[] = {
        "profile",       "name",         "reply_timeout_ms", "retries",        "after_lost",
        "after_refused", "round_gap_ms", "round_period_ms",  "request_gap_ms", "units",
        "echo",          "margins",      "comment",          "spread",         "learnt"};
    for (const std::string& key : v.getMemberNames()) {
        bool known = false;
        for (const char* k : kKeys) known = known || key == k;
        if (!known) refuse(source, key, "not a field of a profile");
    }
}

// A learnt profile's spread (per figure, how many samples and what they
// showed) and its facts (where and how it was learnt): read for their
// shape only, the figures are the profile's own.
void check_spread(const Json::Value& v, const std::string& source)
{
    // learnt must be an object when present. Each spread key must name one of kProfileFigures and
    // hold an object with a non-negative whole "samples"; min and max are optional but must be
    // numbers.
    if (v.isMember("learnt") && !v["learnt"].isObject()) refuse(source, "learnt", "an object");
    if (!v.isMember("spread")) return;
    const Json::Value& spread = v["spread"];
    if (!spread.isObject()) refuse(source, "spread", "an object, a figure's samples by its name");
    for (const std::string& key : spread.getMemberNames()) {
        const bool figure = std::any_of(std::begin(kProfileFigures), std::end(kProfileFigures),
                                        [&](const char* f) { return key == f; });
        if (!figure) refuse(source, "spread." + key, "not a figure of a profile");
        const Json::Value& s = spread[key];
        if (!s.isObject() || !s["samples"].isIntegral() || s["samples"].asInt64() < 0)
            refuse(source, "spread." + key, "an object with \"samples\", a whole number");
        for (const char* bound : {"min", "max"}) {
            if (s.isMember(bound) && !s[bound].isNumeric())
                refuse(source, "spread." + key + "." + bound, "a number");
        }
    }
}

}  // namespace

HostProfile parse_host_profile(const std::string& text, const std::string& source)
{
    Json::Value v;
    try {
        // A syntax error is rethrown with the source in front, as "SOURCE:LINE:COLUMN: reason".
        v = parse_json(text);
    } catch (const JsonSyntax& e) {
        throw std::invalid_argument(source + ":" + e.what());
    }
    if (!v.isObject()) refuse(source, "(the whole)", "not a JSON object");
    // Keys are checked before the version, so an unknown key is reported even in a profile that
    // gives some other version.
    check_keys(v, source);
    HostProfile p;
    p.source = source;
    // The value as read, with no defaults filled in.
    p.json = v;
    if (!v["profile"].isIntegral() || v["profile"].asInt64() != 1) {
        refuse(source, "profile", "the format's version, 1 (this program reads 1)");
    }
    if (v.isMember("name") && !v["name"].isString()) refuse(source, "name", "a text");
    p.name = v.get("name", "").asString();
    read_numbers(v, std::begin(kNumbers), std::end(kNumbers), p, source, "");
    // Keys of "margins" other than early_ms and late_ms are refused before any number is read.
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
    // An absent "echo" means true.
    p.echo = v.get("echo", true).asBool();
    // The spread is checked last; nothing in it changes the fields already read.
    check_spread(v, source);
    return p;
}

HostProfile read_host_profile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is refused with the system's message for errno.
    if (!in) refuse(path, "cannot read", std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() catches a failure while reading after the open succeeded.
    if (in.bad()) refuse(path, "cannot read", "it could not be read whole");
    return parse_host_profile(text, path);
}

const char* after_name(After a)
{
    for (const Choice& c : kChoices) {
        if (c.after == a) return c.word;
    }
    // Each of the three After values has an entry, so "?" comes only from a value outside the
    // enumerators.
    return "?";
}

}  // namespace io
