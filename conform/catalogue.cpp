/*
 * Turns a catalogue's JSON text into a Catalogue, checking every field and stopping at the first
 * fault with a std::invalid_argument that names the file, the case and the field. read_catalogue
 * and default_catalogue both end in parse_catalogue, which checks the header and hands each case
 * to case_of. case_of passes the stimulus to stimulus_of and the checks to checks_of. A Place
 * carries the source, the case's id and the version through all of them, and the version decides
 * whether recorded replies are allowed.
 */
#include "catalogue.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "check_kinds.h"
#include "common.h"
#include "conform_assets.h"
#include "digest.h"
#include "json_text.h"
#include "number.h"
#include "scenario.h"
#include "vocabulary.h"

namespace conform {

namespace {

// Where a fault is: the file, the case (when in one), the field.
struct Place {
    // Held by reference, so a Place must not outlive the source string passed to parse_catalogue.
    const std::string& source;
    std::string id;
    int version = 1;
    [[noreturn]] void refuse(const std::string& field, const std::string& why) const
    {
        // With no id the case part is left out, as in "catalogue built-in: cases: a list of
        // cases".
        throw std::invalid_argument("catalogue " + source + ": " +
                                    (id.empty() ? "" : "case " + id + ": ") + field + ": " + why);
    }
};

void known_keys(const Json::Value& v, std::initializer_list<const char*> keys, const Place& at,
                const std::string& prefix)
{
    // Each member must be one of keys, and an empty object passes. The prefix gives the full path,
    // so an unknown "x" in a silence is reported as "stimulus.silent.x".
    for (const std::string& key : v.getMemberNames()) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) at.refuse(prefix + key, "not a field here");
    }
}

