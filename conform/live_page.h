// vx40-conform --serve: the run as it goes, over the control interface
// (control/). Each case's beginning, phases and end are events; the record
// as it stands (the header and the cases ended, as --json writes it) and
// each planned case's state are kept for the live page and the API. The
// run only appends and swaps under a short lock: it never waits on a client.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "catalogue.h"
#include "event_log.h"
#include "http_server.h"

namespace conform {

class Live {
public:
    // `record`: the run's record before any case; `planned`: its cases in order.
    Live(Json::Value record, const std::vector<const Case*>& planned);
    control::EventLog& events() { return events_; }
    // Case `i` begins, `t` seconds after the run began.
    void begun(std::size_t i, double t);
    // What the case begun last is doing now ("armed: 46 drop").
    void phase(const std::string& what, double t);
    // Case `i` ended; `record` the run's record with it (its last case).
    void ended(std::size_t i, const Json::Value& record, double t);
    // The run is over: its record and its summary line.
    void over(const Json::Value& record, const std::string& summary);
    std::vector<control::Route> routes(const std::string& started);

private:
    Json::Value about(const std::string& started) const;
    std::string summary() const;
    void event(Json::Value v);

    control::EventLog events_;
    mutable std::mutex mutex_;
    Json::Value record_;
    Json::Value planned_;  // each case: id, title, stimulus, state, phase, verdict, baseline
    std::string summary_;  // the run's summary line, once over
    bool over_ = false;
    std::size_t current_ = 0;  // the case begun last
};

}  // namespace conform
