/*
 * Turns a case's "replies" stimulus from its JSON into rounds of recorded replies, and back into
 * text. replies_of walks the list and reply_of checks each reply's members, using frame_of and
 * noise_of for its text and the fault table for its mark. Every refusal goes through refuse, so
 * the first bad field stops the read with a RepliesFault naming its path. Exactly one reply across
 * all rounds carries a fault, which marked_reply then finds.
 */
#include "replies.h"

#include "frame.h"
#include "json_text.h"
#include "number.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

// replies_of refuses a list longer than this; ten rounds either side is also the most
// --rounds-around accepts.
constexpr std::size_t kMostRounds = 21;   // a fault and ten rounds either side
constexpr std::size_t kMostReplies = 16;  // a round's, its requests asked again included

// Every refusal passes through here; the message is "field: why", where field is the path down
// from "replies" (e.g. "replies[0].replies[2].late").
[[noreturn]] void refuse(const std::string& field, const std::string& why)
{
    throw RepliesFault(field, why);
}

// Refuses the first member of v that is not among keys, naming it field.key; it does not check for
// missing members.
void known_keys(const Json::Value& v, std::initializer_list<const char*> keys,
                const std::string& field)
{
    for (const std::string& key : v.getMemberNames()) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) refuse(field + "." + key, "not a field here");
    }
}

// The frame a reply's text is: one whole frame, SOI to CR, nothing around it.
std::string frame_of(const Json::Value& v, const std::string& field)
{
    const std::string why = "one frame as heard, from its ~ to its \\r (\"~2101...\\r\")";
    // The length is checked first, so an over-long string is refused before any character reaches
    // the finder.
    if (!v.isString() || v.asString().size() > protocol::kMaxFrameChars) refuse(field, why);
    const std::string text = v.asString();
    protocol::FrameFinder finder;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A put answering true is taken as a frame completed. It is refused unless it came at the
        // text's last character with no noise set aside before it, so characters before the ~ or
        // after the \r both fail.
        if (finder.put(text[i]) && (i + 1 != text.size() || !finder.noise().empty()))
            refuse(field, why);
    }
    // Text that never completes a frame, such as one lacking its \r, is refused here.
    if (!finder.ended()) refuse(field, why);
    return text;
}

// Characters as hex digits, two a byte.
std::string noise_of(const Json::Value& v, const std::string& field)
{
    const std::string why = "characters as hex digits, two a byte (\"2a78\")";
    // Two hex digits a character and at most kMaxNoiseChars characters: six digits give three
    // characters, and five digits are refused.
    if (!v.isString() || v.asString().size() % 2 != 0 ||
        v.asString().size() > 2 * protocol::kMaxNoiseChars)
        refuse(field, why);
    const std::string hex = v.asString();
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto byte = io::hex_byte(hex.substr(i, 2));
        if (!byte) refuse(field, why);
        bytes.push_back(static_cast<char>(*byte));
    }
    return bytes;
}

// The fault words in table order, joined with ", ", for messages: "lost, late, refused".
std::string mark_words()
{
    std::string words;
    for (const FaultMark& m : fault_marks())
        words += (words.empty() ? "" : ", ") + std::string(m.word);
    return words;
}

RecordedReply reply_of(const Json::Value& v, const std::string& field)
{
    if (!v.isObject()) refuse(field, "{\"request\": \"41\", \"reply\": \"~...\\r\"}");
    known_keys(v, {"request", "reply", "noise", "late", "fault", "comment"}, field);
    RecordedReply r;
    const Json::Value& request = v["request"];
    // A request that is not a string, or a name the vocabulary does not know, is refused with the
    // list of names it does know.
    const vocabulary::Request* found =
        request.isString() ? vocabulary::find_request(request.asString()) : nullptr;
    if (found == nullptr) refuse(field + ".request", vocabulary::request_names());
    r.cid2 = found->cid2;
    // An absent "reply" and an explicit null both leave frame empty, which is how replies_text
    // writes a request given no frame.
    if (!v.get("reply", Json::nullValue).isNull()) r.frame = frame_of(v["reply"], field + ".reply");
    if (v.isMember("noise")) r.noise = noise_of(v["noise"], field + ".noise");
    if (v.isMember("late") && !v["late"].isBool()) refuse(field + ".late", "true or false");
    r.late = v.get("late", false).asBool();
    if (r.late && !r.frame) refuse(field + ".late", "a late reply needs its \"reply\"");
    if (!v.isMember("fault")) return r;
    const FaultMark* mark =
        v["fault"].isString() ? find_fault_mark(v["fault"].asString()) : nullptr;
    if (mark == nullptr) refuse(field + ".fault", "one of " + mark_words());
    // The mark must fit the reply as read: "lost" needs no frame and not late, "late" needs a
    // frame marked late, and "refused" needs a frame in time.
    if (mark->frame != r.frame.has_value() || mark->late != r.late)
        refuse(field + ".fault", std::string("\"") + mark->word + "\" marks " + mark->says);
    r.fault = mark->word;
    return r;
}

}  // namespace

