// vx40-ups's typed commands (and the control interface's, the same): the
// one table, each command, a scenario loaded while serving.
#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "json_text.h"
#include "number.h"
#include "text.h"
#include "vocabulary.h"
#include "wire_fault.h"

namespace ups {

// Looks the word up in the vocabulary and returns its CID2, or 0 when the word is not a request
// name; drop and fault refuse on 0.
std::uint8_t known_cid(const std::string& word)
{
    const vocabulary::Request* r = vocabulary::find_request(word);
    return r != nullptr ? r->cid2 : 0;
}

// Splits the line at whitespace and lowers each word's case up to its first "=", so "SET
// Noise=AbC" gives "set" and "noise=AbC". A blank line gives no words.
std::vector<std::string> typed_words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        // Typed as a person types: any case, but for a value after "="
        // (noise=TEXT is sent as typed).
        const auto key_end =
            word.begin() + static_cast<std::ptrdiff_t>(std::min(word.find('='), word.size()));
        // find gives npos for a word with no "=", and min clamps that to the word's size, so the
        // whole word is lowered.
        std::transform(word.begin(), key_end, word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        words.push_back(word);
    }
    return words;
}

// Built on the first call and kept. run takes the first entry whose verb matches and checks the
// words after the verb against its counts. help and command_list list the entries in this order.
const std::vector<Server::Command>& Server::commands()
{
    // {verb, arguments, fewest and most arguments, said to a unit, help, handler}
    static const std::vector<Command> table = {
        {"set", "NAME VALUE", 2, 2, true,
         "a value or a status byte now (set input_v_ab 180, set inverter fault)",
         [](Server& s, Unit* u, const Words& w) { return s.set(*u, w); }},
        {"drop", "CID", 1, 1, true,
         "the next 2A/CID reply is not sent (" + vocabulary::request_names() + ")",
         [](Server& s, Unit* u, const Words& w) { return s.drop(*u, w); }},
        {"fault", "CID KIND...", 2, 8, true,
         "the next 2A/CID reply goes wrong; KIND: " + emulator::typed_fault_kinds(),
         [](Server& s, Unit* u, const Words& w) { return s.fault(*u, w); }},
        {"silent", "SECONDS", 1, 1, true, "no answer at all for that long",
         [](Server& s, Unit* u, const Words& w) { return s.silent(*u, w); }},
        {"scenario", "ACTION [FILE]", 1, 2, true,
         "the script: load FILE (its state now, its rounds from the first), stop (rounds go on "
         "unscripted), start (the script goes on), step (its next round's changes now)",
         [](Server& s, Unit* u, const Words& w) { return s.scenario(*u, w); }},
        {"status", "", 0, 0, false,
         "requests served, faults sent, the round, values and alarm states",
         [](Server& s, Unit*, const Words&) { return s.status(); }},
        {"help", "", 0, 0, false,
         "on a bus of several units, a command to one begins with its address (02 set "
         "inverter fault)",
         [](Server&, Unit*, const Words&) { return help(); }},
    };
    return table;
}

std::string Server::help()
{
    std::string text = "commands:";
    for (const Command& c : commands()) {
        std::string usage =
            "  " + std::string(c.verb) + (*c.arguments != '\0' ? " " : "") + c.arguments;
        // The help starts at column 21, or two columns after a longer usage: "  set NAME VALUE" is
        // 16 columns and is padded to 21, while "  scenario ACTION [FILE]" is 24 columns, so its
        // help starts at 26.
        if (!c.help.empty()) usage.resize(std::max<std::size_t>(usage.size() + 2, 21), ' ');
        // Lines of at most 90 columns, broken after a word.
        std::string line = usage;
        std::istringstream words(c.help);
        bool first = true;
        // The first word always joins the usage line, even past 90 columns. Each later word that
        // would pass 90 starts a new line, indented 21 spaces.
        for (std::string word; words >> word; first = false) {
            if (!first && line.size() + 1 + word.size() > 90) {
                text += "\n" + line;
                line = std::string(21, ' ') + word;
            } else {
                line += (first ? "" : " ") + word;
            }
        }
        text += "\n" + line;
    }
    return text;
}

// The table as plain entries for the control interface, in the table's order.
std::vector<CommandInfo> Server::command_list()
{
    std::vector<CommandInfo> list;
    for (const Command& c : commands())
        list.push_back({c.verb, c.arguments, c.help, c.changes_ups});
    return list;
}

std::string Server::command(const std::string& line, bool api, std::uint64_t* event)
{
    const Words w = typed_words(line);
    // A line of no words is answered with "" and leaves no trace and no event.
    if (w.empty()) return "";
    const std::string answer = run(w);
    said(line, answer, api, event);
    return answer;
}

