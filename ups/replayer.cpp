#include "replayer.h"

#include <algorithm>

#include "frame.h"

namespace ups {

namespace {

// What a recorded frame puts on the line. A late frame from another unit of
// the bus the recording was made on goes without its SOI: a host polling
// this unit alone owes it nothing and would take it for its answer, yet it
// hears characters there, as the host did (a late frame followed by more is
// late).
std::string served(const io::Received& r, const std::string& request)
{
    const auto asked = protocol::frame_head(request);
    const auto head = protocol::frame_head(r.frame);
    const bool foreign = r.late && asked && head && head->adr != asked->adr;
    return r.noise + (foreign ? r.frame.substr(1) : r.frame);
}

}  // namespace

emulator::Answer Replayer::answer(const std::string& request)
{
    emulator::Answer a;
    // What a recording never holds is answered as the scenario's UPS does:
    // a reply is no request, and the version and the address are in the header.
    const auto head = protocol::frame_head(request);
    if (head && protocol::is_return_code(head->cid2)) {
        a.for_it = false;
        a.note = "a reply";
        return a;
    }
    if (head && emulator::header_only(head->cid2) &&
        protocol::decode_frame(request.data(), request.size(), head->ver, head->adr, decoded_) ==
            protocol::Refusal::None) {
        a.now =
            protocol::encode_frame(head->ver, head->adr, head->cid1, protocol::rtn::kNormal, {});
        a.round = static_cast<std::size_t>(round_.round);
        return a;
    }
    while (!ended_ && next_ >= round_.exchanges.size()) {
        if (ahead_) {
            round_ = std::move(*ahead_);
            ahead_.reset();
        } else {
            ended_ = !reader_->next(round_);
        }
        next_ = 0;
    }
    a.round = static_cast<std::size_t>(round_.round);
    if (!ended_ && round_.exchanges[next_].request == request) {
        serve(round_.exchanges[next_++], request, a);
        return a;
    }
    ++departures_;
    skip_ = 0;
    std::string expected =
        ended_ ? "the recording has ended" : "the recording has " + round_.exchanges[next_].request;
    if (!expected.empty() && expected.back() == '\r') expected.pop_back();
    if (const auto last = last_.find(request); last != last_.end()) {
        a.now = last->second;
        a.note = "departure (" + expected + "): the last reply to it";
    } else {
        const protocol::Head h = head.value_or(protocol::Head{});
        a.now = protocol::encode_frame(h.ver, h.adr, h.cid1, protocol::rtn::kUnknownCid2, {});
        a.note = "departure (" + expected + "): answered as unknown";
    }
    return a;
}

void Replayer::serve(const io::RecordedExchange& e, const std::string& request, emulator::Answer& a)
{
    // Late frames that begin the recording were owed to requests before
    // it (on a bus, another unit's): a host that owes none would take
    // the first as its answer, so they are left out.
    if (!std::exchange(begun_, true)) {
        while (skip_ < e.reply.size() && e.reply[skip_].late && !e.timed_out) ++skip_;
    }
    for (std::size_t i = std::exchange(skip_, 0); i < e.reply.size(); ++i) {
        a.now += served(e.reply[i], request);
    }
    // Answered with none owed before it (the host takes the answer at
    // once): what began the next exchange early follows it.
    const bool answered = std::any_of(e.reply.begin(), e.reply.end(), [](const io::Received& r) {
        return !r.late && !r.frame.empty();
    });
    const int owed_before = std::exchange(owed_, answered ? 0 : owed_ + 1);
    if (answered && owed_before == 0) a.now += early_frames();
    // Timed out, and the host had late frames before its next request:
    // they go out that long after this request, as they came.
    if (e.timed_out && a.now.empty()) a.late = frames_before_next(e.sent, a.late_ms);
    if (!a.now.empty()) last_[request] = a.now;
    if (a.now.empty()) a.note = "timed out in the recording";
}

const io::RecordedExchange* Replayer::next_exchange()
{
    if (next_ < round_.exchanges.size()) return &round_.exchanges[next_];
    if (!ahead_) {
        io::RecordedRound r = round_;  // the reader checks the rounds' order against it
        if (reader_->next(r)) ahead_ = std::move(r);
    }
    return ahead_ && !ahead_->exchanges.empty() ? &ahead_->exchanges.front() : nullptr;
}

std::string Replayer::frames_before_next(double sent, int& after_ms)
{
    std::string late;
    const io::RecordedExchange* next = next_exchange();
    // Only frames well before the next request (the host was idle between
    // its timeout and its next round): one just before it goes with it.
    constexpr double kIdle = 0.2;
    if (next == nullptr || next->reply.empty() || next->heard[0] > next->sent - kIdle) return late;
    while (skip_ < next->reply.size() && next->reply[skip_].late &&
           next->heard[skip_] < next->sent) {
        if (late.empty()) {
            after_ms = std::max(1, static_cast<int>((next->heard[skip_] - sent) * 1000));
        }
        late += served(next->reply[skip_], next->request);
        ++skip_;
    }
    return late;
}

std::string Replayer::early_frames()
{
    const io::RecordedExchange* next = next_exchange();
    std::string early;
    if (next == nullptr) return early;
    while (skip_ < next->reply.size() && next->reply[skip_].late && !next->timed_out) {
        early += served(next->reply[skip_++], next->request);
    }
    return early;
}

}  // namespace ups