int count_of(const Json::Value& v, const char* key, int lo, int hi, int fallback, const Place& at,
             const std::string& field)
{
    // An absent key gives the fallback even when it lies outside lo..hi, which lets
    // silent_stimulus use 0 for "not given". A present one must be integral and in range:
    // clean_rounds 11 is refused as "a whole number 0..10".
    if (!v.isMember(key)) return fallback;
    const Json::Value& n = v[key];
    if (!n.isIntegral() || n.asInt64() < lo || n.asInt64() > hi) {
        at.refuse(field, "a whole number " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return static_cast<int>(n.asInt64());
}

std::uint8_t request_of(const Json::Value& s, const Place& at)
{
    const Json::Value& r = s["request"];
    const vocabulary::Request* found =
        r.isString() ? vocabulary::find_request(r.asString()) : nullptr;
    // refuse never returns, so found is not null below. The fault lists the known request names.
    if (found == nullptr) at.refuse("stimulus.request", vocabulary::request_names());
    return found->cid2;
}

// "name": "value" pairs as a scenario's changes by name.
emulator::RoundScript changes_of(const Json::Value& v, const Place& at, const std::string& field)
{
    // An absent "then" is null, not an object, and is refused here, so a state stimulus needs both
    // its raise and its clear.
    if (!v.isObject() || v.empty()) at.refuse(field, "an object of names and states");
    emulator::RoundScript all;
    for (const std::string& name : v.getMemberNames()) {
        if (!v[name].isString() && !v[name].isNumeric()) at.refuse(field + "." + name, "a text");
        // Each name gives a script of its own, and its analog and status entries are merged into
        // all. A name that named_change refuses is reported as field.name with its reason.
        try {
            const emulator::RoundScript one = emulator::named_change(name, v[name].asString());
            all.analog.insert(one.analog.begin(), one.analog.end());
            all.status.insert(one.status.begin(), one.status.end());
        } catch (const std::exception& e) {
            at.refuse(field + "." + name, e.what());
        }
    }
    return all;
}

void fault_stimulus(const Json::Value& s, Stimulus& st, const Place& at)
{
    st.kind = Stimulus::Kind::Fault;
    st.cid2 = request_of(s, at);
    if (!s["fault"].isString()) at.refuse("stimulus.fault", "a fault row as typed (\"drop\")");
    st.words = s["fault"].asString();
    std::istringstream in(st.words);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A lone "drop" leaves fault empty, which stands for a dropped reply.
    if (words.size() == 1 && words[0] == "drop") {
        st.text = vocabulary::find_request(st.cid2)->name + std::string(" drop");
        return;
    }
    // Any other row goes to typed_wire_fault, which fills why when it refuses. A blank row has no
    // words and is refused as "empty".
    std::string why;
    st.fault = emulator::typed_wire_fault(words, why);
    if (!st.fault || words.empty()) at.refuse("stimulus.fault", words.empty() ? "empty" : why);
    st.late = st.fault->late;
    st.text = vocabulary::find_request(st.cid2)->name + std::string(" ") + st.fault->kinds;
}

void silent_stimulus(const Json::Value& v, Stimulus& st, const Place& at)
{
    if (!v.isObject()) at.refuse("stimulus.silent", "{\"seconds\": N, \"at_least_cycles\": M}");
    known_keys(v, {"seconds", "at_least_cycles"}, at, "stimulus.silent.");
    st.kind = Stimulus::Kind::Silent;
    // Both counts fall back to 0 for "not given", so at least one must be present.
    st.silent_s = count_of(v, "seconds", 1, 86400, 0, at, "stimulus.silent.seconds");
    st.silent_cycles =
        count_of(v, "at_least_cycles", 1, 1000, 0, at, "stimulus.silent.at_least_cycles");
    if (st.silent_s == 0 && st.silent_cycles == 0) {
        at.refuse("stimulus.silent", "give seconds, at_least_cycles or both");
    }
    // For example, seconds absent and at_least_cycles 5 give "silent 0 s, at least 5 cycles".
    st.text = "silent " + std::to_string(st.silent_s) + " s";
    if (st.silent_cycles > 0)
        st.text += ", at least " + std::to_string(st.silent_cycles) + " cycles";
}

void replies_stimulus(const Json::Value& s, Stimulus& st, const Place& at)
{
    // The version is set in parse_catalogue before any case is read, so a version 1 file is
    // refused here.
    if (at.version < 2)
        at.refuse("stimulus.replies", "replies as recorded need the catalogue's version 2");
    st.kind = Stimulus::Kind::Replies;
    try {
        st.replies = replies_of(s["replies"]);
    } catch (const RepliesFault& e) {
        at.refuse("stimulus." + e.field, e.why);
    }
    // marked_reply gives the round and reply indices of the marked reply, and its request and
    // fault make cid2 and the text.
    const auto [i, j] = marked_reply(st.replies);
    const RecordedReply& r = st.replies[i].replies[j];
    st.cid2 = r.cid2;
    st.text = vocabulary::find_request(r.cid2)->name + (" " + r.fault) + " as recorded (round " +
              std::to_string(st.replies[i].round) + ")";
}

Stimulus stimulus_of(const Json::Value& s, const Place& at)
{
    Stimulus st;
    if (s.isNull()) return st;
    if (!s.isObject()) at.refuse("stimulus", "an object");
    known_keys(
        s, {"request", "fault", "short", "echo", "silent", "state", "then", "rounds", "replies"},
        at, "stimulus.");
    // Exactly one kind key is allowed. request, then and rounds accompany a kind and are not
    // counted, so only one branch below can apply.
    int kinds = 0;
    for (const char* k : {"fault", "short", "echo", "silent", "state", "replies"})
        kinds += s.isMember(k);
    if (kinds != 1) at.refuse("stimulus", "one of fault, short, echo, silent, state or replies");
    if (s.isMember("replies")) {
        replies_stimulus(s, st, at);
    } else if (s.isMember("fault")) {
        fault_stimulus(s, st, at);
    } else if (s.isMember("short")) {
        st.kind = Stimulus::Kind::Short;
        st.cid2 = request_of(s, at);
        // INFO is sent as two hex characters per byte, and short must send fewer than all of them:
        // 8 INFO bytes allow 0..15.
        const int full = static_cast<int>(2 * vocabulary::find_request(st.cid2)->info_bytes);
        st.short_hex =
            static_cast<std::size_t>(count_of(s, "short", 0, full - 1, 0, at, "stimulus.short"));
        st.text = s["request"].asString() + " short=" + std::to_string(st.short_hex);
    } else if (s.isMember("echo")) {
        if (!s["echo"].isBool() || !s["echo"].asBool()) at.refuse("stimulus.echo", "true");
        st.kind = Stimulus::Kind::Echo;
        st.cid2 = request_of(s, at);
        st.text = s["request"].asString() + " echoed";
    } else if (s.isMember("silent")) {
        silent_stimulus(s["silent"], st, at);
    } else {
        st.kind = Stimulus::Kind::State;
        st.raise = changes_of(s["state"], at, "stimulus.state");
        st.clear = changes_of(s["then"], at, "stimulus.then");
        st.rounds = count_of(s, "rounds", 1, 100, 1, at, "stimulus.rounds");
        st.text = "state for " + std::to_string(st.rounds) + " round(s), then cleared";
    }
    return st;
}

void checks_of(const Json::Value& list, Case& c, const Place& at)
{
    if (!list.isArray() || list.empty()) at.refuse("checks", "a list of check rows");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string field = "checks[" + std::to_string(i) + "]";
        const Json::Value& row = list[i];
        // An unknown kind is reported with the name of every kind in the table.
        if (!row.isObject() || !row["check"].isString()) at.refuse(field, "{\"check\": KIND, ...}");
        const CheckKind* kind = find_check_kind(row["check"].asString());
        if (kind == nullptr) {
            std::string names;
            for (const CheckKind& k : check_kinds())
                names += (names.empty() ? "" : ", ") + std::string(k.name);
            at.refuse(field + ".check", "\"" + row["check"].asString() + "\" is none of " + names);
        }
        std::string key;
        // row_fault names the offending parameter in key, which gives faults like "checks[0].most:
        // a whole number 0..10".
        if (const std::string why = row_fault(*kind, row, key); !why.empty()) {
            at.refuse(field + "." + key, why);
        }
        c.checks.push_back({kind->name, row});
        // The run looks on until the clean rounds a check needs have come.
        for (const char* wanted : {"clean_rounds", "rounds"}) {
            // row_fault has already checked these as whole numbers in range. clean_after starts at
            // 1 and ends as the largest such value, so recovers with clean_rounds 3 gives 3.
            if (row.isMember(wanted)) c.clean_after = std::max(c.clean_after, row[wanted].asInt());
        }
    }
}

}  // namespace

