#include "learn.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "common.h"
#include "learn_figures.h"
#include "line_log.h"
#include "text.h"
#include "vocabulary.h"
#include "wire_fault.h"

namespace conform {

namespace {

using learn::Figure;

using vocabulary::kFirstCid2;
// Lost, late and refused replies fall on requests within the round, where
// what follows tells a new round from the round going on.
constexpr std::uint8_t kProbed = 0x43;
constexpr std::uint8_t kLostToo = 0x44;
constexpr std::uint8_t kRefused = 0x44;
constexpr std::size_t kCleanRounds = 4;
constexpr double kSlowMs = 300;        // the slow reply's delay, at most
constexpr double kBracketMs = 40;      // the first late replies: this either side of the time-out
constexpr double kCloseMs = 50;        // the bracket is narrow enough
constexpr int kLateProbes = 6;         // late replies at most
constexpr std::size_t kMostAsks = 12;  // a lost reply's request asked at most (retries 0..10)
constexpr double kNone = std::numeric_limits<double>::infinity();

double ms(double seconds)
{
    return seconds * 1000.0;
}

std::string name_of(std::uint8_t cid2)
{
    return "2A" + protocol::hex(cid2);
}

// One wire fault on the next reply to 2A<cid2>, as a catalogue's stimulus.
Stimulus fault_on(std::uint8_t cid2, const std::string& words)
{
    Stimulus s;
    s.kind = Stimulus::Kind::Fault;
    s.cid2 = cid2;
    s.words = words;
    s.text = name_of(cid2) + " " + words;
    if (words != "drop") {
        std::string why;
        s.fault = emulator::typed_wire_fault({words}, why);
        s.late = s.fault && s.fault->late;
    }
    return s;
}

// The 2A41 that began the round of exchange `i` (its own when none did).
std::size_t round_start(const std::vector<Exchange>& log, std::size_t i)
{
    for (std::size_t j = i + 1; j-- > 0;) {
        if (log[j].ours && log[j].polled && log[j].cid2 == kFirstCid2) return j;
    }
    return i;
}

// The clean rounds' waits: request after reply, round after round (from
// the last reply's end, and from the round's start).
struct Pacing {
    std::vector<double> request;
    std::vector<double> gap;
    std::vector<double> period;
};

Pacing pacing_of(const std::vector<Exchange>& log, std::size_t from)
{
    Pacing p;
    const std::vector<Round> rounds = rounds_in(log, from, log.size());
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        if (!rounds[r].clean(log)) continue;
        const std::vector<std::size_t>& at = rounds[r].at;
        for (std::size_t k = 1; k < at.size(); ++k)
            p.request.push_back(ms(log[at[k]].began - log[at[k - 1]].last));
        if (r + 1 == rounds.size()) continue;
        const Exchange& next = log[rounds[r + 1].at.front()];
        p.gap.push_back(ms(next.began - log[at.back()].last));
        p.period.push_back(ms(next.began - log[at.front()].began));
    }
    return p;
}

// What one probe saw: the exchanges its stimulus fell on (a lost reply's
// request asked again meets it again) and the host's next polled request.
struct Seen {
    std::vector<std::size_t> at;
    std::size_t next = 0;
};

class Learner {
public:
    Learner(Served& line, const LearnSetup& setup) : line_(line), setup_(setup) {}
    Learnt run();

    // The phases (kPhases).
    bool clean();
    bool slow();
    bool lost_first();
    bool lost_again();
    bool bracket();
    bool refused();

private:
    const std::vector<Exchange>& log() const { return line_.log(); }
    bool await(const std::function<bool()>& done, const std::string& what);
    // One fault on a request (`before`: others on the requests before it in
    // its round, each armed once the one before it fell).
    using Step = std::pair<std::uint8_t, std::string>;
    std::optional<Seen> play(std::uint8_t cid2, const std::string& fault, bool again,
                             const std::vector<Step>& before = {});
    bool stretched(double by, std::optional<bool>& by_period);
    bool lost(std::uint8_t cid2);
    std::optional<double> added_after_timeout(const Exchange& f, std::size_t i) const;
    double lag_of(std::size_t i) const;
    double upper() const;
    bool late_probe(double target);
    void units();
    Learnt result(double seconds) const;