// Logs each exchange as a trace line marked typed or api. Only when JSON output is on, it also
// writes a JSON line and puts that line's number in *event; otherwise *event keeps whatever it
// held.
void Server::said(const std::string& line, const std::string& answer, bool api,
                  std::uint64_t* event)
{
    outputs_.trace(stamp(since_start(std::chrono::steady_clock::now())) +
                   (api ? "api: " : "typed: ") + protocol::printable(line) + " -> " + answer);
    if (outputs_.has_json()) {
        std::string json;
        io::JsonLine j(json);
        if (api) j.boolean("api", true);
        j.text("said", answer)
            .number("t", since_start(std::chrono::steady_clock::now()))
            .text("typed", line)
            .close();
        const std::uint64_t n = outputs_.json(json);
        if (event != nullptr) *event = n;
    }
}

std::string Server::run(const Words& typed)
{
    // A unit's address first (hex, as on the wire), on a bus of several.
    Words w = typed;
    // With one unit no address is needed; on a bus u stays null until the first word names a unit.
    Unit* u = units_.size() == 1 ? units_.front().get() : nullptr;
    const auto adr = io::hex_byte(w[0]);
    // The first word counts as an address only when other words follow it. A recording is refused
    // before any lookup. The address is erased so that w[0] is the verb.
    if (adr && w.size() > 1) {
        if (replay_ != nullptr) return "refused: serving a recording, which has no units";
        u = unit_at(static_cast<std::uint8_t>(*adr));
        if (u == nullptr) return "refused: no unit at " + w[0] + " (units: " + unit_list() + ")";
        w.erase(w.begin());
    }
    for (const Command& c : commands()) {
        if (w[0] != c.verb) continue;
        // Only the commands that change a unit are refused on a recording; status and help still
        // answer.
        if (c.changes_ups && replay_ != nullptr) {
            return "refused: serving a recording, which these do not change";
        }
        // w holds at least the verb here, so w.size() - 1 is the number of arguments: "set x"
        // gives 1, below set's fewest of 2.
        if (w.size() - 1 < c.fewest || w.size() - 1 > c.most) {
            return "refused: expected " + std::string(c.verb) + (*c.arguments != '\0' ? " " : "") +
                   c.arguments;
        }
        // Checked after the count, so a wrong count is refused with its usage first. The example
        // uses the first unit's address.
        if (c.changes_ups && u == nullptr) {
            return "refused: " + std::to_string(units_.size()) + " units on the line (" +
                   unit_list() + "): say which, as in " + protocol::hex(units_.front()->ups.adr()) +
                   " " + c.verb + (*c.arguments != '\0' ? " " : "") + c.arguments;
        }
        return c.run(*this, u, w);
    }
    // Quotes the first word as typed, which is the address when one was given on a bus.
    return "refused: \"" + typed[0] + "\": not a command (help lists them)";
}

std::string Server::set(Unit& u, const Words& w)
{
    try {
        // named_change throws for a name or value it does not accept, and the refusal then lists
        // the names it knows. set's count of exactly 2 arguments makes w[1] and w[2] present.
        u.ups.set(emulator::named_change(w[1], w[2]));
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what() + "; names: " + emulator::known_names();
    }
    return "ok: " + unit_prefix(&u) + w[1] + " " + w[2];
}

namespace {

std::string refused_twice(const std::string& cid, const std::string& armed)
{
    return "refused: the next 2A/" + cid + " reply already goes wrong (" + armed +
           "); a reply takes one fault, and fault " + cid + " takes several kinds at once";
}

}  // namespace

std::string Server::drop(Unit& u, const Words& w)
{
    const std::uint8_t cid = known_cid(w[1]);
    if (cid == 0) return "refused: \"" + w[1] + "\" is not " + vocabulary::request_names();
    // once with no fault asks for a drop. A non-empty answer describes what is already armed for
    // that CID2, and the command is refused with that description.
    if (const std::string armed = u.ups.once(cid, std::nullopt); !armed.empty()) {
        return refused_twice(w[1], armed);
    }
    return "ok: the next 2A/" + w[1] + " reply " + unit_prefix(&u) + "is dropped";
}

std::string Server::fault(Unit& u, const Words& w)
{
    const std::uint8_t cid = known_cid(w[1]);
    if (cid == 0) return "refused: \"" + w[1] + "\" is not " + vocabulary::request_names();
    std::string why;
    // The kinds are every word after the CID, one to seven of them given the table's count of
    // 2..8. On failure typed_wire_fault leaves the reason in why.
    const auto f = emulator::typed_wire_fault(Words(w.begin() + 2, w.end()), why);
    if (!f) return "refused: " + why;
    if (const std::string armed = u.ups.once(cid, f); !armed.empty()) {
        return refused_twice(w[1], armed);
    }
    return "ok: the next 2A/" + w[1] + " reply " + unit_prefix(&u) + "goes wrong: " + f->kinds;
}

std::string Server::silent(Unit& u, const Words& w)
{
    // Accepts 0 to 86400, which is a day in seconds. A value of 0 sets silent_until to now,
    // replacing any later end of a silence.
    const auto seconds = io::whole_number(w[1], 0, 86400, 10);
    if (!seconds) return "refused: \"" + w[1] + "\" is not a number of seconds 0..86400";
    const std::lock_guard<std::mutex> lock(mutex_);
    u.silent_until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    return "ok: " + unit_prefix(&u) + "silent for " + w[1] + " s";
}

