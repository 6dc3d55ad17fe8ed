/*
 * Runs one catalogue case against the host through Served and records its result. run resets the
 * line and refuses a case the profile cannot carry; it then waits for the precondition's clean
 * rounds, arms the stimulus, waits to see it fall, serves on until the host recovers or the window
 * closes, and judges each check on the Observed window. Every wait is Served::serve_until with a
 * deadline built from the profile's cycle and lost-reply times, and a failed wait leaves the case
 * Inconclusive. write_capture is called after run, on the same CaseResult, to store its exchanges.
 */
#include "runner.h"

#include <algorithm>
#include <cmath>

#include "common.h"
#include "digest.h"
#include "output_file.h"
#include "text.h"

namespace conform {

namespace {

// Counts the exchanges from `from` on that a served unit took as its own; zero lets the
// precondition say the host asked nothing at all.
std::size_t requests_in(const std::vector<Exchange>& log, std::size_t from)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < log.size(); ++i) {
        if (log[i].ours) ++n;
    }
    return n;
}

// The first exchange of the last `k` clean rounds in a row of `unit` from
// `from` on (a round in progress after them aside), or `from`.
std::size_t clean_run_start(const std::vector<Exchange>& log, std::size_t from, std::size_t k,
                            UnitFilter unit)
{
    // `run` counts clean rounds in a row and drops to 0 on one that is not clean, and each time it
    // reaches k, start moves to the first of those last k. Example k=2 with rounds clean, clean,
    // unclean, clean, clean, clean: start ends on the fifth round's first exchange. Callers pass k
    // of 1 or more, since precondition returns before this for 0.
    const std::vector<Round> rounds = rounds_in(log, from, log.size(), unit);
    std::size_t start = from;
    std::size_t run = 0;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        run = rounds[i].clean(log) ? run + 1 : 0;
        if (run >= k) start = rounds[i + 1 - k].at.front();
    }
    return start;
}

void not_played(CaseResult& r, const std::string& why)
{
    r.verdict = Verdict::Inconclusive;
    r.reason = why + ": the stimulus was not played";
}

}  // namespace

double Runner::cycle() const
{
    return cycle_ms(*setup_.profile, setup_.baud) / 1000.0;
}

double Runner::lost() const
{
    return lost_ms(*setup_.profile) / 1000.0;
}

std::string Runner::not_applicable(const Case& c, std::uint8_t unit) const
{
    const Profile& p = *setup_.profile;
    // The checks run in this order and the first that fails gives the reason.
    if (c.needs == "echo" && !p.echo) return "the profile's line gives nothing back (echo: false)";
    if (c.needs == "bus" && p.units.size() < 2)
        return "the profile names one unit (" + unit_list(p.units) + "): no bus";
    if (std::find(p.units.begin(), p.units.end(), unit) == p.units.end())
        return "the profile names no unit " + protocol::hex(unit) + " (units " +
               unit_list(p.units) + ")";
    // A profile that fits the case is still refused when the line was built with other units,
    // since the precondition and the stimulus go by the profile's units.
    if (line_.units() != p.units)
        return "the line serves units " + unit_list(line_.units()) + ", the profile names " +
               unit_list(p.units);
    return "";
}

CaseResult Runner::run(const Case& c)
{
    CaseResult r;
    r.c = &c;
    r.stimulus = c.stimulus.text;
    r.started = line_.now();
    r.from = r.capture_from = line_.log().size();
    // A case naming no unit falls on the profile's first unit.
    r.unit = c.unit.value_or(setup_.profile->units.front());
    r.bus = setup_.profile->units.size() > 1;
    // Reset before, so a previous case's stimulus or raised state cannot leak in. The reset after
    // returns the host to health for the next case, and reset serves nothing, so `to` is the log's
    // size as judged.
    line_.reset();
    Observed o(line_.log(), *setup_.profile);
    o.from = r.from;
    o.baud = setup_.baud;
    o.window_cycles = c.window_cycles;
    o.unit = r.unit;
    // When precondition or stimulus fails, it has already set an Inconclusive reason, so observe
    // and judge are skipped.
    if (const std::string why = not_applicable(c, r.unit); !why.empty()) {
        r.verdict = Verdict::Skipped;
        r.reason = why;
    } else if (precondition(c, r) && stimulus(c, r, o)) {
        observe(c, o);
        o.to = line_.log().size();
        o.ended = line_.now();
        judge(c, r, o);
    }
    line_.reset();
    r.to = line_.log().size();
    r.ended = line_.now();
    return r;
}

