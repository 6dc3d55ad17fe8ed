/*
 * Serves the emulated UPS units on the host's line and turns an armed stimulus into what one of
 * them answers. serve_until drives UpsEnd::serve_one, which calls answer for each request heard
 * and delivered once the reply is written. answer fills current_, and delivered completes it,
 * judges the reply and appends it to the log. arm sets the stimulus state that answer, stimulated
 * and replayed consume and disarm, reset clears it, and first_/last_ index the log's faulted
 * exchanges.
 */
#include "served.h"

#include <ctime>
#include <stdexcept>

#include "frame.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

using vocabulary::kFirstCid2;

// The reply as the host's frame layer meets it: its first frame other than
// the request given back; refused when it does not decode for the unit
// asked, or returns an error.
void judge_reply(Exchange& e, std::uint8_t ver, std::uint8_t adr)
{
    // Frames are taken from the bytes actually sent, in order. A frame equal to the request is the
    // echo and is skipped, so an echoed request is judged by the reply after it. Only the first
    // other frame counts. When there is none, framed and refusable keep their defaults.
    protocol::FrameFinder finder;
    for (const char c : e.sent) {
        if (!finder.put(c)) continue;
        const std::string frame = finder.frame();
        finder.clear();
        if (frame == e.request) continue;
        e.framed = true;
        protocol::Decoded d;
        const auto refusal = protocol::decode_frame(frame.data(), frame.size(), ver, adr, d);
        // Byte 3 of the decoded frame is the return code; anything but normal makes the reply
        // refusable.
        e.refusable = refusal != protocol::Refusal::None || d.bytes[3] != protocol::rtn::kNormal;
        return;
    }
}

}  // namespace

Served::Served(int fd, const std::string& name, const emulator::Pace& pace, std::uint8_t adr,
               std::uint8_t ver, const emulator::UpsState& healthy, std::function<bool()> stopped)
    : Served(fd, name, pace, std::vector<std::uint8_t>{adr}, ver, healthy, std::move(stopped))
{
}

Served::Served(int fd, const std::string& name, const emulator::Pace& pace,
               const std::vector<std::uint8_t>& units, std::uint8_t ver,
               const emulator::UpsState& healthy, std::function<bool()> stopped)
    : end_(fd, name, pace, stopped), healthy_(healthy), ver_(ver), stopped_(std::move(stopped))
{
    if (units.empty()) throw std::invalid_argument("units: none to serve");
    for (const std::uint8_t adr : units) {
        // unit_at sees only the units pushed so far, so this catches a repeated address: {1, 2, 1}
        // throws at the third.
        if (unit_at(adr) != nullptr)
            throw std::invalid_argument("units: a second unit at " + protocol::hex(adr));
        units_.push_back(std::make_unique<emulator::LineUps>(healthy, ver, adr));
    }
}

std::vector<std::uint8_t> Served::units() const
{
    std::vector<std::uint8_t> all;
    for (const auto& u : units_) all.push_back(u->adr());
    return all;
}

emulator::LineUps* Served::unit_at(std::uint8_t adr)
{
    for (const auto& u : units_) {
        if (u->adr() == adr) return u.get();
    }
    return nullptr;
}

double Served::since(io::Clock::time_point t) const
{
    // Times are seconds since this object was built.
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
        // done is asked before the clock, so a condition already true returns true without
        // serving. Each slice is at most 0.2 s, so done and stopped are asked again at least that
        // often: 0.5 s left serves 0.2, 0.2, 0.1.
        if (done && done()) return true;
        const double left = until - now();
        if (left <= 0 || stopped_()) return false;
        const auto wait = std::chrono::duration<double>(std::min(left, 0.2));
        end_.serve_one(answer, std::chrono::duration_cast<io::Clock::duration>(wait), delivered);
    }
}

void Served::reset()
{
    // The log is kept, so indices already handed out stay valid.
    for (const auto& u : units_) {
        u->restart(healthy_, nullptr);
        u->begin_round({});
    }
    armed_.reset();
    armed_unit_ = nullptr;
    silent_until_ = 0;
    state_rounds_ = -1;
    replay_round_.reset();
    replay_used_.clear();
    first_.reset();
    last_ = 0;
    over_ = false;
    cleared_at_ = 0;
}

void Served::arm(const Stimulus& s, double silent_until)
{
    arm(s, silent_until, adr());
}

void Served::arm(const Stimulus& s, double silent_until, std::uint8_t adr)
{
    // An unserved address throws before anything changes. arm clears no earlier marks, which is
    // why the runner resets first.
    armed_unit_ = unit_at(adr);
    if (armed_unit_ == nullptr)
        throw std::invalid_argument("the stimulus's unit " + protocol::hex(adr) + " is not served");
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
    // The unit its address names; when none does, the first says why not.
    emulator::LineUps* unit = head ? unit_at(head->adr) : nullptr;
    // Return codes are excluded, so only requests count as addressed to a unit.
    const bool to_it = unit != nullptr && !protocol::is_return_code(head->cid2);
    if (head) {
        current_.adr = head->adr;
        current_.cid2 = head->cid2;
    }
    protocol::Decoded d;
    // ours needs a clean decode for the unit's address, and polled also needs the vocabulary's
    // CID1 and a known CID2.
    current_.ours = to_it && protocol::decode_frame(request.frame.data(), request.frame.size(),
                                                    ver_, head->adr, d) == protocol::Refusal::None;
    current_.polled = current_.ours && head->cid1 == vocabulary::kCid1 &&
                      vocabulary::find_request(head->cid2) != nullptr;
    const bool stimulated_unit = to_it && unit == armed_unit_;
    // Silence takes every request to the armed unit, polled or not, until silent_until_; the
    // default 0 never silences anything.
    if (stimulated_unit && now() < silent_until_) {
        emulator::Answer a;
        a.note = "silent";
        current_.fault = "silent";
        return a;
    }
    if (current_.polled && armed_ && stimulated_unit) return stimulated(request, head->cid2);
    // A request whose address names no unit is answered by the first unit.
    return (unit != nullptr ? unit : units_.front().get())->answer(request.frame);
}

