/*
 * Stands between the line and the emulated UPSs. answer() picks the unit a request's address
 * names, or the Replayer. delivered() then counts, traces, writes JSON for and shows what went
 * out. answer() leaves last_unit_ and last_was_reply_ for tally() to read, so the two calls go in
 * that order for each request. mutex_ guards the units and counters against the command thread;
 * trace and JSON writes happen outside it, under Outputs' own lock.
 */
#include "server.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "frame.h"
#include "json_text.h"
#include "text.h"

namespace ups {

Unit::Unit(std::uint8_t adr, std::uint8_t ver, emulator::Scenario s)
    : scenario(std::move(s)), source("the start's"), ups(scenario.ups, ver, adr)
{
    // Members are built in declaration order, so ups and this pointer both refer to the Unit's own
    // scenario, not the moved-from parameter.
    ups.feed_rounds(&scenario.rounds);
}

Server::Server(std::vector<std::unique_ptr<Unit>> units, Replayer* replay, Outputs& outputs,
               bool quiet)
    : units_(std::move(units)), replay_(replay), outputs_(outputs), quiet_(quiet)
{
}

void Server::show(const std::string& line)
{
    if (!quiet_) std::cout << (line + '\n') << std::flush;  // whole, beside the command thread
}

double Server::since_start(io::Clock::time_point t) const
{
    return std::chrono::duration<double>(t - start_).count();
}

Unit* Server::unit_at(std::uint8_t adr)
{
    for (const auto& u : units_) {
        if (u->ups.adr() == adr) return u.get();
    }
    return nullptr;
}

std::string Server::unit_list() const
{
    std::string list;
    for (const auto& u : units_) list += (list.empty() ? "" : ", ") + protocol::hex(u->ups.adr());
    return list;
}

std::string Server::unit_prefix(const Unit* u) const
{
    // Only a bus of several names the unit, as "unit 02 ". One unit, a replay or an unmatched
    // address gives "", so output for a single unit is unprefixed.
    return units_.size() > 1 && u != nullptr ? "unit " + protocol::hex(u->ups.adr()) + " " : "";
}

emulator::Answer Server::answer(const io::Received& request)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so a replayed request or one for no unit is tallied without a unit.
    last_unit_ = nullptr;
    // A reply (its CID2 field a return code) is no request, whoever sent it.
    const auto head = protocol::frame_head(request.frame);
    last_was_reply_ = head && protocol::is_return_code(head->cid2);
    if (last_was_reply_) {
        ++replies_;
    } else {
        ++requests_;
    }
    emulator::Answer a;
    if (replay_ != nullptr) {
        a = replay_->answer(request.frame);
        // A round of 0 keeps the last one seen, so the replay's round never falls back to 0.
        replay_round_ = a.round != 0 ? a.round : replay_round_;
        return a;
    }
    // The unit its address names; when none does, the first says why not.
    Unit* u = head ? unit_at(head->adr) : nullptr;
    // last_unit_ stays null, so tally() charges no unit and takes replay_round_, 0 outside a
    // replay, as the round.
    if (u == nullptr) return units_.front()->ups.answer(request.frame);
    last_unit_ = u;
    // A silenced unit gets an empty Answer with the note "silent", which goes out as no answer.
    if (std::chrono::steady_clock::now() < u->silent_until) {
        a.note = "silent";
        return a;
    }
    a = u->ups.answer(request.frame);
    // Only an answer meant for this unit moves its round, and a round of 0 keeps the previous one.
    if (a.for_it) u->round = a.round != 0 ? a.round : u->round;
    return a;
}

