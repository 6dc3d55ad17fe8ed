#include "capture.h"

#include "frame.h"
#include "recording.h"
#include "vocabulary.h"

namespace conform {

namespace {

using vocabulary::kFirstCid2;

struct Writer {
    std::string out;
    std::string line;
    long round = 0;
    std::size_t step = 0;
    bool read_due = false;  // the round in hand has no "read" yet
    double t0 = 0;
    std::vector<std::pair<double, io::Received>> late;  // for the host's next request

    void put()
    {
        out += line + '\n';
        line.clear();
    }
    void clock(const char* event, std::time_t c)
    {
        io::clock_event(line, event, round, c);
        put();
    }
    void frame(const char* event, double t, const std::string& text, const io::Received* got)
    {
        io::frame_event(line, event, t - t0, round, step, text, got);
        put();
    }
};

// The frames of what went out, as the host's frame finder finds them; the
// request given back is none of the UPS's; characters after the last frame
// are noise alone.
std::vector<io::Received> frames_of(const Exchange& e)
{
    std::vector<io::Received> got;
    protocol::FrameFinder f;
    for (const char c : e.sent) {
        if (!f.put(c)) continue;
        if (f.frame() != e.request || !f.noise().empty())
            got.push_back({f.noise(), f.frame(), e.clock, false});
        f.clear();
    }
    if (!f.idle()) got.push_back({f.noise() + f.frame(), "", e.clock, false});
    return got;
}

// The host took a reply that came after its time-out as its answer: it went
// on in the round with the next request.
bool taken_late(const Exchange& e, const Exchange* next)
{
    return next != nullptr && next->cid2 != kFirstCid2 && next->cid2 == next_in_round(e.cid2) &&
           next->began >= e.first;
}

void reply(Writer& w, const Exchange& e, const Exchange* next, double timeout)
{
    std::vector<io::Received> got = frames_of(e);
    const bool answered = e.framed && (!e.late || taken_late(e, next));
    if (answered) {
        for (io::Received& r : got) w.frame("rx", e.last, r.frame, &r);
        return;
    }
    double at = e.began + timeout;
    if (next != nullptr && next->began < at) at = next->began;
    // What came before the time-out fell (a part of a reply) came with it.
    for (io::Received& r : got) {
        if (!e.late) w.frame("rx", e.first, r.frame, &r);
    }
    w.frame("timeout", at, "", nullptr);
    if (e.late) {
        for (io::Received& r : got) {
            r.late = true;
            w.late.emplace_back(e.first, r);
        }
    }
}

}  // namespace

std::string capture_text(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                         const CaptureHead& head, long& rounds, UnitFilter unit)
{
    std::vector<const Exchange*> ours;
    for (std::size_t i = from; i < to && i < log.size(); ++i) {
        if (log[i].of(unit) && (log[i].polled || !ours.empty())) ours.push_back(&log[i]);
    }
    while (!ours.empty() && ours.front()->cid2 != kFirstCid2) ours.erase(ours.begin());
    Writer w;
    w.t0 = ours.empty() ? 0 : ours.front()->began;
    io::session_event(w.line, head.device_id, head.settings, "",
                      ours.empty() ? std::time(nullptr) : ours.front()->clock, head.line, head.baud,
                      head.timeout_ms);
    w.put();
    const double timeout = head.timeout_ms / 1000.0;
    for (std::size_t k = 0; k < ours.size(); ++k) {
        const Exchange& e = *ours[k];
        const Exchange* next = k + 1 < ours.size() ? ours[k + 1] : nullptr;
        if (e.cid2 == kFirstCid2 && e.polled) {
            if (w.read_due) w.clock("read", e.clock);
            ++w.round;
            w.step = 0;
            w.read_due = true;
            w.clock("round", e.clock);
        }
        ++w.step;
        w.frame("tx", e.began, e.request, nullptr);
        for (auto& [t, r] : w.late) w.frame("rx", t, r.frame, &r);
        w.late.clear();
        reply(w, e, next, timeout);
    }
    // The last round is kept when the host was done with it: its last
    // request answered or timed out, or a reply it refuses.
    if (w.read_due && !ours.empty()) {
        const Exchange& e = *ours.back();
        if (e.cid2 == vocabulary::kRequests.back().cid2 || e.refusable || e.unanswered()) {
            w.clock("read", e.clock);
        }
    }
    rounds = w.round;
    return w.out;
}

}  // namespace conform
