// The line as the conformance run saw it: each request the host sent, when
// its characters came, and what went out for it. The checks judge these,
// the captures are made of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace conform {

struct Exchange {
    double began = 0;       // the request's first character, seconds since the run began
    double heard = 0;       // ... its last
    std::time_t clock = 0;  // the local time then
    std::string noise;      // characters before it
    std::string request;
    std::uint8_t adr = 0;
    std::uint8_t cid2 = 0;
    bool ours = false;       // a well-formed request to the unit served
    bool polled = false;     // ... one of the round's four
    std::string sent;        // the reply's characters that went out
    double first = 0;        // when its first went out
    double last = 0;         // ... and its last
    bool whole = true;       // all of it went out
    bool framed = false;     // a whole frame went out, other than the request given back
    bool late = false;       // sent after the host's time-out, on purpose
    bool refusable = false;  // a frame a host refuses (checksums, address, an error return)
    std::string fault;       // what the stimulus made of it ("" for a plain reply)
    std::string note;        // why the answer is not a plain reply, from the emulated UPS

    // The host got a plain reply from the unit: a clean exchange of a round.
    bool clean() const
    {
        return ours && polled && fault.empty() && whole && framed && !late && !refusable;
    }
    // Nothing went out for it: to the host, a lost reply.
    bool unanswered() const { return !framed || late; }
    // When the exchange was over for the unit: its reply's end, or its request's.
    double done() const { return sent.empty() ? heard : last; }
    // A well-formed request to `unit` (to any unit served when none is named).
    bool of(std::optional<std::uint8_t> unit) const { return ours && (!unit || adr == *unit); }
};

// The unit a function of the log looks at on a bus: its address, or none
// for every unit served (on a line of one unit, that unit).
using UnitFilter = std::optional<std::uint8_t>;

// A round as the line shows it: a unit's polled requests from a 2A41 up
// to the next (exchanges of other units and other requests aside). On a
// bus with no unit named, each unit's part of the host's round is one.
struct Round {
    std::vector<std::size_t> at;  // the exchanges, in order
    // Its four requests in order, to one unit, each asked once and answered cleanly.
    bool clean(const std::vector<Exchange>& log) const;
    // Its four requests in order, to one unit, each asked once (whatever the replies).
    bool whole(const std::vector<Exchange>& log) const;
};

// The rounds of `unit` whose 2A41 is at or after `from`, and before `to`.
std::vector<Round> rounds_in(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                             UnitFilter unit = {});
// Clean rounds of `unit` in a row at the end of [from, to): K clean rounds seen.
std::size_t clean_run(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                      UnitFilter unit = {});
// The first clean run of `k` rounds of `unit` in [from, to): the index of
// its first round's 2A41 and of its last exchange; false when there is none.
bool find_clean_run(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                    std::size_t k, std::size_t& first, std::size_t& last, UnitFilter unit = {});
// The next polled request of `unit` after exchange `i`, or `to`.
std::size_t next_polled(const std::vector<Exchange>& log, std::size_t i, std::size_t to,
                        UnitFilter unit = {});
// The request that follows `cid2` in a round (41 after 46: a new round).
std::uint8_t next_in_round(std::uint8_t cid2);

// A line excerpt for a person: a line per request and per reply, with its
// time since the run began ("  12.345  <- 2A46 ~2101..."), exchanges
// [from, to) of the unit and others; on a `bus`, each request with its
// unit ("<- 02 2A46").
std::vector<std::string> excerpt(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                                 bool bus = false);

}  // namespace conform