bool good_case_id(const std::string& id)
{
    // One to 40 characters, each a lower-case letter, a digit or a hyphen.
    if (id.empty() || id.size() > 40) return false;
    for (const char ch : id) {
        if (!std::islower(static_cast<unsigned char>(ch)) &&
            !std::isdigit(static_cast<unsigned char>(ch)) && ch != '-')
            return false;
    }
    return true;
}

namespace {

Case case_of(const Json::Value& v, std::size_t n, const Place& file)
{
    // Until its id is known good, the case is named by its 1-based position, so a bad id in the
    // third case is reported under "case #3".
    Place at{file.source, "#" + std::to_string(n + 1), file.version};
    if (!v.isObject()) at.refuse("(the case)", "an object");
    if (!v["id"].isString() || !good_case_id(v["id"].asString())) {
        at.refuse("id", "1..40 of a-z, 0-9 and -");
    }
    Case c;
    c.id = v["id"].asString();
    at.id = c.id;
    known_keys(
        v,
        {"id", "title", "precondition", "stimulus", "checks", "window", "needs", "unit", "comment"},
        at, "");
    if (!v["title"].isString() || v["title"].asString().empty()) at.refuse("title", "a text");
    c.title = v["title"].asString();
    // An absent precondition reads as an empty object, so clean_before keeps 1. An absent window
    // likewise gives 4 cycles.
    const Json::Value& pre = v.get("precondition", Json::objectValue);
    if (!pre.isObject()) at.refuse("precondition", "{\"clean_rounds\": K}");
    known_keys(pre, {"clean_rounds"}, at, "precondition.");
    c.clean_before = count_of(pre, "clean_rounds", 0, 10, 1, at, "precondition.clean_rounds");
    c.stimulus = stimulus_of(v["stimulus"], at);
    checks_of(v["checks"], c, at);
    const Json::Value& window = v.get("window", Json::objectValue);
    if (!window.isObject()) at.refuse("window", "{\"cycles\": N}");
    known_keys(window, {"cycles"}, at, "window.");
    c.window_cycles = count_of(window, "cycles", 1, 1000, 4, at, "window.cycles");
    // An absent needs reads as "" and stands. A present one that is not text becomes "?", so it is
    // refused along with any text other than "echo" or "bus", "" included.
    const std::string needs = v.get("needs", "").isString() ? v.get("needs", "").asString() : "?";
    if (v.isMember("needs") && needs != "echo" && needs != "bus") {
        at.refuse("needs",
                  "\"echo\" (a line that gives back what is sent), \"bus\" (two units or "
                  "more), or nothing");
    }
    c.needs = needs;
    if (v.isMember("unit")) {
        // A present unit must be a text that hex_byte accepts. Anything else leaves unit empty and
        // is refused.
        c.unit = v["unit"].isString() ? io::hex_byte(v["unit"].asString()) : std::nullopt;
        if (!c.unit) at.refuse("unit", "an address of the profile's units, a byte in hex (\"02\")");
    }
    return c;
}

}  // namespace

