// The tap's round rule: the session as the host saw it, judged as the host
// judges it (where a round begins and ends, a timeout, a late frame, which
// unit's exchange a frame belongs to), and written to the recording.
#include "tap.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "frame.h"
#include "recording.h"
#include "text.h"
#include "vocabulary.h"

namespace ups {

namespace {

using io::Clock;

// After a timeout the UPS may still owe that reply: a frame is the answer
// once the line stays quiet this long after it, as the host judges it.
constexpr auto kSettle = std::chrono::milliseconds(200);

}  // namespace

void Tap::record(const std::string& line)
{
    if (!unit().recorded) return;
    outputs_.record(here_, line);
    // The events of a bus say each line's unit.
    if (setup_.units.size() > 1 && unit().adr && line.size() > 1) {
        outputs_.event("{\"unit\":\"" + protocol::hex(*unit().adr) + "\"," + line.substr(1));
    } else {
        outputs_.event(line);
    }
}

std::size_t Tap::stream_for(std::uint8_t adr)
{
    for (std::size_t i = 0; i + 1 < streams_.size(); ++i) {
        if (!streams_[i].adr) streams_[i].adr = adr;
        if (streams_[i].adr == adr) return i;
    }
    const std::size_t others = streams_.size() - 1;
    if (!streams_[others].adr) {
        streams_[others].adr = adr;  // said once, at the first
        std::string units;
        for (std::size_t i = 0; i < others; ++i) units += " " + protocol::hex(*streams_[i].adr);
        const std::string said = "requests for ADR " + protocol::hex(adr) +
                                 ", not a unit named (units:" + units +
                                 "): passed, not recorded; on a bus give --unit ADR for each";
        trace("-- " + said);
        std::cerr << "vx40-ups: " << said << '\n';
    }
    return others;
}

std::string Tap::round_name()
{
    const Stream& u = unit();
    std::string round = "round " + std::to_string(u.round);
    if (setup_.units.empty() && u.recorded) return round;
    return "unit " + protocol::hex(u.recorded && u.adr ? *u.adr : asked_) + " " + round;
}

void Tap::timers()
{
    if (settling_ && Clock::now() - settling_->at >= kSettle) settle(false);
    check_timeout();
}

void Tap::end_session()
{
    // A frame still settling was the answer: nothing followed it; a request
    // whose time ran out timed out. A round the host did not finish keeps no
    // "read": replayers leave it out as cut.
    if (settling_) settle(false);
    judge_expired(vocabulary::kRequests.front().cid2);
    // The host ends its round at a timeout: a session that ends after one
    // keeps that round.
    if (pending_ && pending_->timed_out) end_round();
}

void Tap::settle(bool late)
{
    const Settling s = *settling_;
    settling_.reset();
    record_rx(s.got.frame, s.got.noise, late, s.t);
    if (!late) {
        answered(s.got.frame);
        return;
    }
    // The reply owed to a request that timed out: this one's may follow, with
    // its whole time from now, as the host waits for it.
    owed_ = std::max(owed_ - 1, 0);
    if (pending_) pending_->sent = Clock::now();
}

void Tap::answered(const std::string& frame)
{
    if (!pending_) return;
    pending_->answered = true;
    owed_ = 0;
    // The host ends its round after the last request, or at a reply it
    // refuses: the frame layer's faults and an error return.
    const auto asked = protocol::frame_head(pending_->request);
    const auto head = protocol::frame_head(frame);
    protocol::Decoded decoded;
    const bool refused = !asked || !head || head->cid2 != protocol::rtn::kNormal ||
                         protocol::decode_frame(frame.data(), frame.size(), asked->ver, asked->adr,
                                                decoded) != protocol::Refusal::None;
    if (refused || pending_->cid2 == vocabulary::kRequests.back().cid2) end_round();
}

void Tap::end_round()
{
    Stream& u = unit();
    if (u.round == 0 || u.read_written) return;
    std::string line;
    io::clock_event(line, "read", u.round, last_clock_);
    record(line);
    u.read_written = true;
}

void Tap::check_timeout()
{
    if (!pending_ || pending_->answered || pending_->timed_out || settling_) return;
    if (pending_->expired || limbo_) return;
    if (Clock::now() < pending_->sent + std::chrono::milliseconds(setup_.timeout_ms)) return;
    // The host's timer falls about now; a frame that comes in this time may
    // have beaten it or not: the host's next request tells.
    pending_->expired = true;
    trace("-- no reply within " + std::to_string(setup_.timeout_ms) + " ms");
}

void Tap::judge_expired(std::uint8_t next_cid2)
{
    if (!limbo_) {
        if (pending_ && pending_->expired && !pending_->timed_out) {
            time_out("-- timed out (no reply before the host's next request)");
        }
        return;
    }
    const Settling frame = *limbo_;
    limbo_.reset();
    // The host went on within the round: the frame was in time, its answer.
    // A new round after a request other than the last: it had timed out.
    const bool last = pending_->cid2 == vocabulary::kRequests.back().cid2;
    if (next_cid2 != vocabulary::kRequests.front().cid2 && !last) {
        record_rx(frame.got.frame, frame.got.noise, false, frame.t);
        answered(frame.got.frame);
        return;
    }
    time_out("-- timed out; the frame after it was late");
    record_rx(frame.got.frame, frame.got.noise, true, frame.t);
    owed_ = std::max(owed_ - 1, 0);
}

void Tap::time_out(const std::string& why)
{
    pending_->timed_out = true;
    std::string line;
    io::frame_event(line, "timeout", now_t(), unit().round, unit().step, "", nullptr);
    record(line);
    trace(why);
    show(round_name() + "  2A" + protocol::hex(pending_->cid2) + "  timed out");
    owed_ = std::min(owed_ + 1, 8);
    if (pending_->cid2 == vocabulary::kRequests.back().cid2) end_round();
    const std::lock_guard<std::mutex> lock(mutex_);
    ++timeouts_;
}

void Tap::on_request(const std::string& frame)
{
    const auto head = protocol::frame_head(frame);
    const std::uint8_t cid2 = head ? head->cid2 : 0;
    const std::uint8_t first = vocabulary::kRequests.front().cid2;
    last_clock_ = std::time(nullptr);
    const std::size_t to = head ? stream_for(head->adr) : here_;
    // The host asked again: it took the frame that was settling as its answer.
    if (settling_) settle(false);
    // Asking another unit, the host is done with this one's round.
    judge_expired(to != here_ ? first : cid2);
    // A request with no reply before the host's next one timed out, whichever
    // timer fell first: the host gave up on it.
    if (pending_ && !pending_->answered && !pending_->timed_out) {
        time_out("-- no reply before the host's next request");
    }
    if (to != here_ && pending_ && pending_->timed_out) end_round();
    here_ = to;
    if (head) asked_ = head->adr;  // the earlier request's fate is said with its own address
    Stream& u = unit();
    if (cid2 == first || u.round == 0) {
        end_round();
        ++u.round;
        u.step = 0;
        u.read_written = false;
        const auto& rounds = setup_.scenario != nullptr ? setup_.scenario->rounds
                                                        : std::vector<emulator::RoundScript>{};
        const auto i = static_cast<std::size_t>(u.round - 1);
        u.script = i < rounds.size() ? rounds[i] : emulator::RoundScript{};
        std::string line;
        io::clock_event(line, "round", u.round, last_clock_);
        record(line);
    }
    ++u.step;
    std::string line;
    io::frame_event(line, "tx", now_t(), u.round, u.step, frame, nullptr);
    record(line);
    for (const Deferred& late : deferred_) write_rx(late.t, late.got);
    deferred_.clear();
    trace("host -> " + protocol::printable(frame));
    pending_ = Pending{frame, cid2, Clock::now(), false, false};
    const std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    if (!u.recorded) ++unrecorded_;
}

bool Tap::heard(const std::string& frame, const std::string& noise, bool begun)
{
    if (settling_) settle(true);
    if (limbo_) judge_expired(vocabulary::kRequests.front().cid2);  // a second frame: late both
    if (pending_ && pending_->expired && !pending_->timed_out && !pending_->answered) {
        limbo_ = Settling{now_t(), Clock::now(), {noise, frame, last_clock_, false}};
        return false;
    }
    // After its request was answered or timed out, a frame is owed to an
    // earlier one: late, as the host has it when it sends its next request.
    const bool late = !pending_ || pending_->timed_out || pending_->answered || begun;
    if (!late && owed_ > 0) {
        settling_ = Settling{now_t(), Clock::now(), {noise, frame, last_clock_, false}};
        return false;
    }
    record_rx(frame, noise, late);
    // A late frame pays one of the replies owed, as the host counts them.
    if (late) owed_ = std::max(owed_ - 1, 0);
    if (!late) answered(frame);
    return late;
}

void Tap::record_rx(const std::string& text, const std::string& noise, bool late)
{
    record_rx(text, noise, late, now_t());
}

void Tap::record_rx(const std::string& text, const std::string& noise, bool late, double t)
{
    io::Received got;
    got.noise = noise;
    got.frame = text;
    got.clock = last_clock_;
    got.late = late;
    // What comes after an exchange ended (its answer, or its timeout), before
    // the host's next request, goes with that request, in its round and step,
    // as the host takes it.
    if (pending_ && (pending_->timed_out || pending_->answered)) {
        deferred_.push_back({t, got});
        return;
    }
    write_rx(t, got);
}

void Tap::write_rx(double t, const io::Received& got)
{
    std::string line;
    io::frame_event(line, "rx", t, unit().round, unit().step, got.frame, &got);
    record(line);
}

}  // namespace ups
