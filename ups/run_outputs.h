// What vx40-ups keeps of a run, for the simulator and the tap alike: the
// trace, the JSON lines, the tap's recordings, and the control interface's
// event log they feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "event_log.h"
#include "output_file.h"

namespace ups {

// A time in seconds as the trace's lines begin: "  1.234567 ".
std::string stamp(double seconds);

// The trace (a file, or standard error with -D) and the JSON Lines; each
// line written whole as it happens (io/output_file.h), from the line's
// thread and the commands' alike. A write that fails is kept, not thrown:
// error() says it, and the run ends on it.
class Outputs {
public:
    Outputs() = default;
    // `records`: the tap's recordings of the session, one a unit (none for none).
    Outputs(const std::string& trace, bool trace_on_stderr, const std::string& json,
            const std::vector<std::string>& records = {});
    void trace(const std::string& line) { write(trace_, line); }
    // One JSON line: to the file, and to the event log when one is kept;
    // the event's number (0 for none).
    std::uint64_t json(const std::string& line);
    // The event log the JSON lines go to as well (the control interface's).
    void publish(control::EventLog* events) { events_ = events; }
    bool publishing() const { return events_ != nullptr; }
    // A line for the event log alone (the tap's recording lines, its
    // commands); its number, 0 when none is kept.
    std::uint64_t event(const std::string& line)
    {
        return events_ != nullptr ? events_->append(line) : 0;
    }
    // A line of the i-th unit's recording (nothing when none is kept).
    void record(std::size_t i, const std::string& line)
    {
        if (i < records_.size()) write(records_[i], line);
    }
    // Under the lock: the commands' thread asks while the run ends.
    bool tracing() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return trace_.on();
    }
    bool has_json() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return json_.on() || events_ != nullptr;
    }
    // The first write that failed ("" while none did).
    std::string error() const;
    // Where each goes, for the start line.
    std::string where() const;
    // Closes both; what was written, for the summary ("" for nothing).
    // io::OutputError when one cannot be closed whole.
    std::string finish();

private:
    void write(io::OutputFile& f, const std::string& line);

    io::OutputFile trace_;
    io::OutputFile json_;
    std::vector<io::OutputFile> records_;
    control::EventLog* events_ = nullptr;
    mutable std::mutex mutex_;
    std::string error_;
};

}  // namespace ups
