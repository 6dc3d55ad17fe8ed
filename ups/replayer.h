// A session recorded by vx40-bench --record served back on the line: each
// request gets the characters the UPS sent for it, in the recorded order
// (late replies where they fell). A request other than the one recorded
// next is a departure: it gets the last reply recorded for the same
// request, or the family's answer to an unknown one, and the recording
// waits where it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "frame.h"
#include "recording.h"
#include "ups.h"

namespace ups {

class Replayer {
public:
    // Serves the recording `reader` reads (io::open_recording).
    explicit Replayer(std::unique_ptr<io::RecordingReader> reader) : reader_(std::move(reader)) {}
    emulator::Answer answer(const std::string& request);
    unsigned long departures() const { return departures_; }
    // A torn last line or a last round cut short, once the end was reached.
    const std::string& warning() const { return reader_->warning(); }

private:
    // The recorded exchange `e`, whose request came, as its reply.
    void serve(const io::RecordedExchange& e, const std::string& request, emulator::Answer& a);
    // The late frames that begin the next exchange: after an answer the host
    // had them before its next request, so they go out after this answer
    // (skipped when that exchange is served).
    std::string early_frames();
    // After a timeout: the late frames that came before the host's next
    // request, and how long after this request (`sent`) the first came.
    std::string frames_before_next(double sent, int& after_ms);
    // The exchange recorded after the one in hand (read ahead), or none.
    const io::RecordedExchange* next_exchange();

    std::unique_ptr<io::RecordingReader> reader_;
    io::RecordedRound round_;
    std::optional<io::RecordedRound> ahead_;  // the next round, read to look at its start
    std::size_t skip_ = 0;                    // frames of the next exchange sent already
    int owed_ = 0;                            // exchanges timed out since the last answer
    std::size_t next_ = 0;
    bool ended_ = false;
    bool begun_ = false;                       // an exchange served already
    std::map<std::string, std::string> last_;  // request -> the characters last sent for it
    unsigned long departures_ = 0;
    protocol::Decoded decoded_;
};

}  // namespace ups
