/*
 * Keeps the run's live state for the control interface and serves it. The run calls begun, phase
 * and ended for each case, then over. Each call updates the planned cases, the record and the
 * summary under mutex_, then appends a one-line JSON event outside the lock. The routes read that
 * same state under the same lock: the page, the about document with every case's state, the
 * summary line, and the whole record.
 */
#include "live_page.h"

#include <json/writer.h>

#include <string_view>

#include "conform_assets.h"

namespace conform {

using control::json_response;
using control::Request;
using control::Response;
using control::Route;
using Captures = std::vector<std::string>;

namespace {

// The page: its markup with its style and script put in at their markers.
std::string page_text()
{
    // Each marker is replaced at its first place only; a marker the markup lacks is skipped, and
    // the part is left out.
    std::string page = assets::kPageHtml;
    const std::pair<std::string_view, const char*> parts[] = {{"/*@STYLE@*/", assets::kPageCss},
                                                              {"/*@SCRIPT@*/", assets::kPageJs}};
    for (const auto& [marker, text] : parts) {
        const auto at = page.find(marker);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    }
    return page;
}

double millis(double t)
{
    // Rounds to the nearest millisecond: 12.3456 s gives 12345.6 + 0.5 = 12346.1, cut to 12346, so
    // 12.346.
    return static_cast<double>(static_cast<long long>(t * 1000.0 + 0.5)) / 1000.0;
}

}  // namespace

// Every planned case starts as waiting, with no phase and null verdict and baseline; begun and
// ended later change these same entries by index.
Live::Live(Json::Value record, const std::vector<const Case*>& planned)
    : record_(std::move(record)), planned_(Json::arrayValue)
{
    for (const Case* c : planned) {
        Json::Value p(Json::objectValue);
        p["id"] = c->id;
        p["title"] = c->title;
        p["stimulus"] = c->stimulus.text;
        p["state"] = "waiting";
        p["phase"] = "";
        p["verdict"] = Json::Value();
        p["baseline"] = Json::Value();
        planned_.append(p);
    }
}

// No indentation puts each event on one line, and emitUTF8 writes non-ASCII characters as they are
// instead of escaping them.
void Live::event(Json::Value v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    events_.append(Json::writeString(b, v));
}

// `i` must index the planned cases. Its id is read under the lock, but the event is built and
// appended after the lock is released.
void Live::begun(std::size_t i, double t)
{
    Json::Value e(Json::objectValue);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        current_ = i;
        Json::Value& p = planned_[static_cast<Json::ArrayIndex>(i)];
        p["state"] = "running";
        e["case"] = p["id"];
    }
    e["event"] = "begun";
    e["index"] = static_cast<Json::UInt64>(i);
    e["t"] = millis(t);
    event(std::move(e));
}

void Live::phase(const std::string& what, double t)
{
    Json::Value e(Json::objectValue);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // With no planned cases the phase is dropped. Before any begun, it goes to case 0, since
        // current_ starts at 0.
        if (current_ >= planned_.size()) return;
        Json::Value& p = planned_[static_cast<Json::ArrayIndex>(current_)];
        p["phase"] = what;
        e["case"] = p["id"];
        e["index"] = static_cast<Json::UInt64>(current_);
    }
    e["event"] = "phase";
    e["phase"] = what;
    e["t"] = millis(t);
    event(std::move(e));
}

void Live::ended(std::size_t i, const Json::Value& record, double t)
{
    // The ended case is read as the last entry of record's cases, so the caller must append case
    // `i` before calling.
    const Json::Value& c = record["cases"][record["cases"].size() - 1];
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Json::Value& p = planned_[static_cast<Json::ArrayIndex>(i)];
        p["state"] = "ended";
        p["phase"] = "";
        p["verdict"] = c["verdict"];
        p["baseline"] = c["baseline"];
        // The whole record is swapped under the lock, so /api/record sends either the old record
        // or the new one.
        record_ = record;
    }
    Json::Value e(Json::objectValue);
    e["event"] = "ended";
    e["case"] = c["id"];
    e["index"] = static_cast<Json::UInt64>(i);
    e["t"] = millis(t);
    e["record"] = c;
    event(std::move(e));
}

void Live::over(const Json::Value& record, const std::string& summary)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        record_ = record;
        summary_ = summary;
        over_ = true;
    }
    Json::Value e(Json::objectValue);
    e["event"] = "over";
    e["summary"] = summary;
    e["counts"] = record["counts"];
    e["exit_status"] = record["exit_status"];
    e["stopped"] = record["stopped"];
    event(std::move(e));
}

// The summary as it stands: the cases ended, their verdicts, the one in hand.
std::string Live::summary() const
{
    // Reads the members without locking: about and /api/summary call it with mutex_ held. Counts
    // come from the latest record, e.g. "3 of 10 cases ended: 2 pass, 1 fail, ...; c4 running".
    if (over_) return summary_;
    std::size_t ended = 0;
    std::string running;
    for (const Json::Value& p : planned_) {
        if (p["state"] == "ended") ++ended;
        // If several cases were marked running, only the last one in order is named.
        if (p["state"] == "running") running = "; " + p["id"].asString() + " running";
    }
    const Json::Value& n = record_["counts"];
    return std::to_string(ended) + " of " + std::to_string(planned_.size()) +
           " cases ended: " + std::to_string(n["pass"].asInt()) + " pass, " +
           std::to_string(n["fail"].asInt()) + " fail, " +
           std::to_string(n["inconclusive"].asInt()) + " inconclusive, " +
           std::to_string(n["error"].asInt()) + " error, " +
           std::to_string(n["not_applicable"].asInt()) + " not applicable" + running;
}

Json::Value Live::about(const std::string& started) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Json::Value v(Json::objectValue);
    v["program"] = "vx40-conform";
    v["mode"] = "conform";
    v["started"] = started;
    v["next_event"] = static_cast<Json::UInt64>(events_.next());
    v["oldest_event"] = static_cast<Json::UInt64>(events_.oldest());
    v["over"] = over_;
    v["summary"] = summary();
    v["cases"] = planned_;
    return v;
}

std::vector<Route> Live::routes(const std::string& started)
{
    std::vector<Route> r;
    // The page is built once, when the routes are made, and every GET of / serves that copy.
    r.push_back({"GET", "/", [page = page_text()](const Request&, const Captures&) {
                     return control::content(page, "text/html; charset=utf-8");
                 }});
    // The routes hold `this`, so this Live must outlive the server that uses them.
    r.push_back({"GET", "/api", [this, started](const Request&, const Captures&) {
                     return json_response(about(started));
                 }});
    r.push_back({"GET", "/api/summary", [this](const Request&, const Captures&) {
                     Json::Value v(Json::objectValue);
                     const std::lock_guard<std::mutex> lock(mutex_);
                     v["summary"] = summary();
                     return json_response(v);
                 }});
    r.push_back({"GET", "/api/record", [this](const Request&, const Captures&) {
                     Json::Value v;
                     {
                         const std::lock_guard<std::mutex> lock(mutex_);
                         // The record is copied under the lock and sent after it is released, so
                         // the run never waits on the response.
                         v = record_;
                     }
                     return json_response(v);
                 }});
    return r;
}

}  // namespace conform