bool Runner::precondition(const Case& c, CaseResult& r)
{
    const auto k = static_cast<std::size_t>(c.clean_before);
    if (k == 0) return true;
    // Example: k=3, a cycle of 2 s and a lost reply of 1.5 s give 5 × 2 + 1.5 = 11.5 s.
    const double wait = static_cast<double>(k + 2) * cycle() + lost();
    said("waiting for " + std::to_string(k) + " clean round(s) in a row, up to " +
         seconds_text(wait));
    // Every unit's: a case begins from a healthy line.
    const std::vector<std::uint8_t>& units = setup_.profile->units;
    std::vector<std::uint8_t> short_of;
    // short_of is rebuilt on every call, so after a timeout it names only the units still short.
    const auto seen = [&] {
        short_of.clear();
        for (const std::uint8_t u : units) {
            if (clean_run(line_.log(), r.from, line_.log().size(), u) < k) short_of.push_back(u);
        }
        return short_of.empty();
    };
    if (line_.serve_until(line_.now() + wait, seen)) {
        // On a bus only the stimulated unit's rounds are searched, so the capture begins where
        // that unit's clean run began.
        r.capture_from =
            clean_run_start(line_.log(), r.from, k, r.bus ? UnitFilter(r.unit) : std::nullopt);
        return true;
    }
    // Asked once more, because the last check came before the last slice of serving.
    seen();
    const std::size_t asked = requests_in(line_.log(), r.from);
    const std::string of = units.size() > 1 ? " of unit(s) " + unit_list(short_of) : "";
    not_played(r, asked == 0 ? "the host asked nothing in " + seconds_text(wait)
                             : "the host gave no " + std::to_string(k) + " clean round(s)" + of +
                                   " in a row in " + seconds_text(wait) + " (" +
                                   std::to_string(asked) + " requests)");
    return false;
}

bool Runner::stimulus(const Case& c, CaseResult& r, Observed& o)
{
    using Kind = Stimulus::Kind;
    const Stimulus& s = c.stimulus;
    // With no stimulus, all three are now, and the observed window opens at once.
    o.stimulus_at = o.stimulus_end = o.recover_from = line_.now();
    if (s.kind == Kind::None) return true;
    if (s.kind == Kind::Silent) {
        // Example: silent_s 30 with 4 cycles of 2 s gives max(30, 8) = 30 s.
        const double span = std::max<double>(s.silent_s, s.silent_cycles * cycle());
        line_.arm(s, o.stimulus_at + span, r.unit);
        said("silent for " + seconds_text(span));
        line_.serve_until(o.stimulus_at + span);
        o.stimulus_end = o.recover_from = o.stimulus_at + span;
        // first() stays empty when the host sent the unit nothing during the silence; observe then
        // starts from o.from.
        o.stimulus = line_.first();
        o.stimulus_last = line_.last();
        r.stimulus = "silent " + seconds_text(span);
        return true;
    }
    // A bare `late` goes the profile's time-out and its late margin after
    // the request: the profile judged by, learnt or declared.
    Stimulus armed = s;
    if (armed.fault && armed.fault->late && armed.fault->late_ms == 0)
        armed.fault->late_ms = setup_.profile->reply_timeout_ms + setup_.profile->late_ms;
    line_.arm(armed, 0, r.unit);
    said("armed: " + s.text);
    // Replies as recorded come to their fault after the rounds before it,
    // each of which may hold a lost reply of its own.
    const double before =
        s.kind == Kind::Replies ? static_cast<double>(marked_reply(s.replies).first) : 0;
    // Example: before=2, a cycle of 2 s and a lost reply of 1 s give 4 × 2 + 3 × 1 = 11 s. With
    // before=0 it is two cycles and one lost reply.
    const double wait = (2 + before) * cycle() + (1 + before) * lost();
    if (!line_.serve_until(line_.now() + wait, [this] { return line_.first().has_value(); })) {
        const std::string of = r.bus ? " of unit " + protocol::hex(r.unit) : "";
        not_played(r, s.kind == Kind::State
                          ? "the host began no round" + of + " in " + seconds_text(wait)
                          : "the host never asked for 2A" + protocol::hex(s.cid2) + of + " in " +
                                seconds_text(wait));
        return false;
    }
    const std::size_t i = *line_.first();
    o.stimulus = i;
    o.stimulus_at = o.recover_from = line_.log()[i].began;
    if (s.kind == Kind::State) {
        // Example: a state held 2 rounds with a cycle of 2 s and a lost reply of 1 s waits up to 4
        // × 2 + 1 = 9 s for it to clear.
        const double span = (s.rounds + 2) * cycle() + lost();
        if (!line_.serve_until(line_.now() + span, [this] { return line_.over(); })) {
            r.verdict = Verdict::Inconclusive;
            r.reason = "the state raised was never cleared: the host began no round in " +
                       seconds_text(span);
            return false;
        }
        o.recover_from = line_.cleared_at();
    }
    o.stimulus_last = line_.last();
    // The stimulus ends when its last faulted exchange is done, or at the clearing for a state,
    // whichever is later.
    o.stimulus_end = std::max(line_.log()[o.stimulus_last].done(), o.recover_from);
    return true;
}

