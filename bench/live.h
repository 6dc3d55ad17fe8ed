// vx40-bench --serve: the run as it goes, over the control interface. Each
// round's JSON line is an event (with "device" on a bus); the report page's
// data is kept as rounds arrive, for the live page; the rounds can be
// stopped, started again and stepped one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_log.h"
#include "http_server.h"
#include "page.h"
#include "round.h"

namespace bench {

class Live {
public:
    // `devices`: each device's label ("" for a run of one, "unit 02" on a
    // bus); `held`: no round begins until start or step.
    Live(std::vector<std::string> devices, bool held);
    control::EventLog& events() { return events_; }
    // A round of device `i` done: its JSON line, the page, the counts.
    void round(std::size_t i, const std::string& json_line, const RoundResult& r,
               const std::string& summary);
    // Round `n` begins (on a bus, every device's part of it): waits while
    // the rounds are stopped and round `n` is not let go (a step lets one
    // round go); false when a stop signal came meanwhile. From then until
    // round_over() the round is under way.
    bool begin_round(long n);
    void round_over();
    // "stop", "start" or "step": what was done, or "refused: ...". A stop
    // names the round after which the run stops: the last one over, or the
    // one under way, which finishes; no round begins after it.
    std::string control(const std::string& action);
    // The run is over: its summary, and no round waits any more.
    void ended(const std::string& summary);
    // Waits until a stop signal (a held run's state served after its end).
    void hold_until_stopped();
    std::vector<control::Route> routes(const std::string& started);

private:
    std::vector<control::Route> api_routes(const std::string& started);
    Json::Value about(const std::string& started) const;
    Json::Value device_of(const std::string& which, std::size_t& i) const;

    control::EventLog events_;
    std::vector<std::string> devices_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<ReportPage>> pages_;
    std::vector<std::string> summaries_;
    std::vector<long> rounds_;
    bool stopped_;
    long let_go_ = 0;         // while stopped: rounds up to this one may begin
    long begun_ = 0;          // the last round that began
    bool under_way_ = false;  // round begun_ has begun and is not over
    bool over_ = false;
};

}  // namespace bench
