// The judges of the check kinds, for the table in check_kinds.cpp: how
// the host met one reply gone wrong (judge_reply.cpp), how its rounds went
// (judge_rounds.cpp), how it polled a bus (judge_bus.cpp), and what they
// share.
#pragma once

#include <string>

#include "check_kinds.h"
#include "vocabulary.h"

namespace conform::judges {

inline constexpr std::uint8_t kFirst = vocabulary::kFirstCid2;

std::string name_of(std::uint8_t cid2);
// A request as the figures name it: "2A41", on a bus "unit 02's 2A41".
std::string request_of(const Observed& o, const Exchange& e);
std::string request_of(const Observed& o, std::uint8_t adr, std::uint8_t cid2);
// "unit 02"
std::string unit_name(std::uint8_t adr);
// The unit the checks judge: the stimulus's, else the profile's first; as
// a filter of the log (none off a bus with no unit named: every request
// to the unit served).
std::uint8_t judged_unit(const Observed& o);
UnitFilter judged(const Observed& o);
double ms(int v);
// "window 2.750 s .. 3.700 s", its low end never below 0.
std::string window_text(double lo, double hi);
// A finding of the check, resting on the case's exchanges from the stimulus.
Finding finding(const char* check, const Observed& o);
Finding& verdict(Finding& f, Verdict v, const std::string& reason);

Finding next_request(const Observed& o, const Json::Value& row);
Finding repeats(const Observed& o, const Json::Value& row);
Finding rounds_complete(const Observed& o, const Json::Value& row);
Finding recovers(const Observed& o, const Json::Value& row);
Finding polls_during(const Observed& o, const Json::Value& row);
Finding others_polled(const Observed& o, const Json::Value& row);
Finding pacing(const Observed& o, const Json::Value& row);

}  // namespace conform::judges
