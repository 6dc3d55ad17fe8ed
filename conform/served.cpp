#include "served.h"

#include <ctime>

#include "frame.h"
#include "vocabulary.h"

namespace conform {

namespace {

constexpr std::uint8_t kFirst = vocabulary::kRequests.front().cid2;

// The reply as the host's frame layer meets it: its first frame other than
// the request given back; refused when it does not decode for the unit
// asked, or returns an error.
void judge_reply(Exchange& e, std::uint8_t ver, std::uint8_t adr)
{
    protocol::FrameFinder finder;
    for (const char c : e.sent) {
        if (!finder.put(c)) continue;
        const std::string frame = finder.frame();
        finder.clear();
        if (frame == e.request) continue;
        e.framed = true;
        protocol::Decoded d;
        const auto refusal = protocol::decode_frame(frame.data(), frame.size(), ver, adr, d);
        e.refusable = refusal != protocol::Refusal::None || d.bytes[3] != protocol::rtn::kNormal;
        return;
    }
}

}  // namespace

Served::Served(int fd, const std::string& name, const emulator::Pace& pace, std::uint8_t adr,
               std::uint8_t ver, const emulator::UpsState& healthy, std::function<bool()> stopped)
    : end_(fd, name, pace, stopped),
      ups_(healthy, ver, adr),
      healthy_(healthy),
      adr_(adr),
      ver_(ver),
      stopped_(std::move(stopped))
{
}

double Served::since(io::Clock::time_point t) const
{
    return std::chrono::duration<double>(t - start_).count();
}

double Served::now() const
{
    return since(io::Clock::now());
}

bool Served::serve_until(double until, const std::function<bool()>& done)
{
    const auto answer = [this](const io::Received& r) { return this->answer(r); };
    const auto delivered = [this](const io::Received& r, const emulator::Answer& a,
                                  const emulator::Delivery& d) { this->delivered(r, a, d); };
    for (;;) {
        if (done && done()) return true;
        const double left = until - now();
        if (left <= 0 || stopped_()) return false;
        const auto wait = std::chrono::duration<double>(std::min(left, 0.2));
        end_.serve_one(answer, std::chrono::duration_cast<io::Clock::duration>(wait), delivered);
    }
}

void Served::reset()
{
    ups_.restart(healthy_, nullptr);
    ups_.begin_round({});
    armed_.reset();
    silent_until_ = 0;
    state_rounds_ = -1;
    first_.reset();
    last_ = 0;
    over_ = false;
    cleared_at_ = 0;
}

void Served::arm(const Stimulus& s, double silent_until)
{
    armed_ = s;
    silent_until_ = silent_until;
}

emulator::Answer Served::answer(const io::Received& request)
{
    current_ = Exchange{};
    current_.noise = request.noise;
    current_.request = request.frame;
    current_.clock = std::time(nullptr);
    const auto head = protocol::frame_head(request.frame);
    const bool to_it = head && head->adr == adr_ && !protocol::is_return_code(head->cid2);
    if (head) {
        current_.adr = head->adr;
        current_.cid2 = head->cid2;
    }
    protocol::Decoded d;
    current_.ours = to_it && protocol::decode_frame(request.frame.data(), request.frame.size(),
                                                    ver_, adr_, d) == protocol::Refusal::None;
    current_.polled = current_.ours && head->cid1 == vocabulary::kCid1 &&
                      vocabulary::find_request(head->cid2) != nullptr;
    if (to_it && now() < silent_until_) {
        emulator::Answer a;
        a.note = "silent";
        current_.fault = "silent";
        return a;
    }
    if (current_.polled && armed_) return stimulated(request, head->cid2);
    return ups_.answer(request.frame);
}

emulator::Answer Served::stimulated(const io::Received& request, std::uint8_t cid2)
{
    using Kind = Stimulus::Kind;
    const Stimulus& s = *armed_;
    if (s.kind == Kind::State) {
        // Raised from the next round, for its rounds; the round that clears
        // it is a plain one.
        if (cid2 == kFirst && state_rounds_ < 0) {
            ups_.set(s.raise);
            state_rounds_ = s.rounds;
        } else if (cid2 == kFirst && state_rounds_ > 0 && --state_rounds_ == 0) {
            ups_.set(s.clear);
            over_ = true;
            current_.note = "cleared";
            armed_.reset();
        }
        emulator::Answer a = ups_.answer(request.frame);
        if (state_rounds_ > 0) current_.fault = "state";
        return a;
    }
    if (cid2 != s.cid2 || (s.kind != Kind::Fault && s.kind != Kind::Short && s.kind != Kind::Echo))
        return ups_.answer(request.frame);
    emulator::Answer a;
    if (s.kind == Kind::Fault) {
        ups_.once(cid2, s.fault);
        a = ups_.answer(request.frame);
    } else if (s.kind == Kind::Short) {
        emulator::RoundScript cut;
        cut.short_reply[cid2] = s.short_hex;
        ups_.begin_round(cut);
        a = ups_.answer(request.frame);
        ups_.begin_round({});
    } else {
        a = ups_.answer(request.frame);
        a.now = request.frame + a.now;  // the host's request given back first
        a.fault = "echo";
    }
    current_.fault = a.fault.empty() ? s.text : a.fault;
    armed_.reset();
    over_ = true;
    return a;
}

void Served::delivered(const io::Received&, const emulator::Answer& a, const emulator::Delivery& d)
{
    Exchange& e = current_;
    e.began = since(d.began);
    e.heard = since(d.heard);
    e.late = a.now.empty() && !a.late.empty();
    e.sent = (e.late ? a.late : a.now).substr(0, d.written);
    if (d.written > 0) {
        e.first = since(d.first);
        e.last = since(d.last);
    }
    e.whole = d.whole;
    if (e.note.empty()) e.note = a.note;
    judge_reply(e, ver_, adr_);
    if (e.note == "cleared") cleared_at_ = e.began;
    log_.push_back(e);
    if (!e.fault.empty()) {
        if (!first_) first_ = log_.size() - 1;
        last_ = log_.size() - 1;
    }
}

}  // namespace conform
