/*
 * Relays characters between the host's line and the UPS's, and changes the UPS replies that a
 * command or the scenario armed. pass polls both lines: host bytes go straight to the UPS and
 * through host_finder_ to on_request. UPS frames are passed at once, or held whole until complete,
 * for change to reshape and to_host to send now or later. mutex_ guards the armed changes, the
 * silence and the counts, which commands change from outside this loop. run wraps the loop so that
 * end_session follows however it ends.
 */
#include "tap.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "json_text.h"
#include "recording.h"
#include "text.h"
#include "wire_fault.h"

namespace ups {

namespace {

using io::Clock;

// Reads what the line has now; LineLost when it is gone.
std::size_t read_some(int fd, char* buf, std::size_t size, const std::string& name)
{
    // Returns 0 when nothing can be read now (EAGAIN, EINTR). End of file, as after a hang-up, and
    // any other error throw LineLost with the line's name.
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
    // Streams come in this order: one per named unit, with its address as its device id. With no
    // unit named, there is one stream for whichever address the host asks first, with the setup's
    // device id. Last, always, comes the unrecorded stream. Units {01, 02} give three streams.
    for (const std::uint8_t adr : setup_.units) stream(adr, true, adr);
    if (streams_.empty()) stream(std::nullopt, true, setup_.device_id);
    stream(std::nullopt, false, 0);
    // Every stream but the last opens with a session event. here_ points at the stream during its
    // turn so that record writes to it, and it goes back to the first stream afterwards.
    for (here_ = 0; here_ + 1 < streams_.size(); ++here_) {
        std::string line;
        io::session_event(line, unit().device_id, setup_.settings, "", last_clock_,
                          "tap between " + setup_.host_name + " and " + setup_.ups_name,
                          setup_.baud, setup_.timeout_ms);
        record(line);
    }
    here_ = 0;
}

double Tap::now_t() const
{
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Tap::trace(const std::string& what)
{
    // Returns before building the line, so the printable text is made only when tracing.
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
        // The 10 ms timeout means timers and delayed replies are looked at even while both lines
        // are quiet. POLLHUP and POLLERR also lead to a read, which then throws LineLost.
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
        // Each due entry is copied before erase moves the iterator on. check_timeout runs before
        // each delayed reply is sent.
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
        timers();
    }
}

void Tap::from_host(const char* data, std::size_t n)
{
    // The host's characters go on unchanged, at once.
    io::write_all(ups_fd_, data, n, setup_.ups_name);
    // The bytes already went to the UPS above; this loop only finds requests. A full noise buffer
    // is traced and emptied. When put completes a frame, the noise before it is traced and the
    // frame is handled as a request.
    for (std::size_t i = 0; i < n; ++i) {
        if (host_finder_.noise_full())
            trace("host noise " + protocol::printable(host_finder_.take_noise()));
        if (!host_finder_.put(data[i])) continue;
        if (!host_finder_.noise().empty())
            trace("host noise " + protocol::printable(host_finder_.noise()));
        on_request(host_finder_.frame());
    }
}

bool Tap::holds_next_reply()
{
    // With no request pending there is nothing to change. While silent, every reply is held.
    // Otherwise a reply is held only when a change is armed for its CID2, or when this round's
    // script drops, spoils or shortens it, or changes analog values (CID2 0x41) or status bytes
    // (0x44).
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
        // The hold is decided at each frame's first character, while the finder is idle, and it
        // holds for every character of that frame.
        const bool starts = ups_finder_.idle();
        if (starts) holding_ = holds_next_reply();
        // Characters after a frame that was settling: that frame was a late one.
        if (!holding_ && settling_) settle(true);
        if (starts) ups_began_ = Clock::now();
        // Passed characters gather in pass and go out when a frame completes, before on_reply
        // records it, and again at the end of the chunk. Held characters are not sent here.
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
        // begun is true when this frame's first character came before the pending request was
        // sent.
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
        // A late answer goes out late_ms after the request was sent, or, when late_ms is 0, at 100
        // ms past the host's timeout: a timeout of 2000 ms gives 2100 ms. With no request pending,
        // it is due at once.
        const auto after = a.late_ms > 0 ? std::chrono::milliseconds(a.late_ms)
                                         : std::chrono::milliseconds(setup_.timeout_ms + 100);
        scheduled_.push_back({pending_ ? pending_->sent + after : Clock::now(), a.late, what});
        show(name + "  delayed (" + what + ")");
        return;
    }
    // Reached either after a.now was sent, or with nothing to send, which is shown as not passed.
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
    // The unit is named only on a bus of more than one named unit.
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
        // The armed change is taken out under the lock, so it applies to this one reply. The
        // silence is read under the same lock.
        if (const auto found = changes_.find(cid2); found != changes_.end()) {
            c = found->second;
            changes_.erase(found);
        }
    }
    emulator::Answer a;
    // Silence gives an empty Answer, so nothing reaches the host, and the change taken above is
    // spent.
    if (silent) {
        what = "silent";
        return a;
    }
    a = emulator::reshape(noise, frame, cid2, unit().script, c.spoof, c.once ? &*c.once : nullptr);
    what = a.fault;
    if (!c.spoofed.empty()) what += (what.empty() ? "" : " ") + ("spoof " + c.spoofed);
    // When no fault or spoof is named, an empty answer counts as a drop and any other answer as
    // the round's values.
    if (what.empty()) what = a.now.empty() && a.late.empty() ? "drop" : "the round's values";
    return a;
}

void Tap::to_host(const std::string& bytes, const std::string& what)
{
    // Nothing to send, as for a drop, does nothing and does not decide a settling frame.
    if (bytes.empty()) return;
    if (settling_) settle(true);
    io::write_all(host_fd_, bytes.data(), bytes.size(), setup_.host_name);
    trace("tap -> host " + protocol::printable(bytes) + (what.empty() ? "" : "  " + what));
    // Recorded as the host has it: its frames found as the host finds them.
    protocol::FrameFinder f;
    // A fresh finder splits the sent bytes into frames, and each frame is heard as not begun
    // before the request. Bytes left after the last frame are recorded as rx noise, late when the
    // pending request timed out.
    for (const char ch : bytes) {
        if (!f.put(ch)) continue;
        heard(f.frame(), f.noise(), false);
        f.clear();
    }
    if (!f.idle()) record_rx("", f.noise() + f.frame(), pending_ && pending_->timed_out);
}

}  // namespace ups
