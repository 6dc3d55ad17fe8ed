#include "tap.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "json_text.h"
#include "number.h"
#include "recording.h"
#include "text.h"
#include "vocabulary.h"
#include "wire_fault.h"

namespace ups {

namespace {

using io::Clock;

// After a timeout the UPS may still owe that reply: a frame is the answer
// once the line stays quiet this long after it, as the host judges it.
constexpr auto kSettle = std::chrono::milliseconds(200);

// Reads what the line has now; LineLost when it is gone.
std::size_t read_some(int fd, char* buf, std::size_t size, const std::string& name)
{
    const ssize_t n = read(fd, buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    throw io::LineLost(name +
                       (n == 0 ? ": the line hung up" : ": " + std::string(strerror(errno))));
}

}  // namespace

Tap::Tap(int host_fd, int ups_fd, TapSetup setup, Outputs& outputs)
    : host_fd_(host_fd), ups_fd_(ups_fd), setup_(std::move(setup)), outputs_(outputs)
{
    last_clock_ = std::time(nullptr);
    // A bus's units each have their identifier, as the bench gives them.
    const auto stream = [this](std::optional<std::uint8_t> adr, bool recorded, std::uint32_t id) {
        Stream s;
        s.adr = adr;
        s.recorded = recorded;
        s.device_id = id;
        streams_.push_back(s);
    };
    for (const std::uint8_t adr : setup_.units) stream(adr, true, adr);
    if (streams_.empty()) stream(std::nullopt, true, setup_.device_id);
    stream(std::nullopt, false, 0);
    for (here_ = 0; here_ + 1 < streams_.size(); ++here_) {
        std::string line;
        io::session_event(line, unit().device_id, setup_.settings, "", last_clock_,
                          "tap between " + setup_.host_name + " and " + setup_.ups_name,
                          setup_.baud, setup_.timeout_ms);
        record(line);
    }
    here_ = 0;
}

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

double Tap::now_t() const
{
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Tap::trace(const std::string& what)
{
    if (!outputs_.tracing()) return;
    outputs_.trace(stamp(now_t()) + round_name() + " " + what);
}

void Tap::show(const std::string& line)
{
    if (!setup_.quiet) std::cout << (line + '\n') << std::flush;
}

void Tap::run(const std::function<bool()>& stopped)
{
    try {
        pass(stopped);
    } catch (const io::LineLost&) {
        end_session();  // the round in hand is kept as far as it went
        throw;
    }
    end_session();
}

void Tap::pass(const std::function<bool()>& stopped)
{
    char buf[512];
    while (!stopped() && outputs_.error().empty()) {
        pollfd fds[2] = {{host_fd_, POLLIN, 0}, {ups_fd_, POLLIN, 0}};
        if (poll(fds, 2, 10) < 0 && errno != EINTR) {
            throw io::LineLost(std::string("poll: ") + strerror(errno));
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            from_host(buf, read_some(host_fd_, buf, sizeof buf, setup_.host_name));
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            from_ups(buf, read_some(ups_fd_, buf, sizeof buf, setup_.ups_name));
        }
        // Delayed replies whose time has come, then the host's timeout.
        const auto now = Clock::now();
        for (auto s = scheduled_.begin(); s != scheduled_.end();) {
            if (s->when > now) {
                ++s;
                continue;
            }
            const Scheduled due = *s;
            s = scheduled_.erase(s);
            check_timeout();
            to_host(due.bytes, due.what);
        }
        if (settling_ && Clock::now() - settling_->at >= kSettle) settle(false);
        check_timeout();
    }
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

void Tap::from_host(const char* data, std::size_t n)
{
    // The host's characters go on unchanged, at once.
    io::write_all(ups_fd_, data, n, setup_.ups_name);
    for (std::size_t i = 0; i < n; ++i) {
        if (host_finder_.noise_full())
            trace("host noise " + protocol::printable(host_finder_.take_noise()));
        if (!host_finder_.put(data[i])) continue;
        if (!host_finder_.noise().empty())
            trace("host noise " + protocol::printable(host_finder_.noise()));
        on_request(host_finder_.frame());
    }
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

bool Tap::holds_next_reply()
{
    if (!pending_) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Clock::now() < silent_until_) return true;
    const std::uint8_t cid2 = pending_->cid2;
    const emulator::RoundScript& script = unit().script;
    return changes_.count(cid2) != 0 || script.drop.count(cid2) != 0 ||
           script.wire.count(cid2) != 0 || script.short_reply.count(cid2) != 0 ||
           (cid2 == 0x41 && !script.analog.empty()) || (cid2 == 0x44 && !script.status.empty());
}

void Tap::from_ups(const char* data, std::size_t n)
{
    std::string pass;  // characters that go on unchanged
    for (std::size_t i = 0; i < n; ++i) {
        const bool starts = ups_finder_.idle();
        if (starts) holding_ = holds_next_reply();
        // Characters after a frame that was settling: that frame was a late one.
        if (!holding_ && settling_) settle(true);
        if (starts) ups_began_ = Clock::now();
        if (!holding_) pass += data[i];
        if (ups_finder_.noise_full()) {
            const std::string noise = ups_finder_.take_noise();
            if (!holding_) record_rx("", noise, pending_ && pending_->timed_out);
        }
        if (!ups_finder_.put(data[i])) continue;
        if (!pass.empty()) {
            io::write_all(host_fd_, pass.data(), pass.size(), setup_.host_name);
            pass.clear();
        }
        on_reply(ups_finder_.noise(), ups_finder_.frame(), holding_);
    }
    if (!pass.empty()) io::write_all(host_fd_, pass.data(), pass.size(), setup_.host_name);
}

void Tap::on_reply(const std::string& noise, const std::string& frame, bool held)
{
    last_clock_ = std::time(nullptr);
    check_timeout();
    trace("ups -> " + protocol::printable(noise + frame) + (held ? "  (held)" : ""));
    if (!held) {
        const bool late = heard(frame, noise, pending_ && ups_began_ < pending_->sent);
        show(round_name() + "  2A" + protocol::hex(pending_ ? pending_->cid2 : 0) + "  passed" +
             (late ? " late" : ""));
        const std::lock_guard<std::mutex> lock(mutex_);
        ++passed_;
        return;
    }
    std::string what;
    const emulator::Answer a = change(noise, frame, what);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++changed_;
    }
    const std::string name = round_name() + "  2A" + protocol::hex(pending_ ? pending_->cid2 : 0);
    trace("changed: " + what);
    changed_event(what);
    if (!a.now.empty()) {
        to_host(a.now, what);
    } else if (!a.late.empty()) {
        const auto after = a.late_ms > 0 ? std::chrono::milliseconds(a.late_ms)
                                         : std::chrono::milliseconds(setup_.timeout_ms + 100);
        scheduled_.push_back({pending_ ? pending_->sent + after : Clock::now(), a.late, what});
        show(name + "  delayed (" + what + ")");
        return;
    }
    show(name + "  " + (a.now.empty() ? "not passed" : "changed") + " (" + what + ")");
}

void Tap::changed_event(const std::string& what)
{
    if (!outputs_.publishing()) return;
    // The recording keeps what the host had; the events say what was changed.
    std::string line;
    io::JsonLine j(line);
    j.text("changed", what)
        .text("request", "2A" + protocol::hex(pending_ ? pending_->cid2 : 0))
        .integer("round", unit().round)
        .number("t", now_t());
    if (setup_.units.size() > 1 && unit().adr) j.text("unit", protocol::hex(*unit().adr));
    j.close();
    outputs_.event(line);
}

emulator::Answer Tap::change(const std::string& noise, const std::string& frame, std::string& what)
{
    const std::uint8_t cid2 = pending_ ? pending_->cid2 : 0;
    Change c;
    bool silent = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        silent = Clock::now() < silent_until_;
        if (const auto found = changes_.find(cid2); found != changes_.end()) {
            c = found->second;
            changes_.erase(found);
        }
    }
    emulator::Answer a;
    if (silent) {
        what = "silent";
        return a;
    }
    a = emulator::reshape(noise, frame, cid2, unit().script, c.spoof, c.once ? &*c.once : nullptr);
    what = a.fault;
    if (!c.spoofed.empty()) what += (what.empty() ? "" : " ") + ("spoof " + c.spoofed);
    if (what.empty()) what = a.now.empty() && a.late.empty() ? "drop" : "the round's values";
    return a;
}

void Tap::to_host(const std::string& bytes, const std::string& what)
{
    if (bytes.empty()) return;
    if (settling_) settle(true);
    io::write_all(host_fd_, bytes.data(), bytes.size(), setup_.host_name);
    trace("tap -> host " + protocol::printable(bytes) + (what.empty() ? "" : "  " + what));
    // Recorded as the host has it: its frames found as the host finds them.
    protocol::FrameFinder f;
    for (const char ch : bytes) {
        if (!f.put(ch)) continue;
        heard(f.frame(), f.noise(), false);
        f.clear();
    }
    if (!f.idle()) record_rx("", f.noise() + f.frame(), pending_ && pending_->timed_out);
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

const std::vector<CommandInfo>& Tap::command_list()
{
    static const std::vector<CommandInfo> list = {
        {"drop", "CID", "not passed to the host (" + vocabulary::request_names() + ")", false},
        {"fault", "CID KIND...",
         "passed gone wrong: chksum, lchksum, rtn=1..255, rtn_info, late[=MS] (delayed), "
         "noise=TEXT, adr=0..255",
         false},
        {"spoof", "CID NAME VALUE", "passed with a value (41) or a status byte (44) changed",
         false},
        {"silent", "SECONDS", "no reply passed for that long", false},
        {"status", "", "requests, replies passed and changed, timeouts", false},
        {"help", "", "these commands", false},
    };
    return list;
}

std::string Tap::command(const std::string& line, bool api, std::uint64_t* event)
{
    const std::vector<std::string> w = typed_words(line);
    if (w.empty()) return "";
    std::string said = run(w);
    if (outputs_.tracing()) {
        outputs_.trace(stamp(now_t()) + (api ? "api: " : "typed: ") + protocol::printable(line) +
                       " -> " + said);
    }
    if (outputs_.publishing()) {
        std::string json;
        io::JsonLine j(json);
        if (api) j.boolean("api", true);
        j.text("said", said).number("t", now_t()).text("typed", line).close();
        const std::uint64_t n = outputs_.event(json);
        if (event != nullptr) *event = n;
    }
    return said;
}

std::string Tap::run(const std::vector<std::string>& w)
{
    const auto c = std::find_if(command_list().begin(), command_list().end(),
                                [&w](const CommandInfo& i) { return i.verb == w[0]; });
    const std::size_t given = w.size() - 1;
    if (c == command_list().end()) {
        return "refused: \"" + w[0] +
               "\": expected one of: drop CID, fault CID KIND..., spoof CID NAME VALUE, silent "
               "SECONDS, status, help";
    }
    const std::size_t wanted = c->arguments.empty()
                                   ? 0
                                   : 1 + static_cast<std::size_t>(std::count(
                                             c->arguments.begin(), c->arguments.end(), ' '));
    const bool several = c->arguments.find("...") != std::string::npos;
    if (several ? given < wanted : given != wanted) {
        return "refused: expected " + c->verb + (c->arguments.empty() ? "" : " ") + c->arguments;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (c->verb == "help") return help();
    if (c->verb == "status") return counted();
    if (c->verb == "silent") {
        const auto seconds = io::whole_number(w[1], 0, 86400);
        if (!seconds) return "refused: \"" + w[1] + "\" is not a number of seconds 0..86400";
        silent_until_ = Clock::now() + std::chrono::seconds(*seconds);
        return "ok: the UPS's replies held back for " + w[1] + " s";
    }
    const std::uint8_t cid = known_cid(w[1]);
    if (cid == 0) return "refused: \"" + w[1] + "\" is not " + vocabulary::request_names();
    if (changes_.count(cid) != 0) {
        return "refused: the next 2A/" + w[1] + " reply is changed already; " + w[0] +
               " waits until it has gone";
    }
    Change change;
    std::string said = arm(w, change);
    if (said.rfind("ok:", 0) == 0) changes_[cid] = change;
    return said;
}

std::string Tap::arm(const std::vector<std::string>& w, Change& c)
{
    if (w[0] == "drop") {
        c.once = std::optional<emulator::WireFault>();
        return "ok: the UPS's next 2A/" + w[1] + " reply is not passed";
    }
    if (w[0] == "fault") {
        std::string why;
        const auto f = emulator::typed_wire_fault({w.begin() + 2, w.end()}, why);
        if (!f) return "refused: " + why;
        if (f->chunk != 0) return "refused: chunk is the simulator's, not passing traffic's";
        c.once = f;
        return "ok: the UPS's next 2A/" + w[1] + " reply goes wrong: " + f->kinds;
    }
    const std::uint8_t cid = known_cid(w[1]);
    try {
        c.spoof = emulator::named_change(w[2], w[3]);
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
    const bool fits =
        (cid == 0x41 && !c.spoof.analog.empty()) || (cid == 0x44 && !c.spoof.status.empty());
    c.spoofed = w[2] + " " + w[3];
    return fits ? "ok: the UPS's next 2A/" + w[1] + " reply says " + w[2] + " " + w[3]
                : "refused: " + w[2] + " is not in the 2A/" + w[1] +
                      " reply (values are in 41, status bytes in 44)";
}

std::string Tap::counted() const
{
    return "status: " + std::to_string(requests_) + " requests, " + std::to_string(passed_) +
           " replies passed, " + std::to_string(changed_) + " changed, " +
           std::to_string(timeouts_) + " timeouts";
}

std::string Tap::status() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return counted();
}

Json::Value Tap::armed_json() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Json::Value armed(Json::objectValue);
    for (const auto& [cid2, c] : changes_) {
        armed[protocol::hex(cid2)] = !c.spoofed.empty()  ? "spoof " + c.spoofed
                                     : c.once && *c.once ? (*c.once)->kinds
                                                         : std::string("drop");
    }
    return armed;
}

std::string Tap::summary() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return "tap: " + std::to_string(requests_) + " requests, " + std::to_string(passed_) +
           " replies passed, " + std::to_string(changed_) + " changed, " +
           std::to_string(timeouts_) + " timeouts" +
           (unrecorded_ > 0 ? ", " + std::to_string(unrecorded_) + " for no unit named" : "");
}

std::string Tap::help()
{
    std::string text = "commands (each for the UPS's next reply to that request):";
    for (const CommandInfo& c : command_list()) {
        if (c.verb == "help") continue;
        std::string line = "  " + c.verb + (c.arguments.empty() ? "" : " ") + c.arguments;
        line.resize(std::max<std::size_t>(line.size() + 1, 23), ' ');
        std::istringstream words(c.help);
        for (std::string word; words >> word;) {
            if (line.size() + word.size() > 90) {
                text += "\n" + line;
                line = std::string(23, ' ');
            }
            line += (line.back() == ' ' ? "" : " ") + word;
        }
        text += "\n" + line;
    }
    return text;
}

}  // namespace ups