namespace {

// 1 << 20 is 1048576 bytes.
constexpr off_t kMostScenarioBytes = 1 << 20;

// A scenario file read while the run goes on, into `text`: a regular file
// only, of at most kMostScenarioBytes, opened without waiting (a FIFO, or a
// file turned into one after a look at it, would keep the command, and the
// run's end, waiting for ever). The reason it cannot be, or "".
std::string read_regular(const std::string& path, std::string& text)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer. The checks below
    // call fstat on this descriptor, so they judge the file actually opened rather than looking at
    // the path again.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string("cannot read: ") + std::strerror(errno);
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_size > kMostScenarioBytes) {
        why = std::to_string(st.st_size) + " bytes: a scenario loaded while serving is at most " +
              std::to_string(kMostScenarioBytes) + " (give a bigger one with --scenario)";
    }
    char buf[65536];
    // n starts at 1 only so the loop is entered. The loop ends at end of file (n == 0), on a read
    // error, or once why is set. EINTR sets n back to 1 and reads again.
    for (ssize_t n = 1; why.empty() && n > 0;) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            n = 1;
        else if (n < 0)
            why = std::string("cannot read: ") + std::strerror(errno);
        else
            text.append(buf, static_cast<std::size_t>(n));
        // Checked after each read as well, since the file may grow after fstat: a file of 1048000
        // bytes that gains 1000 more fails here.
        if (static_cast<off_t>(text.size()) > kMostScenarioBytes)
            why = "grew past the limit while read";
    }
    // Reached on every path after a successful open. When why is set, text may hold part of the
    // file, and the caller ignores it.
    close(fd);
    return why;
}

}  // namespace

std::string Server::load_into(Unit& u, emulator::Scenario s, const std::string& source)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // The line's thread answers under this lock: the rounds it reads are
    // replaced while it cannot.
    u.scenario = std::move(s);
    u.source = source;
    u.told_after_script = false;
    // The scenario is stored in the unit first, so restart is given the address of the unit's own
    // rounds rather than those of the moved-from argument. told_after_script is cleared for the
    // new script.
    u.ups.restart(u.scenario.ups, &u.scenario.rounds);
    return "ok: " + unit_prefix(&u) + "scenario " + source + " loaded, " +
           std::to_string(u.scenario.rounds.size()) + " rounds from the next";
}

std::string Server::scenario(Unit& u, const Words& w)
{
    const std::string& action = w[1];
    if (action == "load") {
        if (w.size() != 3) return "refused: expected scenario load FILE";
        std::string text;
        // An unreadable file, or a scenario_from that throws, is refused before load_into takes
        // the lock, so the running scenario stays as it was.
        if (std::string why = read_regular(w[2], text); !why.empty()) {
            return "refused: scenario " + w[2] + ": " + why;
        }
        try {
            return load_into(u, emulator::scenario_from(w[2], text), w[2]);
        } catch (const std::exception& e) {
            return std::string("refused: ") + e.what();
        }
    }
    // Every action other than load takes no FILE, although the table allows two arguments for all
    // of them.
    if (w.size() != 2) return "refused: expected scenario " + action + " (only load takes a FILE)";
    if (action == "stop" || action == "start") {
        // stop calls hold_script(true) and start calls hold_script(false).
        u.ups.hold_script(action == "stop");
        return "ok: " + unit_prefix(&u) + "scenario " +
               (action == "stop" ? "stopped: rounds go on unscripted" : "goes on");
    }
    if (action == "step") {
        // The place is read before the step so that the answer names the round applied, counted
        // from 1: next 0 of 5 entries reports round 1 of 5.
        const auto before = u.ups.script_place();
        if (!u.ups.step_script()) return "refused: the script has no round left";
        return "ok: " + unit_prefix(&u) + "scenario round " + std::to_string(before.next + 1) +
               " of " + std::to_string(before.entries) + " applied now";
    }
    return "refused: \"" + action + "\" is not load, start, stop or step";
}

// Takes a scenario that is already parsed, for unit adr, through the control interface. It
// bypasses run and read_regular but is refused in the same two cases, and it is logged, marked
// api, as the typed line with the address first.
std::string Server::load(std::uint8_t adr, emulator::Scenario s, const std::string& source,
                         std::uint64_t* event)
{
    const std::string line = protocol::hex(adr) + " scenario load " + source;
    Unit* u = unit_at(adr);
    const std::string answer =
        replay_ != nullptr ? "refused: serving a recording, which these do not change"
        : u == nullptr
            ? "refused: no unit at " + protocol::hex(adr) + " (units: " + unit_list() + ")"
            : load_into(*u, std::move(s), source);
    said(line, answer, true, event);
    return answer;
}

}  // namespace ups
