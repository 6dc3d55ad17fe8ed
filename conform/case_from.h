// A recording made into a catalogue case: a tap's recording of a fault seen
// at a site (or a case's capture, or the bench's recording), read as it
// goes, its round around the fault found (by number, by time, or the first
// with a fault), the replies of that round and the rounds either side
// written as the host heard them, and the fault marked where the host met
// it: no reply before its time-out, a reply after it, or a reply its frame
// layer refuses. The case's checks follow from the fault.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording.h"
#include "replies.h"

namespace conform {

// Where the fault is: a round's number, a time (seconds since the
// recording began) within a round, or none (the first round with a fault).
struct FaultPlace {
    std::optional<long> round;
    std::optional<double> seconds;
};
// "15" (a round) or "12.5s" (a time); none for anything else.
std::optional<FaultPlace> place_of(const std::string& text);

struct CaseFrom {
    std::string recording;  // its path
    FaultPlace at;
    int around = 1;  // rounds taken before the fault's round, and after it
    std::string id;  // "": made from the recording's name and the fault
};

// What was made: the catalogue file's text, and a line for a person.
struct MadeCase {
    std::string text;
    std::string said;
};

// The case; std::invalid_argument naming the recording, the place and the
// reason ("recording site.jsonl: round 40: out of range: ...").
MadeCase case_from(const CaseFrom& how);

// The reply to exchange `x` as the host heard it, `next` the exchange after
// it (whose late frames were owed to `x`), and the fault it was to the host
// (in `fault`; "" for none); `why` says it for a person.
RecordedReply heard_reply(const io::RecordedExchange& x, const io::RecordedExchange* next,
                          std::string& why);

}  // namespace conform
