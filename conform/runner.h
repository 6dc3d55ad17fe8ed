// One case run on the line: the host's clean rounds awaited (the
// precondition), the stimulus armed and seen to fall, the line observed
// until the host has recovered or the case's window has closed, then each
// check judged and the case's capture written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "baseline.h"
#include "capture.h"
#include "catalogue.h"
#include "check_kinds.h"
#include "profile.h"
#include "served.h"

namespace conform {

struct CaseResult {
    const Case* c = nullptr;
    Verdict verdict = Verdict::Pass;
    std::string reason;  // the first non-pass's reason, or what made it not apply
    std::vector<Finding> findings;
    std::size_t from = 0;  // its exchanges: [from, to)
    std::size_t to = 0;
    // Where its capture begins: the clean rounds the precondition saw (a
    // request read late after the last case, its reply too late for the
    // host, is left out), else `from`.
    std::size_t capture_from = 0;
    double started = 0;  // seconds since the run began
    double ended = 0;
    std::optional<double> recover_s;  // the time to recover, when measured
    long rounds = 0;                  // the rounds of its capture
    std::string stimulus;             // as it fell ("46 drop", "silent 30 s")
    std::string capture;              // the capture's path ("" for none)
    std::string capture_digest;
    std::optional<Mark> mark;  // against the baseline (none without one)
    std::uint8_t unit = 0;     // the unit the stimulus falls on (its address)
    bool bus = false;          // the profile names two units or more
};

struct RunSetup {
    const Profile* profile = nullptr;
    unsigned baud = 4800;
    std::string captures;  // the folder the captures go to ("" for none)
    CaptureHead head;
    // Told what the case in hand is doing, as it goes (the live page's
    // phases); none for a run without one.
    std::function<void(const std::string&)> phase;
};

class Runner {
public:
    Runner(Served& line, RunSetup setup) : line_(line), setup_(std::move(setup)) {}
    // The case run, or judged not applicable; io::LineLost when the line is
    // gone (the caller makes it an error).
    CaseResult run(const Case& c);
    // The case's capture written (its path and digest in `r`); false with
    // the reason in `r` when it could not be.
    bool write_capture(CaseResult& r);

private:
    // The seconds of one round cycle of the host, and of its lost reply.
    double cycle() const;
    double lost() const;
    // Why the case does not apply to the profile ("" when it does).
    std::string not_applicable(const Case& c, std::uint8_t unit) const;
    bool precondition(const Case& c, CaseResult& r);
    // The stimulus armed and seen to fall: where, and when it was over.
    bool stimulus(const Case& c, CaseResult& r, Observed& o);
    void observe(const Case& c, Observed& o);
    void judge(const Case& c, CaseResult& r, const Observed& o);
    void said(const std::string& what) const
    {
        if (setup_.phase) setup_.phase(what);
    }

    Served& line_;
    RunSetup setup_;
};

}  // namespace conform
