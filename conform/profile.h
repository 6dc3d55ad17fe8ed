// conform/: vx40-conform, the host graded from the line: a catalogue of
// field faults played at a host through the emulated UPS, each case judged
// by properties of the line. Built on emulator/, io/, protocol/ and
// vocabulary/; nothing below includes it.
//
// The host's profile: what the host's protocol layer is declared to do
// (how long it waits for a reply, whether it asks again, what follows a
// lost or a refused reply, how it paces requests and rounds). Every window
// a check judges is made from it and its margins, never from constants.
#pragma once

#include <cstddef>
#include <string>

#include "host_profile.h"

namespace conform {

// The profile is io's (vx40-bench reads the same): one reader.
using After = io::After;
using Profile = io::HostProfile;
using io::after_name;

// A profile file (or text) read; std::invalid_argument naming the file and
// the field: "profile FILE: reply_timeout_ms: a whole number 1..600000".
inline Profile read_profile(const std::string& path)
{
    return io::read_host_profile(path);
}
inline Profile parse_profile(const std::string& text, const std::string& source)
{
    return io::parse_host_profile(text, source);
}

// The built-in profile: vx40-bench as it runs by default (a 2 s time-out,
// no retry, the round ended at a lost or refused reply, 1 s between rounds).
Profile default_profile();

// Milliseconds the line takes for `chars` characters at `baud` (ten bits each).
double chars_ms(std::size_t chars, unsigned baud);
// Characters of one round of four requests and their replies.
std::size_t round_chars();
// One unit's part of a round at `baud`: its four exchanges and request gaps.
double part_ms(const Profile& p, unsigned baud);
// The longest a round of this host should take from one 2A41 to the next
// (on a bus, every unit's part in turn), with its replies at `baud`: the
// upper bound that paces a case's phases.
double cycle_ms(const Profile& p, unsigned baud);
// The longest the host may spend on a lost reply before it asks anything
// again in its round: its time-out, once and once per retry.
double lost_ms(const Profile& p);

// "01, 02, 03": addresses as the reports give them.
std::string unit_list(const std::vector<std::uint8_t>& units);

}  // namespace conform
