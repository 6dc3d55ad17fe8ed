// control/: the tools' control interface over HTTP (the resources, the
// events as a stream, the served pages), on top of io/ only.
//
// The events the tools write as JSON lines, kept in order for the clients
// that read them as a stream: each line has a sequence number from 1, and
// the last `capacity` lines are kept. Appending never waits on a reader.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace control {

class EventLog {
public:
    explicit EventLog(std::size_t capacity = 65536) : capacity_(capacity) {}
    // Keeps one JSON line; its sequence number.
    std::uint64_t append(std::string line);
    // The number the next line will have.
    std::uint64_t next() const;
    // The number of the oldest line kept (next() when none is).
    std::uint64_t oldest() const;

    struct Slice {
        std::vector<std::pair<std::uint64_t, std::string>> lines;
        std::uint64_t next = 1;  // where the reader goes on from
        bool lost = false;       // lines from `from` on are gone (the reader fell behind)
    };
    // Up to `most` lines from `from` on (0: from the oldest kept).
    Slice since(std::uint64_t from, std::size_t most) const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::string> lines_;
    std::uint64_t first_ = 1;  // the number of lines_.front()
};

}  // namespace control