// Built once and kept static, so find_fault_mark's pointers stay valid. A late reply is judged
// like a lost one: both have "lost" as what follows and both are asked again.
const std::vector<FaultMark>& fault_marks()
{
    static const std::vector<FaultMark> marks = {
        {"lost", false, false, "lost", true, "a request given no reply (no \"reply\", not late)"},
        {"late", true, true, "lost", true,
         "a reply that came after the host's time-out (a \"reply\", \"late\": true)"},
        {"refused", true, false, "refused", false,
         "a reply the host's frame layer refuses, in time (a \"reply\", not late)"},
    };
    return marks;
}

const FaultMark* find_fault_mark(const std::string& word)
{
    for (const FaultMark& m : fault_marks()) {
        if (word == m.word) return &m;
    }
    return nullptr;
}

std::vector<ReplyRound> replies_of(const Json::Value& list)
{
    if (!list.isArray() || list.empty() || list.size() > kMostRounds)
        refuse("replies", "a list of 1.." + std::to_string(kMostRounds) +
                              " rounds ({\"round\": N, \"replies\": [...]})");
    std::vector<ReplyRound> rounds;
    std::size_t marked = 0;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string field = "replies[" + std::to_string(i) + "]";
        const Json::Value& v = list[i];
        if (!v.isObject()) refuse(field, "{\"round\": N, \"replies\": [...]}");
        known_keys(v, {"round", "replies", "comment"}, field);
        // Round numbers are never compared with each other, so they need not rise or be distinct.
        if (!v["round"].isIntegral() || v["round"].asInt64() < 1)
            refuse(field + ".round", "the recording's round, a whole number from 1");
        const Json::Value& replies = v["replies"];
        if (!replies.isArray() || replies.empty() || replies.size() > kMostReplies)
            refuse(field + ".replies",
                   "a list of 1.." + std::to_string(kMostReplies) + " replies, as the host asked");
        ReplyRound round{static_cast<long>(v["round"].asInt64()), {}};
        for (Json::ArrayIndex j = 0; j < replies.size(); ++j) {
            round.replies.push_back(
                reply_of(replies[j], field + ".replies[" + std::to_string(j) + "]"));
            marked += round.replies.back().fault.empty() ? 0U : 1U;
        }
        rounds.push_back(std::move(round));
    }
    if (marked != 1)
        refuse("replies", marked == 0 ? "no reply marked with a \"fault\" (" + mark_words() + ")"
                                      : std::to_string(marked) +
                                            " replies marked with a \"fault\": "
                                            "mark one");
    return rounds;
}

// Finds the first marked reply in round order, then reply order; rounds from replies_of hold just
// one. A vector with none throws std::logic_error.
std::pair<std::size_t, std::size_t> marked_reply(const std::vector<ReplyRound>& rounds)
{
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        for (std::size_t j = 0; j < rounds[i].replies.size(); ++j) {
            if (!rounds[i].replies[j].fault.empty()) return {i, j};
        }
    }
    throw std::logic_error("replies: none marked");
}

// The text starts at "[" with no indent, for the caller to place after the member's name; each
// later line takes indent. Noise, late and fault appear only when set.
std::string replies_text(const std::vector<ReplyRound>& rounds, const std::string& indent)
{
    std::string out = "[\n";
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        out += indent + "  {\"round\": " + std::to_string(rounds[i].round) + ", \"replies\": [\n";
        const std::vector<RecordedReply>& replies = rounds[i].replies;
        for (std::size_t j = 0; j < replies.size(); ++j) {
            const RecordedReply& r = replies[j];
            out += indent + "    {\"request\": \"" + protocol::hex(r.cid2) + "\"";
            if (!r.noise.empty()) out += ", \"noise\": \"" + protocol::hex_of(r.noise) + "\"";
            out += ", \"reply\": ";
            if (r.frame) {
                io::append_quoted(out, *r.frame);
            } else {
                out += "null";
            }
            if (r.late) out += ", \"late\": true";
            if (!r.fault.empty()) out += ", \"fault\": \"" + r.fault + "\"";
            out += std::string("}") + (j + 1 < replies.size() ? "," : "") + "\n";
        }
        out += indent + "  ]}" + (i + 1 < rounds.size() ? "," : "") + "\n";
    }
    return out + indent + "]";
}

}  // namespace conform