const Case* Catalogue::find(const std::string& id) const
{
    for (const Case& c : cases) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

Catalogue parse_catalogue(const std::string& text, const std::string& source)
{
    Place at{source, ""};
    Json::Value v;
    try {
        v = io::parse_json(text);
    } catch (const io::JsonSyntax& e) {
        // A syntax fault gives the source, a colon and the parser's message, without the
        // "catalogue" prefix the other faults carry.
        throw std::invalid_argument(source + ":" + e.what());
    }
    if (!v.isObject()) at.refuse("(the whole)", "not a JSON object");
    known_keys(v, {"catalogue", "name", "cases", "comment"}, at, "");
    if (!v["catalogue"].isIntegral() || v["catalogue"].asInt64() < 1 ||
        v["catalogue"].asInt64() > kCatalogueVersion) {
        at.refuse("catalogue", "the format's version, 1 or 2 (this program reads 1 and 2)");
    }
    Catalogue cat;
    // Stored in at as well, so each case_of and replies_stimulus sees the file's version.
    cat.version = at.version = static_cast<int>(v["catalogue"].asInt64());
    cat.source = source;
    // The digest covers the raw text, so any change, even to spacing, gives a different one.
    cat.digest = io::sha256_hex(text);
    cat.name = v.get("name", "").asString();
    const Json::Value& cases = v["cases"];
    if (!cases.isArray() || cases.empty()) at.refuse("cases", "a list of cases");
    for (Json::ArrayIndex i = 0; i < cases.size(); ++i) {
        Case c = case_of(cases[i], i, at);
        // Each case is compared with those already kept, so the second case with an id is refused
        // under that id.
        if (cat.find(c.id) != nullptr) Place{source, c.id}.refuse("id", "given to two cases");
        cat.cases.push_back(std::move(c));
    }
    return cat;
}

Catalogue read_catalogue(const std::string& path)
{
    std::string text;
    try {
        text = read_whole(path);
    } catch (const std::exception& e) {
        throw std::invalid_argument("catalogue " + path + ": " + e.what());
    }
    return parse_catalogue(text, path);
}

Catalogue default_catalogue()
{
    return parse_catalogue(assets::kDefaultCatalogue, "built-in");
}

}  // namespace conform