emulator::Answer Served::stimulated(const io::Received& request, std::uint8_t cid2)
{
    using Kind = Stimulus::Kind;
    const Stimulus& s = *armed_;
    emulator::LineUps& ups = *armed_unit_;
    if (s.kind == Kind::State) {
        // Raised from the next round, for its rounds; the round that clears
        // it is a plain one.
        if (cid2 == kFirstCid2 && state_rounds_ < 0) {
            ups.set(s.raise);
            state_rounds_ = s.rounds;
        } else if (cid2 == kFirstCid2 && state_rounds_ > 0 && --state_rounds_ == 0) {
            ups.set(s.clear);
            over_ = true;
            current_.note = "cleared";
            armed_.reset();
        }
        emulator::Answer a = ups.answer(request.frame);
        if (state_rounds_ > 0) current_.fault = "state";
        return a;
    }
    if (s.kind == Kind::Replies) return replayed(request, cid2);
    // Any other request passes through with the stimulus still armed, waiting for its CID2.
    if (cid2 != s.cid2 || (s.kind != Kind::Fault && s.kind != Kind::Short && s.kind != Kind::Echo))
        return ups.answer(request.frame);
    emulator::Answer a;
    if (s.kind == Kind::Fault) {
        ups.once(cid2, s.fault);
        a = ups.answer(request.frame);
    } else if (s.kind == Kind::Short) {
        // The cut script lasts for this answer only; the empty script is restored at once.
        emulator::RoundScript cut;
        cut.short_reply[cid2] = s.short_hex;
        ups.begin_round(cut);
        a = ups.answer(request.frame);
        ups.begin_round({});
    } else {
        a = ups.answer(request.frame);
        a.now = request.frame + a.now;  // the host's request given back first
        a.fault = "echo";
    }
    // One faulted reply ends a fault, short or echo stimulus.
    current_.fault = a.fault.empty() ? s.text : a.fault;
    armed_.reset();
    over_ = true;
    return a;
}

emulator::Answer Served::replayed(const io::Received& request, std::uint8_t cid2)
{
    const std::vector<ReplyRound>& rounds = armed_->replies;
    if (cid2 == kFirstCid2) {
        // Each first request of a round advances the index, starting at 0; running past the last
        // round disarms.
        replay_round_ = replay_round_ ? *replay_round_ + 1 : 0;
        if (*replay_round_ >= rounds.size()) {
            armed_.reset();  // every recorded round played
        } else {
            replay_used_.assign(rounds[*replay_round_].replies.size(), false);
        }
    }
    // Requests before the first round starts, or after all rounds are played, are answered
    // plainly.
    if (!armed_ || !replay_round_) return armed_unit_->answer(request.frame);
    const std::vector<RecordedReply>& replies = rounds[*replay_round_].replies;
    for (std::size_t j = 0; j < replies.size(); ++j) {
        const RecordedReply& r = replies[j];
        if (replay_used_[j] || r.cid2 != cid2) continue;
        replay_used_[j] = true;
        emulator::Answer a;
        (r.late ? a.late : a.now) = r.noise + r.frame.value_or("");
        a.note = "as recorded";
        // over_ is set, but the stimulus stays armed, so the remaining rounds still play.
        if (!r.fault.empty()) {
            current_.fault = armed_->text;
            over_ = true;
        }
        return a;
    }
    return armed_unit_->answer(request.frame);
}

void Served::delivered(const io::Received&, const emulator::Answer& a, const emulator::Delivery& d)
{
    Exchange& e = current_;
    e.began = since(d.began);
    e.heard = since(d.heard);
    // A reply counts as late only when nothing went on time.
    e.late = a.now.empty() && !a.late.empty();
    // Only the bytes actually written are kept.
    e.sent = (e.late ? a.late : a.now).substr(0, d.written);
    if (d.written > 0) {
        e.first = since(d.first);
        e.last = since(d.last);
    }
    e.whole = d.whole;
    // A note already set, such as "cleared", wins over the answer's.
    if (e.note.empty()) e.note = a.note;
    // A request not taken as ours is judged against the first unit's address.
    judge_reply(e, ver_, e.ours ? e.adr : adr());
    if (e.note == "cleared") cleared_at_ = e.began;
    log_.push_back(e);
    // first_ and last_ are the log indices of the first and last faulted exchanges since the last
    // reset.
    if (!e.fault.empty()) {
        if (!first_) first_ = log_.size() - 1;
        last_ = log_.size() - 1;
    }
}

}  // namespace conform