void Runner::observe(const Case& c, Observed& o)
{
    const auto k = static_cast<std::size_t>(c.clean_after);
    said("watching for " + std::to_string(k) + " clean round(s) after the stimulus");
    // The deadline allows the recovery window and then k more cycles for the clean rounds
    // themselves.
    const double until = o.recover_from + recovery_window_s(o) + static_cast<double>(k) * cycle();
    const std::size_t after = o.stimulus ? o.stimulus_last + 1 : o.from;
    const auto recovered = [&] {
        const auto& log = line_.log();
        std::size_t from = after;
        while (from < log.size() && log[from].began < o.stimulus_end) ++from;
        std::size_t first = 0;
        std::size_t last = 0;
        return find_clean_run(log, from, log.size(), k, first, last, o.unit);
    };
    // The result is not needed: the checks measure recovery from the log themselves.
    line_.serve_until(until, recovered);
}

void Runner::judge(const Case& c, CaseResult& r, const Observed& o)
{
    for (const CheckRow& row : c.checks) {
        const CheckKind* kind = find_check_kind(row.kind);
        Finding f = kind->judge(o, row.row);
        r.verdict = worst(r.verdict, f.verdict);
        // A NaN measurement leaves recover_s unset.
        if (f.check == "recovers" && !std::isnan(f.measured)) r.recover_s = f.measured;
        r.findings.push_back(std::move(f));
    }
    // The reason is the first of the findings that made the verdict.
    for (const Finding& f : r.findings) {
        // Pass never takes a reason, and the first finding matching the worst verdict supplies it.
        if (f.verdict == r.verdict && r.verdict != Verdict::Pass) {
            r.reason = f.check + ": " + f.reason;
            break;
        }
    }
}

bool Runner::write_capture(CaseResult& r)
{
    // With no captures folder, or no case, nothing is written and it counts as success.
    if (setup_.captures.empty() || r.c == nullptr) return true;
    const std::string path = setup_.captures + "/" + r.c->id + ".jsonl";
    try {
        // On a bus, the unit's own exchanges: a device's recording.
        const std::string text =
            capture_text(line_.log(), std::max(r.from, r.capture_from), r.to, setup_.head, r.rounds,
                         r.bus ? UnitFilter(r.unit) : std::nullopt);
        io::OutputFile out(path, io::OutputFile::Kind::Whole);
        out.replace(text);
        r.capture = path;
        r.capture_digest = io::sha256_hex(text);
        return true;
    } catch (const std::exception& e) {
        const std::string why = std::string("the capture could not be written: ") + e.what();
        r.verdict = worst(r.verdict, Verdict::Error);
        r.reason += (r.reason.empty() ? "" : "; ") + why;
        return false;
    }
}

}  // namespace conform
