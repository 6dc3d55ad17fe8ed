// The tap's typed commands (and the control interface's): each for the
// UPS's next reply to a request; its counts and what is armed.
#include "tap.h"

#include <algorithm>
#include <sstream>

#include "json_text.h"
#include "number.h"
#include "text.h"
#include "vocabulary.h"
#include "wire_fault.h"

namespace ups {

namespace {

using io::Clock;

}  // namespace

// Handles the tap's typed and API commands: command_list pairs each verb with its argument pattern
// and help text, and run checks a line's words against it. command splits the line, has run answer
// it, then traces and publishes the line with that answer. Under mutex_, run either reports counts
// or stores one Change per request CID2 in changes_, built by arm, for the UPS's next reply to
// that request. A second command for a CID is refused while its change is still in changes_.
// status, summary and armed_json read the counters and changes_ under the same lock.
const std::vector<CommandInfo>& Tap::command_list()
{
    static const std::vector<CommandInfo> list = {
        {"drop", "CID", "not passed to the host (" + vocabulary::request_names() + ")", false},
        {"fault", "CID KIND...",
         "passed gone wrong: chksum, lchksum, rtn=1..255, rtn_info, late[=MS] (delayed), "
         "noise=TEXT, adr=0..255",
         false},
        {"spoof", "CID NAME VALUE", "passed with a value (41) or a status byte (44) changed",
         false},
        {"silent", "SECONDS", "no reply passed for that long", false},
        {"status", "", "requests, replies passed and changed, timeouts", false},
        {"help", "", "these commands", false},
    };
    return list;
}

std::string Tap::command(const std::string& line, bool api, std::uint64_t* event)
{
    const std::vector<std::string> w = typed_words(line);
    // A blank line gives an empty answer and is neither traced nor published.
    if (w.empty()) return "";
    std::string said = run(w);
    if (outputs_.tracing()) {
        outputs_.trace(stamp(now_t()) + (api ? "api: " : "typed: ") + protocol::printable(line) +
                       " -> " + said);
    }
    if (outputs_.publishing()) {
        std::string json;
        io::JsonLine j(json);
        if (api) j.boolean("api", true);
        j.text("said", said).number("t", now_t()).text("typed", line).close();
        const std::uint64_t n = outputs_.event(json);
        // *event is set only when publishing is on; otherwise the caller's value is left as it
        // was.
        if (event != nullptr) *event = n;
    }
    return said;
}

std::string Tap::run(const std::vector<std::string>& w)
{
    // w[0] relies on command having refused an empty word list.
    const auto c = std::find_if(command_list().begin(), command_list().end(),
                                [&w](const CommandInfo& i) { return i.verb == w[0]; });
    const std::size_t given = w.size() - 1;
    if (c == command_list().end()) {
        return "refused: \"" + w[0] +
               "\": expected one of: drop CID, fault CID KIND..., spoof CID NAME VALUE, silent "
               "SECONDS, status, help";
    }
    // Each space in the pattern separates one more argument: "CID KIND..." wants 2 and "CID NAME
    // VALUE" wants 3, while an empty pattern wants 0.
    const std::size_t wanted = c->arguments.empty()
                                   ? 0
                                   : 1 + static_cast<std::size_t>(std::count(
                                             c->arguments.begin(), c->arguments.end(), ' '));
    const bool several = c->arguments.find("...") != std::string::npos;
    // A pattern with "..." takes at least that many arguments, so "fault 41 chksum noise=x" passes
    // with 3. Every other pattern needs the exact count.
    if (several ? given < wanted : given != wanted) {
        return "refused: expected " + c->verb + (c->arguments.empty() ? "" : " ") + c->arguments;
    }
    // The lock is taken only after the syntax checks. counted takes no lock itself, so it must run
    // under this one.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (c->verb == "help") return help();
    if (c->verb == "status") return counted();
    if (c->verb == "silent") {
        const auto seconds = io::whole_number(w[1], 0, 86400);
        if (!seconds) return "refused: \"" + w[1] + "\" is not a number of seconds 0..86400";
        // With 0 seconds, silent_until_ becomes the current time.
        silent_until_ = Clock::now() + std::chrono::seconds(*seconds);
        return "ok: the UPS's replies held back for " + w[1] + " s";
    }
    const std::uint8_t cid = known_cid(w[1]);
    // known_cid gives 0 for any name it does not know, so 0 means refusal.
    if (cid == 0) return "refused: \"" + w[1] + "\" is not " + vocabulary::request_names();
    if (changes_.count(cid) != 0) {
        return "refused: the next 2A/" + w[1] + " reply is changed already; " + w[0] +
               " waits until it has gone";
    }
    Change change;
    std::string said = arm(w, change);
    // Only an answer starting with "ok:" stores the change; a refused arm leaves changes_
    // untouched.
    if (said.rfind("ok:", 0) == 0) changes_[cid] = change;
    return said;
}

std::string Tap::arm(const std::vector<std::string>& w, Change& c)
{
    if (w[0] == "drop") {
        // An engaged but empty once marks a drop, which armed_json reports as "drop".
        c.once = std::optional<emulator::WireFault>();
        return "ok: the UPS's next 2A/" + w[1] + " reply is not passed";
    }
    if (w[0] == "fault") {
        std::string why;
        const auto f = emulator::typed_wire_fault({w.begin() + 2, w.end()}, why);
        if (!f) return "refused: " + why;
        if (f->chunk != 0) return "refused: chunk is the simulator's, not passing traffic's";
        c.once = f;
        return "ok: the UPS's next 2A/" + w[1] + " reply goes wrong: " + f->kinds;
    }
    // run has already refused a CID that known_cid gives as 0.
    const std::uint8_t cid = known_cid(w[1]);
    try {
        c.spoof = emulator::named_change(w[2], w[3]);
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
    // A spoof fits only analog names on 41 and status names on 44, so "spoof 43 …" is always
    // refused.
    const bool fits =
        (cid == 0x41 && !c.spoof.analog.empty()) || (cid == 0x44 && !c.spoof.status.empty());
    // spoofed is filled even when the spoof is refused, but run then discards the whole Change.
    c.spoofed = w[2] + " " + w[3];
    return fits ? "ok: the UPS's next 2A/" + w[1] + " reply says " + w[2] + " " + w[3]
                : "refused: " + w[2] + " is not in the 2A/" + w[1] +
                      " reply (values are in 41, status bytes in 44)";
}

std::string Tap::counted() const
{
    return "status: " + std::to_string(requests_) + " requests, " + std::to_string(passed_) +
           " replies passed, " + std::to_string(changed_) + " changed, " +
           std::to_string(timeouts_) + " timeouts";
}

std::string Tap::status() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return counted();
}

Json::Value Tap::armed_json() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Json::Value armed(Json::objectValue);
    for (const auto& [cid2, c] : changes_) {
        // A spoof is reported first, then a fault's kinds, and otherwise "drop".
        armed[protocol::hex(cid2)] = !c.spoofed.empty()  ? "spoof " + c.spoofed
                                     : c.once && *c.once ? (*c.once)->kinds
                                                         : std::string("drop");
    }
    return armed;
}

