/*
 * Holds the state a running bench shares with its control interface. The run reports through
 * round, begin_round, round_over and ended, while the handlers that routes builds read and drive
 * the same state. Pages, summaries, round counts, the stop and step counters and the flags all sit
 * under one mutex, and a condition variable wakes begin_round when control or ended changes them.
 * Each round's JSON line goes to the event log, tagged with its device on a bus, and /api/rounds
 * hands lines back by event number.
 */
#include "live.h"

#include <chrono>
#include <sstream>

#include "json_text.h"
#include "number.h"
#include "stop.h"

namespace bench {

using control::error_response;
using control::json_response;
using control::Request;
using control::Response;
using control::Route;
using Captures = std::vector<std::string>;

// One page per device label, so every per-device vector has an entry for each index. A held run
// starts stopped with nothing let go, so round 1 waits.
Live::Live(std::vector<std::string> devices, bool held)
    : devices_(std::move(devices)),
      summaries_(devices_.size()),
      rounds_(devices_.size(), 0),
      stopped_(held)
{
    for (std::size_t i = 0; i < devices_.size(); ++i)
        pages_.push_back(std::make_unique<ReportPage>());
}

void Live::round(std::size_t i, const std::string& json_line, const RoundResult& r,
                 const std::string& summary)
{
    // A bus's rounds say their device.
    if (devices_.size() > 1 && json_line.size() > 1) {
        // Example: {"round":3,...} from "unit 02" becomes {"device":"unit 02","round":3,...}. The
        // line's opening brace is dropped and the tagged head is put in its place.
        std::string tagged = "{\"device\":";
        io::append_quoted(tagged, devices_[i]);
        events_.append(tagged + "," + json_line.substr(1));
    } else {
        events_.append(json_line);
    }
    // The event is appended before the lock is taken. The page, summary and count change only
    // under the lock, which the handlers also hold while reading them.
    const std::lock_guard<std::mutex> lock(mutex_);
    pages_[i]->add(r);
    summaries_[i] = summary;
    rounds_[i] = r.round;
}

bool Live::begin_round(long n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Example: stopped after round 5 (let_go_ 5), round 6 waits here until a step raises let_go_
    // to 6, a start clears stopped_, or ended sets over_.
    while (stopped_ && n > let_go_ && !over_) {
        if (io::stopping()) return false;
        // A stop signal does not notify: looked at again now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Decided under the lock a stop takes: a stop answered before this
    // point held the round back; one answered after it names this round.
    if (io::stopping()) return false;
    begun_ = std::max(begun_, n);
    under_way_ = true;
    return true;
}

void Live::round_over()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    under_way_ = false;
}

std::string Live::control(const std::string& action)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (over_) return "refused: the run is over";
    std::string said;
    if (action == "stop") {
        stopped_ = true;
        // The last round begun becomes the limit: that round, if under way, finishes, and the next
        // one waits.
        let_go_ = begun_;
        const std::string waits =
            "round " + std::to_string(begun_ + 1) + " waits for start or step";
        if (begun_ == 0) {
            said = "ok: stopped before round 1 (it waits for start or step)";
        } else {
            said = "ok: stopped after round " + std::to_string(begun_) + " (" +
                   (under_way_ ? "under way: it finishes; " : "") + waits + ")";
        }
    } else if (action == "start") {
        stopped_ = false;
        said = "ok: the rounds go on from round " + std::to_string(begun_ + 1);
    } else if (action == "step") {
        if (!stopped_) return "refused: the rounds are going on; stop them first";
        // Counting from the larger value lets steps add up. From let_go_ 5 and begun_ 5, two steps
        // before round 6 begins give 6, then 7, letting two rounds go.
        let_go_ = std::max(let_go_, begun_) + 1;
        said = "ok: round " + std::to_string(let_go_) + " let go";
    } else {
        return "refused: \"" + action + "\" is not stop, start or step";
    }
    // Wakes begin_round's waiters; a refused action has already returned without changing
    // anything.
    changed_.notify_all();
    return said;
}

void Live::ended(const std::string& summary)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    under_way_ = false;
    // A device whose summary is still empty takes the run's summary.
    for (std::string& s : summaries_) {
        if (s.empty()) s = summary;
    }
    // Wakes any waiter in begin_round, whose loop ends once over_ is set.
    changed_.notify_all();
}

void Live::hold_until_stopped()
{
    // The wait releases the lock between looks, so the handlers keep serving; a stop signal is
    // checked every 100 ms.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!io::stopping()) changed_.wait_for(lock, std::chrono::milliseconds(100));
}

