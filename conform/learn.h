// A host's profile learnt from the line alone (vx40-conform --learn): the
// unit served healthy for a few clean rounds (request gap, round gap or
// period, the units asked), one round stretched by a slow reply (gap or
// period), replies lost (the time-out, the retries, what follows), late
// replies at delays bracketing the time-out, and a reply refused (what
// follows that). Each figure is written with its spread (learn_figures.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "profile.h"
#include "served.h"

namespace conform {

struct LearnSetup {
    // What the line cannot tell, taken from here: the unit served (its first
    // unit), whether the host's line echoes, the margins.
    const Profile* base = nullptr;
    double patience_s = 60;  // how long the host is awaited for any one thing
    std::string line;        // for the profile's "learnt": the line, its baud
    unsigned baud = 4800;
    bool line_rate = false;
    // Told each phase as it ends: "clean rounds, 9.312 s".
    std::function<void(const std::string&)> said;
};

struct Learnt {
    bool complete = false;
    std::string why;  // what could not be learnt, when not complete
    Profile profile;  // the figures; its json is the profile file's text
    // For a person: a line a figure, its value and its spread.
    std::vector<std::string> lines;
    double seconds = 0;
};

// The learning run on the line; the line's log keeps its exchanges.
// io::LineLost when the line is gone.
Learnt learn_profile(Served& line, const LearnSetup& setup);

}  // namespace conform
