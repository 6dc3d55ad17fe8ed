/*
 * Builds the HTTP routes of the control API for the two modes, a server of units and a tap. A JSON
 * body posted to a command route is checked against that command's usage text and turned into the
 * one-line command a user would type, which the mode's command function runs; the text it answers
 * is then mapped to an HTTP status. Both modes get the page assets, program info, command table,
 * status and summary from common_routes. Serving adds units, per-unit commands and scenario
 * loading, and the tap adds its armed list. Route lambdas hold the server, tap and event log by
 * reference, so those must outlive the routes.
 */
#include "api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "control_assets.h"
#include "json_text.h"
#include "number.h"
#include "scenario.h"
#include "text.h"

namespace ups {

namespace {

using control::error_response;
using control::json_response;
using control::Request;
using control::Response;
using control::Route;
using Captures = std::vector<std::string>;

// An argument of a usage: "CID", "KIND..." (several), "[FILE]" (optional).
struct Field {
    std::string name;
    bool optional = false;
    bool several = false;
};

// Each whitespace-separated word becomes one field: a leading '[' marks it optional, "..."
// anywhere marks it several, and the name keeps only its letters, lowercased, so "[FILE]" gives
// optional "file" and "KIND..." gives several "kind".
std::vector<Field> fields_of(const std::string& arguments)
{
    std::vector<Field> fields;
    std::istringstream in(arguments);
    for (std::string word; in >> word;) {
        Field f;
        f.optional = word.front() == '[';
        f.several = word.find("...") != std::string::npos;
        for (const char c : word) {
            if (std::isalpha(static_cast<unsigned char>(c)) != 0)
                f.name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        fields.push_back(f);
    }
    return fields;
}

// One word of a command from a JSON value: a text without spaces, or a number.
std::optional<std::string> word_of(const Json::Value& v)
{
    std::string text;
    if (v.isString()) {
        text = v.asString();
    } else if (v.isIntegral()) {
        // Integers that fit a signed 64-bit value print signed; only larger ones go through the
        // unsigned branch.
        text = v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
    } else if (v.isDouble()) {
        // The shortest text that reads back as the number: 219.8 as typed.
        char buf[32];
        // std::to_chars with no format or precision writes the shortest form that round-trips, so
        // 219.8 stays "219.8" rather than a long expansion.
        const auto end = std::to_chars(buf, buf + sizeof buf, v.asDouble()).ptr;
        text.assign(buf, end);
    } else {
        // Booleans, null, arrays and objects are not words.
        return std::nullopt;
    }
    // As typed: printable UTF-8, no spaces.
    if (!control::printable_word(text)) return std::nullopt;
    return text;
}

// The hint added to body errors; for arguments "CID [FILE]" it gives "<verb> takes cid, file", and
// with no arguments "<verb> takes no field".
std::string usage(const CommandInfo& c)
{
    std::string names;
    for (const Field& f : fields_of(c.arguments)) names += (names.empty() ? "" : ", ") + f.name;
    return c.verb + (names.empty() ? " takes no field" : " takes " + names);
}

// What a command's answer is as HTTP: done, or refused and why; a table of
// the refusals' words and the status that fits each.
unsigned status_of(const std::string& said)
{
    // Substring search in table order, first hit wins, so the specific refusals must come before
    // the catch-all "refused:"; "refused: no unit at 03" hits the second entry and gives 404, not
    // 422.
    static const std::pair<const char*, unsigned> kinds[] = {
        {"ok:", 200},      {"refused: no unit at", 404},
        {"already", 409},  {"serving a recording", 409},
        {"refused:", 422},
    };
    for (const auto& [words, status] : kinds) {
        if (said.find(words) != std::string::npos) return status;
    }
    // A text matching none of the words counts as done.
    return 200;
}

Response answered(const std::string& said, std::uint64_t event)
{
    Json::Value v(Json::objectValue);
    const unsigned status = status_of(said);
    v["said"] = control::printable(said);
    v["ok"] = status == 200;
    // Refusals repeat the said text under "error" as well.
    if (status != 200) v["error"] = v["said"];
    // Zero means no event was logged, so the field is left out.
    if (event != 0) v["event"] = static_cast<Json::UInt64>(event);
    return json_response(v, status);
}

Response text_asset(const char* text, const char* type)
{
    return control::content(text, type);
}

// The routes both modes have: the page, the program, the commands' table,
// status and summary (the server adds the API's description).
std::vector<Route> common_routes(const std::vector<CommandInfo>& table,
                                 const control::EventLog& events, const ApiAbout& about,
                                 std::function<std::string()> status,
                                 std::function<std::string()> summary)
{
    std::vector<Route> r;
    r.push_back({"GET", "/", [](const Request&, const Captures&) {
                     return text_asset(control::assets::kLiveHtml, "text/html; charset=utf-8");
                 }});
    r.push_back({"GET", "/live.js", [](const Request&, const Captures&) {
                     return text_asset(control::assets::kLiveJs, "text/javascript; charset=utf-8");
                 }});
    r.push_back({"GET", "/live.css", [](const Request&, const Captures&) {
                     return text_asset(control::assets::kLiveCss, "text/css; charset=utf-8");
                 }});
    // The lambda keeps a reference to the event log and a copy of about, read on each request.
    r.push_back({"GET", "/api", [&events, about](const Request&, const Captures&) {
                     Json::Value v(Json::objectValue);
                     v["program"] = "vx40-ups";
                     v["mode"] = about.mode;
                     v["started"] = about.started;
                     v["next_event"] = static_cast<Json::UInt64>(events.next());
                     v["oldest_event"] = static_cast<Json::UInt64>(events.oldest());
                     return json_response(v);
                 }});
    // The table is copied into the lambda, and the fields are derived again from the usage text on
    // every request.
    r.push_back({"GET", "/api/commands", [table](const Request&, const Captures&) {
                     Json::Value list(Json::arrayValue);
                     for (const CommandInfo& c : table) {
                         Json::Value j(Json::objectValue);
                         j["verb"] = c.verb;
                         j["arguments"] = c.arguments;
                         j["help"] = c.help;
                         j["to_unit"] = c.to_unit;
                         j["fields"] = Json::Value(Json::arrayValue);
                         for (const Field& f : fields_of(c.arguments)) {
                             Json::Value field(Json::objectValue);
                             field["name"] = f.name;
                             field["optional"] = f.optional;
                             field["several"] = f.several;
                             j["fields"].append(field);
                         }
                         list.append(j);
                     }
                     return json_response(list);
                 }});
    r.push_back({"GET", "/api/status", [status](const Request&, const Captures&) {
                     Json::Value v(Json::objectValue);
                     v["status"] = status();
                     return json_response(v);
                 }});
    r.push_back({"GET", "/api/summary", [summary](const Request&, const Captures&) {
                     Json::Value v(Json::objectValue);
                     v["summary"] = summary();
                     return json_response(v);
                 }});
    return r;
}

// A command of the table given at `prefix` ("" or "02 "), run as typed.
Response run_command(const std::vector<CommandInfo>& table, const std::string& verb,
                     const std::string& body, const std::string& prefix,
                     const std::function<std::string(const std::string&, std::uint64_t*)>& run)
{
    // Exact verb match; an unknown verb answers 404 with every known verb listed.
    const auto c = std::find_if(table.begin(), table.end(),
                                [&verb](const CommandInfo& i) { return i.verb == verb; });
    if (c == table.end()) {
        std::string verbs;
        for (const CommandInfo& i : table) verbs += (verbs.empty() ? "" : ", ") + i.verb;
        return error_response(404, "\"" + verb + "\": not a command (" + verbs + ")");
    }
    std::string why;
    const auto words = command_words(*c, body, why);
    if (!words) return error_response(400, why);
    std::uint64_t event = 0;
    // The prefix makes a unit's command read as typed, such as "02 verb args"; run may set event,
    // which otherwise stays 0.
    const std::string said = run(prefix + *words, &event);
    return answered(said, event);
}

// No value means the capture is not an address, and the routes answer it as "no unit".
std::optional<std::uint8_t> unit_of(const std::string& text)
{
    return io::hex_byte(text);
}

}  // namespace

std::optional<std::string> command_words(const CommandInfo& c, const std::string& body,
                                         std::string& why)
{
    Json::Value v(Json::objectValue);
    // An empty or all-whitespace body stays an empty object, so a command with no required field
    // needs no body.
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
        try {
            v = io::parse_json_unique(body);
        } catch (const io::JsonSyntax& e) {
            why = std::string("the body is not JSON: ") + e.what();
            return std::nullopt;
        }
    }
    // A valid JSON array, number or text is still refused: fields can only come from an object.
    if (!v.isObject()) {
        why = "the body must be a JSON object (" + usage(c) + ")";
        return std::nullopt;
    }
    const std::vector<Field> fields = fields_of(c.arguments);
    // Every key must name a field of the usage, so misspelled keys are refused rather than
    // ignored.
    for (const std::string& key : v.getMemberNames()) {
        if (std::none_of(fields.begin(), fields.end(),
                         [&key](const Field& f) { return f.name == key; })) {
            why = "unknown field \"" + key + "\" (" + usage(c) + ")";
            return std::nullopt;
        }
    }
    std::string line = c.verb;
    // Words are appended in the order of the usage, not of the body's keys.
    for (const Field& f : fields) {
        if (!v.isMember(f.name)) {
            if (f.optional) continue;
            why = "the field \"" + f.name + "\" is missing (" + usage(c) + ")";
            return std::nullopt;
        }
        const Json::Value& value = v[f.name];
        // Only a several field expands an array; for any other field the array reaches word_of and
        // is refused. With "KIND..." and {"kind":["a","b"]} the line becomes "<verb> a b".
        const bool list = f.several && value.isArray();
        if (list && value.empty()) {
            why = "the field \"" + f.name + "\" is an empty list";
            return std::nullopt;
        }
        // Runs once for a single value, or once per element of a list.
        for (Json::ArrayIndex i = 0; i < (list ? value.size() : 1); ++i) {
            const auto word = word_of(list ? value[i] : value);
            if (!word) {
                why = "the field \"" + f.name +
                      "\": expected a text without spaces (printable UTF-8) or a number" +
                      (f.several ? ", or a list of them" : "");
                return std::nullopt;
            }
            line += " " + *word;
        }
    }
    return line;
}

std::vector<Route> serving_routes(Server& server, const control::EventLog& events,
                                  const ApiAbout& about)
{
    // Static, so the table is built on the first call only, and the command routes use it without
    // capturing it.
    static const std::vector<CommandInfo> table = Server::command_list();
    std::vector<Route> r = common_routes(
        table, events, about, [&server] { return server.status(); },
        [&server] { return server.summary(); });
    // Every command route, whether general or for one unit, runs through this one function, so
    // they differ only in the prefix given to run_command.
    const auto run = [&server](const std::string& line, std::uint64_t* event) {
        return server.command(line, true, event);
    };
    r.push_back({"GET", "/api/units", [&server](const Request&, const Captures&) {
                     return json_response(server.units_json());
                 }});
    // Searches the current units for the one whose "unit" text equals the address in hex; an
    // address that does not parse skips every entry and falls through to the 404.
    r.push_back({"GET", "/api/units/{}", [&server](const Request&, const Captures& c) {
                     const auto adr = unit_of(c[0]);
                     for (const Json::Value& u : server.units_json()) {
                         if (adr && u["unit"].asString() == protocol::hex(*adr))
                             return json_response(u);
                     }
                     return error_response(404, "no unit at " + c[0]);
                 }});
    r.push_back({"POST", "/api/commands/{}", [run](const Request& q, const Captures& c) {
                     return run_command(table, c[0], q.body, "", run);
                 }});
    r.push_back(
        {"POST", "/api/units/{}/commands/{}", [run, &server](const Request& q, const Captures& c) {
             const auto adr = unit_of(c[0]);
             // An address that does not parse and one with no unit both answer 404 before the body
             // is read.
             if (!adr || !server.has_unit(*adr)) {
                 return error_response(404, "no unit at " + c[0]);
             }
             // The canonical hex of the parsed address is used as the prefix, not the text of the
             // path.
             return run_command(table, c[1], q.body, protocol::hex(*adr) + " ", run);
         }});
    r.push_back({"PUT", "/api/units/{}/scenario", [&server](const Request& q, const Captures& c) {
                     const auto adr = unit_of(c[0]);
                     if (!adr || !server.has_unit(*adr)) {
                         return error_response(404, "no unit at " + c[0]);
                     }
                     // Any exception from the parser becomes a 400 whose text starts with
                     // "scenario:"; the unit is untouched in that case.
                     emulator::Scenario s;
                     try {
                         s = emulator::parse_scenario(q.body);
                     } catch (const std::exception& e) {
                         return error_response(400, std::string("scenario: ") + e.what());
                     }
                     std::uint64_t event = 0;
                     // The parsed scenario is moved into the server under the label "(given)", and
                     // the answer's text sets the status as for commands.
                     const std::string said = server.load(*adr, std::move(s), "(given)", &event);
                     return answered(said, event);
                 }});
    return r;
}

std::vector<Route> tap_routes(Tap& tap, const control::EventLog& events, const ApiAbout& about)
{
    // Binds a reference to the list that command_list returns, once, on the first call.
    static const std::vector<CommandInfo>& table = Tap::command_list();
    std::vector<Route> r = common_routes(
        table, events, about, [&tap] { return tap.status(); }, [&tap] { return tap.summary(); });
    r.push_back({"GET", "/api/armed", [&tap](const Request&, const Captures&) {
                     return json_response(tap.armed_json());
                 }});
    // The same body checking as serving, with no unit prefix and the tap's own command function.
    r.push_back({"POST", "/api/commands/{}", [&tap](const Request& q, const Captures& c) {
                     return run_command(table, c[0], q.body, "",
                                        [&tap](const std::string& line, std::uint64_t* event) {
                                            return tap.command(line, true, event);
                                        });
                 }});
    return r;
}

}  // namespace ups
