/*
 * first_ is the number of lines_.front(), so line n sits at index n - first_. Each method locks
 * the mutex, so appends from any thread do not race with a reader's since.
 */
#include "event_log.h"

#include <algorithm>

namespace control {

std::uint64_t EventLog::append(std::string line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > capacity_) {
        lines_.pop_front();
        ++first_;
    }
    // With capacity 2, appending a, b, c returns 1, 2, 3 and leaves first_ at 2.
    return first_ + lines_.size() - 1;
}

std::uint64_t EventLog::next() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_ + lines_.size();
}

std::uint64_t EventLog::oldest() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

EventLog::Slice EventLog::since(std::uint64_t from, std::size_t most) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Slice s;
    const std::uint64_t end = first_ + lines_.size();
    if (from == 0) from = first_;
    // The reader is told where the oldest kept line is, so it can go on from there.
    if (from < first_) {
        s.lost = true;
        s.next = first_;
        return s;
    }
    for (std::uint64_t i = from; i < end && s.lines.size() < most; ++i) {
        s.lines.emplace_back(i, lines_[static_cast<std::size_t>(i - first_)]);
    }
    s.next = std::min(end, from + s.lines.size());
    // A from beyond the end gets no lines, and next stays at from.
    if (from > end) s.next = from;  // a point not reached yet: waited for
    return s;
}

}  // namespace control
