// The tap: vx40-ups between a real host and a real UPS, each on a line of
// its own. Every character passes both ways unchanged, at once, unless a
// typed command or the scenario changes the UPS's next reply to a request:
// dropped, delayed, its CHKSUM or LENGTH spoiled, a value or a status byte
// changed, or the line held silent. A reply to be changed is held until its
// last character came, then sent as changed.
//
// The session is recorded in the bench's recording format (io/recording.h),
// as the host saw it, so that `vx40-bench --replay` and `vx40-ups --replay`
// take it: a round begins at each 2A/41 request; a request with no reply
// within the tap's timeout, or before the host's next request, whichever
// comes first, has its "timeout", and a reply after it is late
// and recorded after the next request, as the bench's own recordings have it.
// On a bus each unit's rounds are its own, in a recording of its own: a
// frame belongs to the exchange in hand, the host's last request's unit.
//
// The relay is in tap.cpp, the round rule (the session judged as the host
// judges it, and recorded) in tap_rounds.cpp, the commands in
// tap_commands.cpp.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "scenario.h"
#include "serial.h"
#include "server.h"

namespace ups {

struct TapSetup {
    std::string host_name;  // the host's line, for messages and the recording
    std::string ups_name;   // the UPS's line
    unsigned baud = 4800;
    int timeout_ms = 2000;                    // the host's reply timeout: a reply after it is late
    std::uint32_t device_id = 1;              // with no units named
    std::vector<std::uint8_t> units;          // a bus's units, each recorded apart (none: one unit)
    Json::Value settings{Json::objectValue};  // the host's settings, kept in the recording
    const emulator::Scenario* scenario = nullptr;  // its rounds change passing replies
    bool quiet = false;
};

class Tap {
public:
    Tap(int host_fd, int ups_fd, TapSetup setup, Outputs& outputs);
    // Passes characters until `stopped()` or an output fails; io::LineLost
    // when either line is gone.
    void run(const std::function<bool()>& stopped);
    // One typed command (or one given through the control interface,
    // `api`); the acknowledgement or the refusal with its reason, its event
    // number in `event`.
    std::string command(const std::string& line, bool api = false, std::uint64_t* event = nullptr);
    // The changes armed for the UPS's next replies, by request.
    Json::Value armed_json() const;
    static const std::vector<CommandInfo>& command_list();
    std::string summary() const;
    // Requests, replies passed and changed, timeouts ("status: ...").
    std::string status() const;
    static std::string help();

private:
    // A request passed to the UPS, and what came of it.
    struct Pending {
        std::string request;
        std::uint8_t cid2 = 0;
        io::Clock::time_point sent;
        bool answered = false;
        bool expired = false;  // its time ran out: timed out unless the host went on in the round
        bool timed_out = false;
    };
    // Characters for the host at a time to come (a delayed reply).
    struct Scheduled {
        io::Clock::time_point when;
        std::string bytes;
        std::string what;
    };
    // A frame after a timeout, passed on, not yet known to be the answer.
    struct Settling {
        double t = 0;
        io::Clock::time_point at;
        io::Received got;
    };
    // A late frame heard before the host's next request, recorded after it.
    struct Deferred {
        double t = 0;
        io::Received got;
    };
    // One unit's rounds, as its recording has them.
    struct Stream {
        std::optional<std::uint8_t> adr;  // none: the first address the host asks
        bool recorded = true;             // false: requests for no unit named
        std::uint32_t device_id = 1;
        long round = 0;
        std::size_t step = 0;
        bool read_written = true;      // the round's "read" is out (none before round 1)
        emulator::RoundScript script;  // the round's, from the scenario
    };
    // What changes the reply to 2A/<cid2> that is coming: a one-off fault,
    // a value or a status byte, the round's script.
    struct Change {
        std::optional<std::optional<emulator::WireFault>> once;  // held: a nothing is a drop
        emulator::RoundScript spoof;
        std::string spoofed;  // "inverter fault", for the records
    };

