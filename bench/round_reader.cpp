/*
 * Reads a round back from one JSON line into a reused RoundResult, in two ways. read_line walks
 * the raw text with a cursor and returns false at the first thing it does not expect. read takes
 * an already parsed Json::Value and throws std::runtime_error naming the round and what is
 * missing. Both empty the round and give it the nine named value slots first, and both require
 * round, clock and all nine values. Both read an alarm's texts only at an index from known_alarms_
 * on; earlier alarm items keep the texts they already hold, since KeptList reuses its items.
 */
#include "round_reader.h"

#include <algorithm>
#include <stdexcept>

namespace bench {

namespace {

[[noreturn]] void refuse_round(const std::string& what)
{
    throw std::runtime_error(what);
}

// The round emptied, its values made nine, before it is read again.
void begin(RoundResult& r)
{
    // The round number given to reset() is a placeholder that the line sets later. Each slot is
    // named, so a value is placed by its index in kValueNames.
    r.reset(0);
    r.values.resize(kValueNames.size());
    for (std::size_t k = 0; k < kValueNames.size(); ++k) r.values[k].name = kValueNames[k];
}

// A value as the JSON gives it: a number, or {"error": CODE, "text": TEXT}.
bool take_value(const Json::Value& v, ValueRead& to)
{
    // code and text are cleared first because the slot is reused from the last round. A number
    // leaves both empty.
    to.ok = v.isNumeric();
    to.num = to.ok ? v.asFloat() : 0.0F;
    to.code.clear();
    to.text.clear();
    if (to.ok) return true;
    // Anything that is neither a number nor an object with a string "error" is refused. "text" is
    // optional and stays empty when absent or not a string.
    if (!v.isObject() || !v["error"].isString()) return false;
    to.code = v["error"].asString();
    if (v["text"].isString()) to.text = v["text"].asString();
    return true;
}

}  // namespace

bool RoundReader::values(io::JsonCursor& json, RoundResult& r)
{
    // Bit k marks kValueNames[k] as seen, and 0x1FF is the nine low bits, so all nine names must
    // appear. An empty object or a missing name gives false. A name given twice keeps its later
    // value, and unknown keys are skipped.
    std::uint16_t have = 0;  // a bit per name
    if (!json.take('{')) return false;
    if (!json.take('}')) {
        do {
            if (!json.key(key_)) return false;
            const auto* name = std::find(kValueNames.begin(), kValueNames.end(), key_);
            if (name == kValueNames.end()) {
                if (!json.skip(2)) return false;
                continue;
            }
            const auto k = static_cast<std::size_t>(name - kValueNames.begin());
            if (!json.value(value_, 2) || !take_value(value_, r.values[k])) return false;
            have |= static_cast<std::uint16_t>(1U << k);
        } while (json.take(','));
        if (!json.take('}')) return false;
    }
    return have == 0x1FFU;
}

bool RoundReader::alarms(io::JsonCursor& json, RoundResult& r)
{
    r.alarms.clear();
    if (!json.take('[')) return false;
    if (json.take(']')) return true;
    do {
        AlarmReport& a = r.alarms.add();
        // texts is true for an item at index known_alarms_ or later. With known_alarms_ 3, the
        // fourth alarm (size 4) reads its signal, nm and text, while the first three skip those
        // keys.
        const bool texts = r.alarms.size() > known_alarms_;
        // active and seq are reset on every item, since either key may be absent. An empty object
        // gives an inactive alarm with seq 0.
        a.active = false;
        a.seq = 0;
        if (texts) {
            a.signal.clear();
            a.nm.clear();
            a.text.clear();
        }
        if (!json.take('{')) return false;
        // continue in a do-while jumps to the condition, so after "{}" the loop goes on at the
        // next comma.
        if (json.take('}')) continue;
        do {
            if (!json.key(key_)) return false;
            std::string* text = key_ == "signal" ? &a.signal
                                : key_ == "nm"   ? &a.nm
                                : key_ == "text" ? &a.text
                                                 : nullptr;
            bool taken = false;
            if (key_ == "active") {
                taken = json.boolean(a.active);
            } else if (key_ == "seq") {
                // seq must be an integer that fits unsigned, or the line is refused.
                taken = json.value(value_, 2) && value_.isUInt();
                if (taken) a.seq = value_.asUInt();
            } else if (text != nullptr && texts) {
                taken = json.string(*text);
            } else {
                taken = json.skip(2);
            }
            if (!taken) return false;
        } while (json.take(','));
        if (!json.take('}')) return false;
    } while (json.take(','));
    return json.take(']');
}

bool RoundReader::read_line(const std::string& line, RoundResult& r)
{
    io::JsonCursor json(line);
    bool have_round = false;
    bool have_clock = false;
    bool have_values = false;
    begin(r);
    // Each of log, rejected and missing is replaced whole, not appended to.
    const auto texts = [&](std::vector<std::string>& to) {
        to.clear();
        if (!json.take('[')) return false;
        if (json.take(']')) return true;
        do {
            if (!json.string(to.emplace_back())) return false;
        } while (json.take(','));
        return json.take(']');
    };
    // An empty object is refused at once, since it cannot carry round, clock and values.
    if (!json.take('{') || json.take('}')) return false;
    do {
        if (!json.key(key_)) return false;
        bool taken = true;
        if (key_ == "round") {
            taken = json.value(value_, 1) && value_.isInt64();
            have_round = taken;
            if (taken) r.round = static_cast<long>(value_.asInt64());
        } else if (key_ == "clock") {
            taken = have_clock = json.string(r.clock);
        } else if (key_ == "values") {
            taken = have_values = values(json, r);
        } else if (key_ == "completed") {
            taken = json.boolean(r.completed);
        } else if (key_ == "alarms") {
            taken = alarms(json, r);
        } else if (key_ == "log") {
            taken = texts(r.log);
        } else if (key_ == "rejected") {
            taken = texts(r.rejected);
        } else if (key_ == "missing") {
            taken = texts(r.missing);
        } else {
            // Keys not read here, such as frames, record or requests, are skipped, so the order of
            // keys in the line does not matter.
            taken = json.skip(1);
        }
        if (!taken) return false;
    } while (json.take(','));
    // Nothing may follow the closing brace. Absent completed and absent lists stay false and empty
    // from begin().
    return json.take('}') && json.end() && have_round && have_clock && have_values;
}

void RoundReader::read(const Json::Value& v, RoundResult& r)
{
    // The checks before begin() throw with the round untouched. A missing value is found only
    // after begin() has emptied the round.
    if (!v.isObject()) refuse_round("a round is not a JSON object");
    const Json::Value& number_of = v["round"];
    if (!number_of.isInt64()) refuse_round("\"round\" missing or not a number");
    // JsonCpp writes the integer as decimal text, so round 12 prefixes every later message with
    // "round 12: ".
    const std::string where = "round " + number_of.asString() + ": ";
    if (!v["clock"].isString()) refuse_round(where + "\"clock\" missing");
    const Json::Value& values = v["values"];
    if (!values.isObject()) refuse_round(where + "\"values\" missing");
    begin(r);
    r.round = static_cast<long>(number_of.asInt64());
    r.clock = v["clock"].asString();
    for (std::size_t k = 0; k < kValueNames.size(); ++k) {
        if (!take_value(values[kValueNames[k]], r.values[k])) {
            refuse_round(where + "value " + kValueNames[k] + " missing");
        }
    }
    // A missing "completed" is null in JsonCpp, and asBool() reads null as false.
    r.completed = v["completed"].asBool();
    const Json::Value& alarms = v["alarms"];
    if (alarms.isArray()) {
        for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
            const Json::Value& a = alarms[i];
            AlarmReport& to = r.alarms.add();
            // The same rule as alarms(): from index known_alarms_ on the texts are read, and
            // earlier items keep their reused ones.
            if (i >= known_alarms_) {
                to.signal = a["signal"].asString();
                to.nm = a["nm"].asString();
                to.text = a["text"].asString();
            }
            to.active = a["active"].asBool();
            to.seq = a["seq"].isUInt() ? a["seq"].asUInt() : 0;
        }
    }
    // These lists are appended to, having been emptied by begin(). An absent key is null in
    // JsonCpp and iterates over nothing.
    const auto texts = [](const Json::Value& list, std::vector<std::string>& to) {
        for (const auto& l : list) to.push_back(l.asString());
    };
    texts(v["log"], r.log);
    texts(v["rejected"], r.rejected);
    texts(v["missing"], r.missing);
}

}  // namespace bench