std::string Tap::summary() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Unlike counted, this adds the requests for unnamed units, and only when there are any.
    return "tap: " + std::to_string(requests_) + " requests, " + std::to_string(passed_) +
           " replies passed, " + std::to_string(changed_) + " changed, " +
           std::to_string(timeouts_) + " timeouts" +
           (unrecorded_ > 0 ? ", " + std::to_string(unrecorded_) + " for no unit named" : "");
}

std::string Tap::help()
{
    std::string text = "commands (each for the UPS's next reply to that request):";
    for (const CommandInfo& c : command_list()) {
        // help leaves itself out of its own listing.
        if (c.verb == "help") continue;
        std::string line = "  " + c.verb + (c.arguments.empty() ? "" : " ") + c.arguments;
        // Pads to column 23, with at least one space after the arguments: "  silent SECONDS" is 16
        // characters and is padded to 23.
        line.resize(std::max<std::size_t>(line.size() + 1, 23), ' ');
        std::istringstream words(c.help);
        for (std::string word; words >> word;) {
            // Any word that would push the line past 90 characters starts a new line, indented 23
            // spaces.
            if (line.size() + word.size() > 90) {
                text += "\n" + line;
                line = std::string(23, ' ');
            }
            // No space is added after padding, which already ends in one.
            line += (line.back() == ' ' ? "" : " ") + word;
        }
        text += "\n" + line;
    }
    return text;
}

}  // namespace ups