    std::string run(const std::vector<std::string>& w);
    std::string counted() const;  // status(), under mutex_
    std::string arm(const std::vector<std::string>& w, Change& c);
    // An event (not recorded) saying how the UPS's reply in hand was changed.
    void changed_event(const std::string& what);
    // Passes characters until `stopped()`, an output fails or a line is lost.
    void pass(const std::function<bool()>& stopped);
    // However the session ended: what is in hand judged and recorded.
    void end_session();
    void from_host(const char* data, std::size_t n);
    void from_ups(const char* data, std::size_t n);
    void on_request(const std::string& frame);
    void on_reply(const std::string& noise, const std::string& frame, bool held);
    // The UPS's reply as the host is to have it; `what` says how it changed.
    emulator::Answer change(const std::string& noise, const std::string& frame, std::string& what);
    bool holds_next_reply();
    void to_host(const std::string& bytes, const std::string& what);
    // A frame the host has now, judged as the host judges it: late after its
    // request's answer or timeout, when it `begun` before the request went out, or,
    // owed an earlier reply, when more follows within 200 ms (then it is
    // settling until that is known). True when late.
    bool heard(const std::string& frame, const std::string& noise, bool begun);
    void check_timeout();
    // The rule's timers, looked at as the line is: a settling frame decided
    // once the line stayed quiet, then the host's timeout.
    void timers();
    // The settling frame decided: late, or the pending request's answer.
    void settle(bool late);
    // The pending request answered by `frame`; the round's values read after
    // its last, or a refused reply.
    void answered(const std::string& frame);
    // The round's "read", once.
    void end_round();
    // A request whose time ran out, judged by the host's next request (its
    // CID2): answered by the frame in limbo when the host went on in the round,
    // else timed out (the frame late).
    void judge_expired(std::uint8_t next_cid2);
    // The pending request gets no reply now: recorded, traced, shown, counted.
    void time_out(const std::string& why);
    void record_rx(const std::string& text, const std::string& noise, bool late);
    void record_rx(const std::string& text, const std::string& noise, bool late, double t);
    // The "rx" event, in the round and step in hand.
    void write_rx(double t, const io::Received& got);
    // A line of the recording of the unit in hand (of none: not kept).
    void record(const std::string& line);
    Stream& unit() { return streams_[here_]; }
    // The stream of a request to `adr`; said once when it is no unit's.
    std::size_t stream_for(std::uint8_t adr);
    // "round 3" or, on a bus, "unit 02 round 3".
    std::string round_name();
    double now_t() const;
    void trace(const std::string& what);
    void show(const std::string& line);

    int host_fd_;
    int ups_fd_;
    TapSetup setup_;
    Outputs& outputs_;
    const io::Clock::time_point start_ = io::Clock::now();
    protocol::FrameFinder host_finder_;
    protocol::FrameFinder ups_finder_;
    bool holding_ = false;  // the UPS's frame in progress is held, to be changed
    std::optional<Pending> pending_;
    std::vector<Scheduled> scheduled_;
    std::vector<Deferred> deferred_;  // late "rx" events, recorded after the next "tx"
    std::optional<Settling> settling_;
    std::optional<Settling> limbo_;  // a frame after the time ran out, before the host asked again
    int owed_ = 0;                   // replies owed to requests that timed out
    io::Clock::time_point ups_began_;  // the UPS's frame in progress began
    std::vector<Stream> streams_;      // each unit's, then the one of requests for none
    std::size_t here_ = 0;             // the stream of the exchange in hand
    std::uint8_t asked_ = 0;           // the address the host asked last
    std::time_t last_clock_ = 0;

    mutable std::mutex mutex_;  // what the commands change, and the counts
    std::map<std::uint8_t, Change> changes_;
    io::Clock::time_point silent_until_{};
    unsigned long requests_ = 0;
    unsigned long passed_ = 0;
    unsigned long changed_ = 0;
    unsigned long timeouts_ = 0;
    unsigned long unrecorded_ = 0;  // requests for no unit named
};

}  // namespace ups
