// A case's stimulus of replies as recorded: the rounds a recording holds
// around a fault seen at a site, each request's reply as the host heard it,
// and the fault marked on one of them (what the host faced there: no reply,
// a late one, one its frame layer refuses). Read from a catalogue case
// (written by hand, or by --case-from) and written back as text a person
// edits: one line a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace conform {

struct RecordedReply {
    std::uint8_t cid2 = 0;             // the request it answers
    std::optional<std::string> frame;  // the reply as heard; none: no frame came
    std::string noise;                 // characters before it, or alone
    bool late = false;                 // it came after the host's time-out
    std::string fault;                 // the fault marked on it ("lost", "late", "refused")
};

// One round of the recording: its number there (for a person), its replies
// in the order the host asked.
struct ReplyRound {
    long round = 0;
    std::vector<RecordedReply> replies;
};

// The fault a reply may be marked with: what the reply must be for it (a
// frame or none, late or not), what the host's next request follows from
// (the `after` of the next_request check), whether the request is asked
// again (the repeats check applies), and the fault for a person.
struct FaultMark {
    const char* word;
    bool frame;
    bool late;
    const char* after;
    bool repeats;
    const char* says;
};
const std::vector<FaultMark>& fault_marks();
const FaultMark* find_fault_mark(const std::string& word);

// A fault in the replies: its field (under the stimulus) and why.
struct RepliesFault : std::invalid_argument {
    RepliesFault(std::string f, const std::string& w)
        : std::invalid_argument(f + ": " + w), field(std::move(f)), why(w)
    {
    }
    std::string field;
    std::string why;
};

// The rounds of a stimulus's "replies", exactly one reply marked with a
// fault; RepliesFault naming the field ("replies[1].replies[3].fault").
std::vector<ReplyRound> replies_of(const Json::Value& list);
// Where the marked reply is: its round's index and its own.
std::pair<std::size_t, std::size_t> marked_reply(const std::vector<ReplyRound>& rounds);
// The rounds as the text of a "replies" member's value, one line a reply,
// its lines indented by `indent`.
std::string replies_text(const std::vector<ReplyRound>& rounds, const std::string& indent);

}  // namespace conform