void Server::delivered(const io::Received& request, const emulator::Answer& a,
                       const emulator::Delivery& d)
{
    // Late only when nothing went out at once; then the late characters are the reply, and
    // d.written counts within them.
    const bool late = a.now.empty() && !a.late.empty();
    const std::string& reply = late ? a.late : a.now;
    // d.written is short of the reply when a write was cut, so sent holds only what went out.
    const std::string sent = reply.substr(0, d.written);
    std::size_t round = 0;
    std::string after_script;
    const Unit* const u = tally(a, reply, d, round, after_script);
    const std::string who = unit_prefix(u);
    if (!after_script.empty()) {
        show(who + after_script);
        outputs_.trace(who + after_script);
    }
    std::string why = a.note;  // what the answer is, when not a plain reply
    if (!a.fault.empty()) why += (why.empty() ? "" : ": ") + a.fault;
    std::string note = why;
    if (!d.whole) note += (note.empty() ? "" : "; ") + ("not sent: " + d.cut);
    if (outputs_.tracing()) {
        trace_delivery(request, d, sent, late, who + "round " + std::to_string(round) + " ", note);
    }
    if (outputs_.has_json()) json_delivery(request, a, d, sent, late, round, u);
    // Frames over nine characters are named by the four characters from index 5; shorter ones are
    // shown whole.
    const std::string request_name =
        request.frame.size() > 9 ? request.frame.substr(5, 4) : protocol::printable(request.frame);
    const std::string outcome = reply.empty() ? "no answer"
                                : d.whole     ? "answered"
                                              : "not sent whole (" + d.cut + ")";
    show(who + "round " + std::to_string(round) + "  " + request_name + "  " + outcome +
         (late ? " late" : "") + (why.empty() ? "" : " (" + why + ")"));
}

Unit* Server::tally(const emulator::Answer& a, const std::string& reply,
                    const emulator::Delivery& d, std::size_t& round, std::string& after_script)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Unit* const u = last_unit_;
    round = u != nullptr ? u->round : replay_round_;
    // Each request lands in one counter, tested in this order. A silent unit's request is for_it
    // with an empty reply, so it counts as unanswered, not ignored.
    if (last_was_reply_) {
        // Counted as a reply heard already.
    } else if (!a.for_it) {
        ++ignored_;
    } else if (reply.empty()) {
        ++unanswered_;
    } else if (d.whole) {
        ++answered_;
    } else {
        ++not_sent_;
    }
    // A fault made on purpose (a scenario's, a typed one).
    if (a.for_it && !a.fault.empty()) ++faults_;
    // told_after_script limits the notice to once per unit, the first time an answer reports the
    // script over.
    if (u != nullptr && a.after_script && !u->told_after_script) {
        u->told_after_script = true;
        after_script = "round " + std::to_string(round) + ": after the script (" +
                       std::to_string(u->scenario.rounds.size()) +
                       " rounds), the state stays as it is";
    }
    return u;
}

void Server::trace_delivery(const io::Received& request, const emulator::Delivery& d,
                            const std::string& sent, bool late, const std::string& in_round,
                            const std::string& note)
{
    // The request's lines carry the time it was heard; the reply's line carries the time its first
    // character went out.
    const std::string at = stamp(since_start(d.heard)) + in_round;
    if (!request.noise.empty())
        outputs_.trace(at + "<- noise " + protocol::printable(request.noise));
    outputs_.trace(at + "<- " + protocol::printable(request.frame));
    // written is 0 both with no reply and with nothing of it sent, and either way the trace says
    // no answer.
    if (d.written > 0) {
        // Stamped when its first character went out, and its last.
        outputs_.trace(stamp(since_start(d.first)) + in_round + "-> " + protocol::printable(sent) +
                       (late ? " (late)" : "") + "  last " + std::to_string(since_start(d.last)) +
                       (note.empty() ? "" : "  " + note));
    } else {
        outputs_.trace(at + "-- no answer" + (note.empty() ? "" : "  " + note));
    }
}

void Server::json_delivery(const io::Received& request, const emulator::Answer& a,
                           const emulator::Delivery& d, const std::string& sent, bool late,
                           std::size_t round, const Unit* u)
{
    std::string line;
    // Keys are added in alphabetical order, each optional one only when it applies.
    io::JsonLine j(line);
    if (!d.whole) j.text("cut", d.cut);
    if (!a.fault.empty()) j.text("fault", a.fault);
    if (d.written > 0) j.number("first", since_start(d.first)).number("last", since_start(d.last));
    if (late) j.boolean("late", true);
    if (!request.noise.empty()) j.text("noise", request.noise);
    if (!a.note.empty()) j.text("note", a.note);
    j.text("reply", sent)
        .text("request", request.frame)
        .integer("round", static_cast<long long>(round));
    j.number("t", since_start(d.heard));
    // The unit as everything else names it: two hex digits ("0A").
    if (u != nullptr) j.text("unit", protocol::hex(u->ups.adr()));
    j.close();
    // To the JSON file and, when publishing, the event log.
    outputs_.json(line);
}