    Served& line_;
    const LearnSetup& setup_;
    std::string why_;
    std::size_t from_ = 0;
    learn::Found f_;         // what the phases found
    double reply_ms_ = 0;    // a clean reply to kProbed: its request's start to its own end
    double refused_at_ = 0;  // a clean round's kRefused: from its 2A41's start
    std::vector<double> timeout_seen_;
    double bound_ = kNone;  // the time-out is at most this: a lost reply's next request came then
    double taken_ = 0;      // late replies: the latest taken, the earliest given up
    double given_up_ = kNone;
    int late_probes_ = 0;
};

bool Learner::await(const std::function<bool()>& done, const std::string& what)
{
    if (line_.serve_until(line_.now() + setup_.patience_s, done)) return true;
    if (why_.empty()) why_ = what + " in " + seconds_text(setup_.patience_s);
    return false;
}

// The fault on the next reply to 2A<cid2>, again on each time the host asks
// it again in a row when `again`; what the host asked next.
std::optional<Seen> Learner::play(std::uint8_t cid2, const std::string& fault, bool again,
                                  const std::vector<Step>& before)
{
    for (const auto& [c, f] : before) {
        line_.reset();
        line_.arm(fault_on(c, f));
        if (!await([this] { return line_.first().has_value(); },
                   "the host never asked for " + name_of(c) + " (to meet " + f + ")"))
            return std::nullopt;
    }
    line_.reset();
    line_.arm(fault_on(cid2, fault));
    if (!await([this] { return line_.first().has_value(); },
               "the host never asked for " + name_of(cid2) + " (to meet " + fault + ")"))
        return std::nullopt;
    Seen s;
    s.at.push_back(*line_.first());
    for (;;) {
        if (again) {
            line_.reset();
            line_.arm(fault_on(cid2, fault));
        }
        const auto asked = [&] {
            return next_polled(log(), s.at.back(), log().size()) < log().size();
        };
        if (!await(asked, "no request after " + name_of(cid2) + " " + fault)) {
            line_.reset();
            return std::nullopt;
        }
        const std::size_t n = next_polled(log(), s.at.back(), log().size());
        if (!again || log()[n].cid2 != cid2 || s.at.size() >= kMostAsks) {
            line_.reset();
            s.next = n;
            return s;
        }
        s.at.push_back(n);
    }
}

// Clean rounds, each followed by the next round's start: the request gap,
// the round gap, the period. A round that went wrong (this process not
// scheduled in time, say) is passed over, not counted.
bool Learner::clean()
{
    line_.reset();
    const std::size_t from = log().size();
    if (!await([&] { return pacing_of(log(), from).gap.size() + 1 >= kCleanRounds; },
               "no " + std::to_string(kCleanRounds) + " clean rounds"))
        return false;
    Pacing p = pacing_of(log(), from);
    f_.request_gap = learn::wait_figure(std::move(p.request));
    f_.round_gap = learn::wait_figure(std::move(p.gap));
    f_.period = learn::period_figure(std::move(p.period));
    reply_ms_ = kNone;
    for (std::size_t i = from; i < log().size(); ++i) {
        const Exchange& e = log()[i];
        if (e.clean() && e.cid2 == kProbed)
            reply_ms_ = std::min(reply_ms_, ms(e.heard - e.began + e.last - e.first));
        if (e.clean() && e.cid2 == kRefused)
            refused_at_ = ms(e.began - log()[round_start(log(), i)].began);
    }
    return true;
}

// Rounds stretched by a slow first reply: the next round's 2A41 keeps its
// gap after the round's end (paced by a gap) or its period after the
// round's start (by a period). Two such rounds, a third when they differ.
bool Learner::slow()
{
    const double by = std::min(kSlowMs, static_cast<double>(f_.round_gap.value) / 2);
    if (by < 2 * learn::kReactionMs) {
        f_.notes.push_back("rounds back to back: paced by the gap");
        return true;
    }
    int votes[2] = {0, 0};  // rounds that kept the gap, and the period
    while (votes[0] < 2 && votes[1] < 2) {
        std::optional<bool> by_period;
        if (!stretched(by, by_period)) return false;
        if (!by_period) return true;  // the slow reply was not taken: by the gap
        ++votes[*by_period ? 1 : 0];
    }
    f_.by_period = votes[1] >= 2;
    return true;
}

// One round stretched: whether its next round kept the period (none when
// the slow reply was not taken).
bool Learner::stretched(double by, std::optional<bool>& by_period)
{
    const std::optional<Seen> s = play(kFirstCid2, "late=" + std::to_string(std::llround(by)), false);
    if (!s) return false;
    const std::size_t i = s->at.front();
    if (!await([&] { return rounds_in(log(), i, log().size()).size() >= 2; },
               "no round after the one stretched"))
        return false;
    const std::vector<Round> rounds = rounds_in(log(), i, log().size());
    if (!rounds[0].whole(log())) {
        f_.notes.push_back("a reply slowed " + std::to_string(std::llround(by)) +
                           " ms was not taken: paced by the gap");
        return true;
    }
    const double next = log()[rounds[1].at.front()].began;
    by_period =
        learn::paced_by_period(f_.round_gap, f_.period, ms(next - log()[rounds[0].at.back()].last),
                               ms(next - log()[i].began));
    return true;
}

// A lost reply, lost again each time its request is asked again: the
// retries, what follows, and the time-out from each wait.
bool Learner::lost(std::uint8_t cid2)
{
    const std::optional<Seen> s = play(cid2, "drop", true);
    if (!s) return false;
    if (s->at.size() >= kMostAsks) {
        why_ = name_of(cid2) + " lost: asked again " + std::to_string(s->at.size() - 1) +
               " times in a row, more than a profile's retries";
        return false;
    }
    f_.retries.add(std::to_string(s->at.size() - 1));
    const std::uint8_t after = log()[s->next].cid2;
    f_.after_lost.add(after == next_in_round(cid2) ? "next_request"
                      : after == kFirstCid2            ? "new_round"
                                                   : name_of(after));
    for (std::size_t k = 0; k < s->at.size(); ++k) {
        const Exchange& a = log()[s->at[k]];
        const Exchange& f = log()[k + 1 < s->at.size() ? s->at[k + 1] : s->next];
        const std::optional<double> adds = added_after_timeout(f, s->at[k]);
        const double waited = ms(f.began - a.began) - adds.value_or(0);
        if (adds) timeout_seen_.push_back(waited);
        // Nothing is asked before the time-out: the first ask's wait bounds
        // it, with the lag its request was read late by.
        if (k == 0) bound_ = std::min(bound_, waited + lag_of(s->at[k]));
    }
    return true;
}

// What the host adds after its time-out on exchange `i` before it asks `f`:
// a request gap, a round gap, or by a period nothing when the period was
// past; none known when `f` came at the period.
std::optional<double> Learner::added_after_timeout(const Exchange& f, std::size_t i) const
{
    if (f.cid2 != kFirstCid2) return static_cast<double>(f_.request_gap.value);
    if (!f_.by_period) return static_cast<double>(f_.round_gap.value);
    const double since_start = ms(f.began - log()[round_start(log(), i)].began);
    if (since_start > f_.period.hi + learn::kReactionMs) return 0.0;
    return std::nullopt;
}

// How late exchange `i`'s request may have been read: the wait after the
// reply before it, beyond the request gap. A request read late makes every
// time measured from it short by as much.
double Learner::lag_of(std::size_t i) const
{
    const std::size_t j = round_start(log(), i);
    if (j == i) return 0;
    std::size_t prev = i - 1;
    while (prev > j && !(log()[prev].ours && log()[prev].polled)) --prev;
    return std::max(
        ms(log()[i].began - log()[prev].done()) - static_cast<double>(f_.request_gap.value), 0.0);
}

double Learner::upper() const
{
    return std::min(bound_, given_up_);
}

// Late replies: just within and just past the time-out the lost replies
// gave, then halving between the latest taken and the earliest given up.
bool Learner::bracket()
{
    taken_ = reply_ms_;
    if (!timeout_seen_.empty()) {
        const double u = upper();
        if (!late_probe(u - kBracketMs) || !late_probe(u + kBracketMs)) return false;
    }
    while (late_probes_ < kLateProbes && upper() - taken_ > kCloseMs) {
        if (!late_probe((taken_ + upper()) / 2)) return false;
    }
    f_.timeout = learn::timeout_figure(timeout_seen_, taken_, upper());
    f_.timeout.probes = late_probes_;
    return true;
}

// A reply sent so that its last character comes `target` ms after its
// request began: taken when the round's next request follows it a request
// gap later, given up when the host went on as after a lost one.
bool Learner::late_probe(double target)
{
    const double delay = std::max(target - reply_ms_, 1.0);
    const std::optional<Seen> s =
        play(kProbed, "late=" + std::to_string(std::llround(delay)), false);
    if (!s) return false;
    ++late_probes_;
    const Exchange& e = log()[s->at.front()];
    const Exchange& f = log()[s->next];
    const double sent = ms(e.last - e.began);
    // The round's next request after it: taken, unless a host that goes on
    // in its round after a lost reply (without retries) went on at its
    // time-out: then the nearer of the two times says.
    bool taken = f.cid2 == next_in_round(kProbed) && f.began >= e.last;
    if (taken && f_.retries.word() == "0" && f_.after_lost.word() == "next_request") {
        const double q = static_cast<double>(f_.request_gap.value);
        taken = learn::nearest(ms(f.began - e.began), {sent + q, upper() + q}) == 0;
    }
    if (taken) {
        taken_ = std::max(taken_, sent);
    } else {
        given_up_ = std::min(given_up_, sent + lag_of(s->at.front()));
    }
    return true;
}

// A reply refused (its CHKSUM wrong): the round's next request a request
// gap after it, a new round a gap after it (or at its period), or the
// host waiting its time-out out as for a lost one. By a period, the round
// is stretched first (slow replies before it, taken) so that a time-out
// waited out ends past the period: else the two look alike.
bool Learner::refused()
{
    std::vector<Step> before;
    double need = f_.by_period ? static_cast<double>(f_.period.value - f_.timeout.value) -
                                     refused_at_ + kSlowMs
                               : 0;
    for (const std::uint8_t c : {kFirstCid2, kProbed}) {
        const double by = std::min(need, static_cast<double>(f_.timeout.value) / 2);
        if (by <= 0) break;
        before.emplace_back(c, "late=" + std::to_string(std::llround(by)));
        need -= by;
    }
    if (need > 0)
        f_.notes.push_back(
            "a refused reply waited out ends within the period: "
            "as_lost and new_round look alike");
    const std::optional<Seen> s = play(kRefused, "chksum", false, before);
    if (!s) return false;
    const Exchange& e = log()[s->at.front()];
    const Exchange& f = log()[s->next];
    const double t = ms(f.began - e.began);
    const double reply = ms(e.done() - e.began);
    const auto timeout = static_cast<double>(f_.timeout.value);
    const auto q = static_cast<double>(f_.request_gap.value);
    const double start = ms(log()[round_start(log(), s->at.front())].began - e.began);
    const auto new_round = [&](double free) {
        return f_.by_period ? std::max(start + static_cast<double>(f_.period.value), free)
                            : free + static_cast<double>(f_.round_gap.value);
    };
    if (f.cid2 == kRefused) {
        f_.after_refused.add("as_lost");  // asked again: a lost reply's retry
    } else if (f.cid2 == next_in_round(kRefused)) {
        f_.after_refused.add(learn::nearest(t, {reply + q, timeout + q}) == 0 ? "next_request"
                                                                              : "as_lost");
    } else if (f.cid2 == kFirstCid2) {
        f_.after_refused.add(learn::nearest(t, {new_round(reply), new_round(timeout)}) == 0
                                 ? "new_round"
                                 : "as_lost");
    } else {
        f_.after_refused.add(name_of(f.cid2));
    }
    return true;
}

// The addresses the host asked, the unit served first, the others in the
// order they came; each with the requests it was asked.
void Learner::units()
{
    f_.unit_order = {protocol::hex(setup_.base->units.front())};
    for (std::size_t i = from_; i < log().size(); ++i) {
        const auto head = protocol::frame_head(log()[i].request);
        if (!head) continue;
        const std::string adr = protocol::hex(head->adr);
        f_.units.add(adr);
        if (std::find(f_.unit_order.begin(), f_.unit_order.end(), adr) == f_.unit_order.end())
            f_.unit_order.push_back(adr);
    }
}

// The profile made and read back by the one reader; a line a figure.
Learnt Learner::result(double seconds) const
{
    Learnt l;
    l.seconds = seconds;
    Json::Value facts(Json::objectValue);
    facts["line"] = setup_.line;
    facts["baud"] = setup_.baud;
    facts["line_rate"] = setup_.line_rate;
    facts["seconds"] = std::round(seconds * 1000) / 1000;
    const Json::Value v = learn::learnt_json(f_, *setup_.base, facts);
    l.lines = learn::learnt_lines(v);
    try {
        l.profile = parse_profile(learn::profile_text(v), "learnt");
        l.complete = true;
    } catch (const std::invalid_argument& e) {
        l.why = e.what();
    }
    return l;
}

bool Learner::lost_first()
{
    return lost(kProbed);
}

bool Learner::lost_again()
{
    return lost(kLostToo);
}

// The phases in their order: each learns from what the ones before learnt.
struct Phase {
    const char* name;
    bool (Learner::*run)();
};
constexpr Phase kPhases[] = {
    {"clean rounds", &Learner::clean},   {"rounds stretched", &Learner::slow},
    {"2A43 lost", &Learner::lost_first}, {"2A44 lost", &Learner::lost_again},
    {"late replies", &Learner::bracket}, {"a reply refused", &Learner::refused},
};

Learnt Learner::run()
{
    from_ = log().size();
    const double began = line_.now();
    bool done = true;
    for (const Phase& phase : kPhases) {
        const double at = line_.now();
        done = (this->*phase.run)();
        if (setup_.said)
            setup_.said(std::string(phase.name) + (done ? "" : ": not learnt") + ", " +
                        seconds_text(line_.now() - at));
        if (!done) break;
    }
    units();
    if (!done) {
        Learnt l;
        l.why = why_;
        l.seconds = line_.now() - began;
        for (const std::string& n : f_.notes) l.lines.push_back("    (" + n + ")");
        return l;
    }
    return result(line_.now() - began);
}

}  // namespace

Learnt learn_profile(Served& line, const LearnSetup& setup)
{
    Learner learner(line, setup);
    return learner.run();
}

}  // namespace conform