Json::Value Live::about(const std::string& started) const
{
    // The whole snapshot is taken under one lock, so the flags, event numbers and per-device
    // counts agree.
    const std::lock_guard<std::mutex> lock(mutex_);
    Json::Value v(Json::objectValue);
    v["program"] = "vx40-bench";
    v["mode"] = "bench";
    v["started"] = started;
    v["next_event"] = static_cast<Json::UInt64>(events_.next());
    v["oldest_event"] = static_cast<Json::UInt64>(events_.oldest());
    v["stopped"] = stopped_;
    v["round"] = static_cast<Json::Int64>(begun_);  // the last round that began
    v["under_way"] = under_way_;
    v["over"] = over_;
    v["devices"] = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        Json::Value d(Json::objectValue);
        d["device"] = devices_[i];
        d["rounds"] = static_cast<Json::Int64>(rounds_[i]);
        d["summary"] = summaries_[i];
        v["devices"].append(d);
    }
    return v;
}

// The device a request names (?device=unit 02, or its address 02); the
// first when it names none. Null when it names one there is not.
Json::Value Live::device_of(const std::string& which, std::size_t& i) const
{
    i = 0;
    // With no device named, the first one is used and the result is not null.
    if (which.empty()) return true;
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        // Either the whole label or just the address matches, so "02" finds "unit 02". A run of
        // one has the label "", so any name given there finds nothing.
        if (devices_[k] == which || devices_[k] == "unit " + which) {
            i = k;
            return true;
        }
    }
    return Json::Value();
}

std::vector<Route> Live::routes(const std::string& started)
{
    std::vector<Route> r = api_routes(started);
    r.push_back({"GET", "/", [this](const Request& q, const Captures&) {
                     std::size_t i = 0;
                     const auto it = q.query.find("device");
                     // it->second is read only when a name was given, since device_of never
                     // returns null for "".
                     if (device_of(it == q.query.end() ? "" : it->second, i).isNull())
                         return error_response(404, "no device " + it->second);
                     std::ostringstream page;
                     // The page is written under the lock, because round may be adding to it at
                     // the same time.
                     const std::lock_guard<std::mutex> lock(mutex_);
                     pages_[i]->write(page, "vx40-bench (live)", true);
                     return control::content(page.str(), "text/html; charset=utf-8");
                 }});
    return r;
}

// The run's state, its rounds, the report's data, the run driven.
std::vector<Route> Live::api_routes(const std::string& started)
{
    std::vector<Route> r;
    r.push_back({"GET", "/api", [this, started](const Request&, const Captures&) {
                     return json_response(about(started));
                 }});
    r.push_back({"GET", "/api/summary", [this, started](const Request&, const Captures&) {
                     Json::Value v(Json::objectValue);
                     const Json::Value a = about(started);
                     std::string text;
                     for (const Json::Value& d : a["devices"]) {
                         text += (text.empty() ? "" : "\n") + d["summary"].asString();
                     }
                     v["summary"] = text;
                     v["devices"] = a["devices"];
                     return json_response(v);
                 }});
    r.push_back({"GET", "/api/report", [this](const Request& q, const Captures&) {
                     std::size_t i = 0;
                     const auto it = q.query.find("device");
                     if (device_of(it == q.query.end() ? "" : it->second, i).isNull())
                         return error_response(404, "no device " + it->second);
                     const std::lock_guard<std::mutex> lock(mutex_);
                     return control::content(pages_[i]->data("vx40-bench (live)") + "\n",
                                             "application/json");
                 }});
    r.push_back({"GET", "/api/rounds", [this](const Request& q, const Captures&) {
                     const auto it = q.query.find("from");
                     const auto from = io::whole_number(it == q.query.end() ? "0" : it->second, 0,
                                                        1000000000000LL, 10);
                     if (!from) return error_response(400, "from: expected an event number 0..");
                     // The lines as --json writes them, each with its event
                     // number put first: not parsed and written again.
                     const auto s = events_.since(static_cast<std::uint64_t>(*from), 4096);
                     std::string list = "[";
                     for (const auto& [n, line] : s.lines) {
                         if (list.size() > 1) list += ",\n";
                         // substr(1) drops the line's own opening brace, so the event number
                         // becomes the first member of the same object.
                         list += "{\"event\":" + std::to_string(n) + "," + line.substr(1);
                     }
                     return control::content(list + "]\n", "application/json");
                 }});
    r.push_back({"POST", "/api/run/{}", [this](const Request&, const Captures& c) {
                     const std::string said = control(c[0]);
                     Json::Value v(Json::objectValue);
                     // Success is judged from the text control returns, which begins with "ok:".
                     const bool ok = said.rfind("ok:", 0) == 0;
                     v["said"] = said;
                     v["ok"] = ok;
                     if (!ok) v["error"] = said;
                     const bool unknown = said.find("is not stop") != std::string::npos;
                     // 200 means done, 404 an action that does not exist, and 409 one refused in
                     // the run's state (over, or a step while running).
                     return json_response(v, ok ? 200 : unknown ? 404 : 409);
                 }});
    return r;
}

}  // namespace bench