void Server::echoed(const io::Received& own)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++echoes_;
    }
    if (outputs_.tracing()) {
        outputs_.trace(stamp(since_start(std::chrono::steady_clock::now())) + "<- own echo " +
                       protocol::printable(own.noise + own.frame));
    }
}

bool Server::has_unit(std::uint8_t adr) const
{
    return std::any_of(units_.begin(), units_.end(),
                       [adr](const auto& u) { return u->ups.adr() == adr; });
}

Json::Value Server::units_json() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Json::Value list(Json::arrayValue);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& u : units_) {
        Json::Value j(Json::objectValue);
        j["unit"] = protocol::hex(u->ups.adr());
        j["round"] = static_cast<Json::UInt64>(u->round);
        const auto place = u->ups.script_place();
        j["script"]["source"] = u->source;
        j["script"]["rounds"] = static_cast<Json::UInt64>(place.entries);
        // Shown counting from 1: a script about to play its first entry reports next 1.
        j["script"]["next"] = static_cast<Json::UInt64>(place.next + 1);
        j["script"]["stopped"] = place.held;
        j["state"] = emulator::state_json(u->ups.state());
        Json::Value armed(Json::objectValue);
        for (const auto& [cid2, kinds] : u->ups.armed()) armed[protocol::hex(cid2)] = kinds;
        j["armed"] = armed;
        // Negative once the silence is over, or for a default silent_until, so it is floored at 0.
        const auto left = std::chrono::duration<double>(u->silent_until - now).count();
        j["silent_for"] = left > 0 ? left : 0.0;
        list.append(j);
    }
    return list;
}

std::string Server::counts() const
{
    std::string s = std::to_string(requests_) + " requests, " + std::to_string(answered_) +
                    " answered, " + std::to_string(faults_) + " faults, " +
                    std::to_string(ignored_) + " not for it";
    // The first four counts always appear, as in "5 requests, 4 answered, 0 faults, 1 not for it";
    // the rest appear only when not zero.
    if (unanswered_ != 0) s += ", " + std::to_string(unanswered_) + " unanswered";
    if (not_sent_ != 0) s += ", " + std::to_string(not_sent_) + " replies not sent whole";
    if (replies_ != 0) s += "; " + std::to_string(replies_) + " replies heard";
    if (echoes_ != 0) s += ", " + std::to_string(echoes_) + " own echoes dropped";
    return s;
}

std::string Server::status() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string s = "status: " + counts();
    // A replay has no units, so its status is only the counts and the recording's round.
    if (replay_ != nullptr)
        return s + "; round " + std::to_string(replay_round_) + " of the recording";
    for (const auto& u : units_) {
        const std::size_t scripted = u->scenario.rounds.size();
        std::string round = std::to_string(u->round) + " of " + std::to_string(scripted);
        // A round past the script reads as "7 (after the script)" for a 5-round scenario, not "7
        // of 5".
        if (u->round > scripted) round = std::to_string(u->round) + " (after the script)";
        // Several units: a line each, under the counts.
        s += (units_.size() > 1 ? "\n  " : "; ") + unit_prefix(u.get()) + "round " + round + "; " +
             emulator::describe(u->ups.state());
    }
    return s;
}

std::string Server::summary() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string s = counts();
    if (replay_ != nullptr) {
        // Departures are requests that differed from the one recorded next.
        s += ", " + std::to_string(replay_->departures()) + " departures from the recording";
        if (!replay_->warning().empty()) s += " (recording: " + replay_->warning() + ")";
    }
    return s;
}

}  // namespace ups
