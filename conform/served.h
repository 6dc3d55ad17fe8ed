// The units on the line during a conformance run: an emulated UPS for each
// address the host polls (one, or a bus), each answering its own address
// only, served through the UPS's end of the line (emulator/); the case's
// stimulus applied to what one of them answers (or its replies played as
// recorded), and every exchange kept with its times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "line_end.h"
#include "line_log.h"
#include "ups.h"

namespace conform {

class Served {
public:
    // `healthy`: the state every case begins from. `stopped()` ends every wait.
    Served(int fd, const std::string& name, const emulator::Pace& pace, std::uint8_t adr,
           std::uint8_t ver, const emulator::UpsState& healthy, std::function<bool()> stopped);
    // A bus: a unit at each of `units` (distinct addresses, at least one).
    Served(int fd, const std::string& name, const emulator::Pace& pace,
           const std::vector<std::uint8_t>& units, std::uint8_t ver,
           const emulator::UpsState& healthy, std::function<bool()> stopped);
    // Serves the line until `until` (seconds since the run began), or until
    // `done()` holds (asked before each wait); false when the time ran out.
    // io::LineLost when the line is gone.
    bool serve_until(double until, const std::function<bool()>& done = nullptr);
    double now() const;
    const std::vector<Exchange>& log() const { return log_; }
    // The first unit's address, and every unit's in order.
    std::uint8_t adr() const { return units_.front()->adr(); }
    std::vector<std::uint8_t> units() const;

    // Nothing armed, the state healthy again.
    void reset();
    // The stimulus for what comes, on the first unit (or the unit at
    // `adr`): a fault, a short reply or an echo on the next request of its
    // kind; a state from its next round, cleared after its rounds; a
    // silence from now until `silent_until`; recorded replies from its next
    // round.
    void arm(const Stimulus& s, double silent_until = 0);
    void arm(const Stimulus& s, double silent_until, std::uint8_t adr);
    // Where the stimulus fell (none yet), and whether it is over.
    std::optional<std::size_t> first() const { return first_; }
    std::size_t last() const { return last_; }
    bool over() const { return over_; }
    // With a state stimulus: when it was cleared (the 2A41 that cleared it).
    double cleared_at() const { return cleared_at_; }

private:
    emulator::Answer answer(const io::Received& request);
    void delivered(const io::Received& request, const emulator::Answer& a,
                   const emulator::Delivery& d);
    // The armed stimulus applied to the answer of this polled request.
    emulator::Answer stimulated(const io::Received& request, std::uint8_t cid2);
    // Replies as recorded, from the host's next round on: each polled
    // request answered by its round's next reply to it as recorded (plainly
    // when the round has none left for it), until the rounds are played.
    emulator::Answer replayed(const io::Received& request, std::uint8_t cid2);
    double since(io::Clock::time_point t) const;

    // The unit at this address; null for none.
    emulator::LineUps* unit_at(std::uint8_t adr);

    emulator::UpsEnd end_;
    std::vector<std::unique_ptr<emulator::LineUps>> units_;
    emulator::UpsState healthy_;
    std::uint8_t ver_;
    std::function<bool()> stopped_;
    const io::Clock::time_point start_ = io::Clock::now();
    std::vector<Exchange> log_;
    Exchange current_;  // the exchange being answered

    std::optional<Stimulus> armed_;
    emulator::LineUps* armed_unit_ = nullptr;  // the unit the stimulus falls on
    double silent_until_ = 0;
    int state_rounds_ = -1;                    // rounds the raised state has left; -1 not raised
    std::optional<std::size_t> replay_round_;  // the recorded round being played
    std::vector<bool> replay_used_;            // its replies given
    std::optional<std::size_t> first_;
    std::size_t last_ = 0;
    bool over_ = false;
    double cleared_at_ = 0;
};

}  // namespace conform
