/*
 * Reads an earlier run's --json record into a Baseline and marks each case of this run against it.
 * read_baseline reads the file and hands the text to parse_baseline. parse_baseline insists on
 * "report": 1, takes the optional started, commit and digest texts, and passes each case through
 * case_then, refusing an id seen twice. mark_of reduces the verdicts then and now to standings and
 * looks the pair up in kMarkRows. not_run lists the baseline ids this run lacks. Every refusal is
 * a one-line std::invalid_argument that names the file and the field.
 */
#include "baseline.h"

#include <algorithm>
#include <stdexcept>

#include "common.h"
#include "json_text.h"

namespace conform {

namespace {

// Where a case stands in one run: passed, did not (failed, could not be
// decided, our side failed), not judged (it did not apply), not there.
enum class Standing { Absent, Passing, Failing, Unjudged };

// Only Pass counts as passing and only Skipped as unjudged; Fail, Inconclusive and Error all stand
// as failing.
Standing standing(Verdict v)
{
    if (v == Verdict::Pass) return Standing::Passing;
    return v == Verdict::Skipped ? Standing::Unjudged : Standing::Failing;
}

struct MarkRow {
    Standing then;
    Standing now;
    Mark mark;
};
// A case judged both times; any other judged now is new, one not judged now
// is not judged.
constexpr MarkRow kMarkRows[] = {
    {Standing::Passing, Standing::Passing, Mark::StillPassing},
    {Standing::Passing, Standing::Failing, Mark::NewlyFailing},
    {Standing::Failing, Standing::Passing, Mark::Fixed},
    {Standing::Failing, Standing::Failing, Mark::StillFailing},
};

// Serves both verdict_of's lookup by name and the list of names in a refusal, so its order is the
// order a user reads.
constexpr Verdict kVerdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Inconclusive,
                                 Verdict::Error, Verdict::Skipped};

[[noreturn]] void refuse(const std::string& path, const std::string& field, const std::string& why)
{
    throw std::invalid_argument("--baseline " + path + ": " + field + ": " + why);
}

// A text the record may leave out ("" then); of another type, refused.
std::string text_at(const Json::Value& v, const char* key, const std::string& path,
                    const std::string& field)
{
    // A parent that is not an object gives "" rather than a refusal, so a record with no "program"
    // still yields an empty commit.
    if (!v.isObject() || !v.isMember(key)) return "";
    if (!v[key].isString()) refuse(path, field, "not a text");
    return v[key].asString();
}

Baseline::Then case_then(const Json::Value& c, const std::string& path, const std::string& at)
{
    if (!c.isObject()) refuse(path, at, "not an object");
    // An empty id is refused as if missing, which keeps find and the duplicate check meaningful.
    if (!c["id"].isString() || c["id"].asString().empty())
        refuse(path, at + ".id", "the case's id, a text, is missing");
    if (!c["verdict"].isString())
        refuse(path, at + ".verdict", "the case's verdict, a text, is missing");
    const std::string name = c["verdict"].asString();
    const auto v = verdict_of(name);
    // The refusal lists every known name, e.g. "\"passed\" is not a verdict (pass, fail, ...)" in
    // kVerdicts order.
    if (!v) {
        std::string names;
        for (const Verdict k : kVerdicts)
            names += (names.empty() ? "" : ", ") + std::string(verdict_name(k));
        refuse(path, at + ".verdict", "\"" + name + "\" is not a verdict (" + names + ")");
    }
    return {c["id"].asString(), *v};
}

}  // namespace

const char* mark_name(Mark m)
{
    switch (m) {
        case Mark::StillPassing:
            return "still passing";
        case Mark::NewlyFailing:
            return "newly failing";
        case Mark::Fixed:
            return "fixed";
        case Mark::StillFailing:
            return "still failing";
        case Mark::New:
            return "new";
        case Mark::NotJudged:
            return "not judged";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

const Baseline::Then* Baseline::find(const std::string& id) const
{
    // A linear scan that returns the first match; parse_baseline keeps ids unique, so there is at
    // most one.
    const auto it =
        std::find_if(cases.begin(), cases.end(), [&](const Then& t) { return t.id == id; });
    return it == cases.end() ? nullptr : &*it;
}

std::optional<Verdict> verdict_of(const std::string& name)
{
    for (const Verdict v : kVerdicts) {
        if (name == verdict_name(v)) return v;
    }
    return std::nullopt;
}

Baseline parse_baseline(const std::string& text, const std::string& path)
{
    Json::Value v;
    try {
        v = io::parse_json(text);
    } catch (const io::JsonSyntax& e) {
        throw std::invalid_argument("--baseline " + path + ":" + e.what());
    }
    if (!v.isObject())
        refuse(path, "(the whole)", "not a JSON object: a run's record, as --json writes it");
    if (!v["report"].isIntegral() || v["report"].asInt64() != 1)
        refuse(path, "report", "the record's format, 1, is missing (is it vx40-conform's --json?)");
    Baseline b;
    b.path = path;
    b.started = text_at(v, "started", path, "started");
    b.commit = text_at(v["program"], "commit", path, "program.commit");
    b.catalogue_digest = text_at(v["catalogue"], "sha256", path, "catalogue.sha256");
    if (!v["cases"].isArray()) refuse(path, "cases", "the cases, a list, are missing");
    for (Json::ArrayIndex i = 0; i < v["cases"].size(); ++i) {
        const std::string at = "cases[" + std::to_string(i) + "]";
        Baseline::Then t = case_then(v["cases"][i], path, at);
        // The check runs before the push, so find only sees earlier cases and the second copy is
        // the one refused.
        if (b.find(t.id) != nullptr) refuse(path, at + ".id", "\"" + t.id + "\" is there twice");
        b.cases.push_back(std::move(t));
    }
    return b;
}

Baseline read_baseline(const std::string& path)
{
    std::string text;
    try {
        text = read_whole(path);
    } catch (const std::exception& e) {
        throw std::invalid_argument("--baseline " + path + ": " + e.what());
    }
    return parse_baseline(text, path);
}

Mark mark_of(const Baseline& b, const std::string& id, Verdict now)
{
    const Baseline::Then* then = b.find(id);
    // A case missing from the baseline is Absent, which matches no row; it falls through to the
    // tail below.
    const Standing was = then == nullptr ? Standing::Absent : standing(then->verdict);
    const Standing is = standing(now);
    // Pairs with no row end below: Skipped then and Pass now becomes New, while Pass then and
    // Skipped now becomes NotJudged.
    for (const MarkRow& row : kMarkRows) {
        if (row.then == was && row.now == is) return row.mark;
    }
    return is == Standing::Unjudged ? Mark::NotJudged : Mark::New;
}

std::vector<std::string> not_run(const Baseline& b, const std::vector<std::string>& ran)
{
    std::vector<std::string> gone;
    for (const Baseline::Then& t : b.cases) {
        // Iterates the baseline, so the ids come out in the earlier record's order, and each
        // lookup scans the whole list of ids that ran.
        if (std::find(ran.begin(), ran.end(), t.id) == ran.end()) gone.push_back(t.id);
    }
    return gone;
}

}  // namespace conform
