// The arithmetic of a learning run: a host's figures from the times the
// line showed (each the host's own wait with its reaction on top), the
// bounds the line puts each in, the value chosen within them, and the
// spread written beside it. No line here: learn.cpp gathers the samples.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "host_profile.h"

namespace conform::learn {

// What a host is taken to add, at least, to a wait of its own before the
// line shows it (its reaction to a reply or a time-out, a process's
// scheduling): the shortest sample lies at most this above the host's own
// figure, or the samples' spread when that is wider, up to twice this.
inline constexpr double kReactionMs = 25;

// One figure learnt: its samples as the line showed them (milliseconds),
// where the line puts the figure, and the value chosen there.
struct Figure {
    std::vector<double> seen;
    double lo = 0;
    double hi = 0;
    long long value = 0;
    int probes = 0;  // besides the samples: probes that only bound it (late replies)
};

// The roundest whole number in [lo, hi] (lo taken as 0 when below): the
// largest multiple of the coarsest of 100000, 50000, 10000, ..., 5, 1 that
// has one there. Hosts are set in round figures; the line blurs them by a
// few milliseconds. An empty range gives its middle.
long long roundest(double lo, double hi);

// A wait the host adds (a request gap, a round gap): at most the shortest
// sample, at least that less the reaction allowance.
Figure wait_figure(std::vector<double> seen);
// A period (one round's start to the next): the line shows it with two
// starts' jitter, either way; within the reaction allowance of the
// samples' median (one start read late lengthens one period and shortens
// the next).
Figure period_figure(std::vector<double> seen);
// The reply time-out: at most `upper` (the waits after lost replies, the
// late replies given up, each with the lag its request may have been read
// late by); at least the longest time after its request at which a late
// reply was taken (`taken`), and the shortest wait after a lost reply
// (`seen`, the host's next request less what it adds after its time-out)
// less the reaction allowance.
Figure timeout_figure(std::vector<double> seen, double taken, double upper);

// Whether the host paces its rounds by a period: a round stretched on
// purpose moved the next round's start (a gap's host) or kept it (a
// period's). `gap` and `period`: the clean rounds'; `slow_gap` and
// `slow_period`: the stretched round's.
bool paced_by_period(const Figure& gap, const Figure& period, double slow_gap, double slow_period);

// The hypothesis whose expected time is nearest the one measured (an index
// into `expected`; the first of equals).
std::size_t nearest(double measured, const std::vector<double>& expected);

// A choice seen on the line, each time it was: the word seen most (of
// equal counts, the first in alphabetical order), "" when none was.
struct Choice {
    std::map<std::string, int> seen;
    void add(const std::string& word) { ++seen[word]; }
    std::string word() const;
    int samples() const;
};

// A figure's entry in the profile's "spread": {"samples": N, "min": LO,
// "max": HI, "seen": [MIN, MAX]} (whole milliseconds: where the figure
// lies, and the samples' own range; N counts the probes too); a count's or
// a choice's: {"samples": N, "seen": {"WORD": N, ...}}.
Json::Value spread_entry(const Figure& f);
Json::Value spread_entry(const Choice& c);
// The entry for a person: "within 1976 .. 2001 ms; 4 samples, seen 2001 ..
// 2002 ms", "2 samples: new_round x2".
std::string spread_text(const Json::Value& entry);

// A JSON value on one line, an object's members in a profile's order.
std::string json_line(const Json::Value& v);
// What a learning run found: each figure with its samples, whether the
// rounds are paced by a period, the units in the order asked, notes.
struct Found {
    Figure timeout;
    Figure round_gap;
    Figure period;
    Figure request_gap;
    bool by_period = false;
    Choice retries;
    Choice after_lost;
    Choice after_refused;
    Choice units;  // each unit's requests
    std::vector<std::string> unit_order;
    std::vector<std::string> notes;
};

// The learnt profile: the figures found (the gap 0 when paced by a period,
// the period 0 when by a gap), `echo` and the margins as `base` says (the
// line does not tell them), each figure's spread, and `facts` with the
// pacing and the notes as its "learnt".
Json::Value learnt_json(const Found& found, const io::HostProfile& base, Json::Value facts);
// For a person: a line a figure of the learnt profile, its value and its
// spread; a line a note.
std::vector<std::string> learnt_lines(const Json::Value& learnt);

// A profile's JSON text as a person reads it: its members in the order of
// the built-in profile, a line each, "spread" and "learnt" a line a member.
std::string profile_text(const Json::Value& profile);

}  // namespace conform::learn
