/*
 * Cuts the whole OpenAPI text down to what one program serves. It parses the text with jsoncpp
 * and, for each Served entry, copies the matching path item's operation and its method-independent
 * keys into a new paths object. It then drops every component not reachable by $ref from the kept
 * paths, and writes the result. Paths match through pattern_of, so "/api/units/{unit}" matches the
 * route pattern "/api/units/{}". A served operation with no description throws std::logic_error.
 */
#include "description.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include <json/value.h>
#include <json/writer.h>

#include "json_text.h"

namespace control {

namespace {

bool is_method(const std::string& key)
{
    static const char* const methods[] = {"get",     "put",  "post",  "delete",
                                          "options", "head", "patch", "trace"};
    return std::find(std::begin(methods), std::end(methods), key) != std::end(methods);
}

// "/api/units/{unit}" as a route gives it: "/api/units/{}".
std::string pattern_of(const std::string& path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        out += path[i];
        // On '{', i jumps to just before '}', so the next step appends the '}': "/a/{id}/b"
        // becomes "/a/{}/b". Without a '}', "/a/{x" becomes "/a/{".
        if (path[i] == '{') i = std::min(path.find('}', i), path.size()) - 1;
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every "$ref" within `v`, added to `refs`.
void refs_in(const Json::Value& v, std::set<std::string>& refs)
{
    if (v.isObject()) {
        for (const std::string& key : v.getMemberNames()) {
            if (key == "$ref" && v[key].isString()) refs.insert(v[key].asString());
            refs_in(v[key], refs);
        }
    } else if (v.isArray()) {
        for (const Json::Value& item : v) refs_in(item, refs);
    }
}

// What a local reference ("#/components/schemas/Unit") names in `doc`.
const Json::Value& at(const Json::Value& doc, const std::string& ref)
{
    static const Json::Value none;
    const Json::Value* v = &doc;
    // The walk starts after "#/" and takes keys split on '/': "#/components/schemas/Unit" visits
    // components, schemas, Unit. It stops at a value that is not an object.
    for (std::size_t from = 2; from <= ref.size() && v->isObject();) {
        const std::size_t end = std::min(ref.find('/', from), ref.size());
        const std::string key = ref.substr(from, end - from);
        if (!v->isMember(key)) return none;
        v = &(*v)[key];
        from = end + 1;
    }
    // A missing key, or a reference that is not local such as "other.json#/X", gives the shared
    // null value.
    return ref.rfind("#/", 0) == 0 ? *v : none;
}

// The components that the paths refer to, directly or through others, kept;
// the others (but the security schemes, named by the whole) left out.
void keep_named_components(Json::Value& doc)
{
    std::set<std::string> named;
    refs_in(doc["paths"], named);
    // Repeats until a pass adds nothing, so a chain Unit → Part → Kind is kept whole. Each pass
    // iterates over a copy, because refs_in inserts into named.
    for (std::size_t before = 0; before != named.size();) {
        before = named.size();
        for (const std::string& ref : std::set<std::string>(named)) refs_in(at(doc, ref), named);
    }
    Json::Value& components = doc["components"];
    for (const std::string& section : components.getMemberNames()) {
        if (section == "securitySchemes") continue;
        for (const std::string& name : components[section].getMemberNames()) {
            if (named.count("#/components/" + section + "/" + name) == 0)
                components[section].removeMember(name);
        }
        // A section left empty is removed as well.
        if (components[section].empty()) components.removeMember(section);
    }
}

// The operation `s` in the whole description's paths, copied into `paths`
// (with what its path item says of all its operations); false when none.
bool copy_operation(const Json::Value& whole, const Served& s, Json::Value& paths)
{
    const std::string method = lower(s.method);
    for (const std::string& path : whole.getMemberNames()) {
        const Json::Value& item = whole[path];
        // The first path whose pattern matches and that has the method is taken.
        if (pattern_of(path) != s.pattern || !item.isMember(method)) continue;
        for (const std::string& key : item.getMemberNames()) {
            // Keeps the served method and non-method keys such as "parameters". Another method of
            // the same path is copied only by its own Served entry, into the same paths[path].
            if (key == method || !is_method(key)) paths[path][key] = item[key];
        }
        return true;
    }
    return false;
}

}  // namespace

std::string described(const std::string& whole, const std::vector<Served>& served)
{
    Json::Value doc = io::parse_json(whole);
    Json::Value paths(Json::objectValue);
    for (const Served& s : served) {
        if (!copy_operation(doc["paths"], s, paths)) {
            throw std::logic_error(s.method + " " + s.pattern +
                                   " is answered but not described in control/openapi.json");
        }
    }
    doc["paths"] = paths;
    keep_named_components(doc);
    Json::StreamWriterBuilder b;
    // The output uses one-space indentation, keeps UTF-8 unescaped and ends with a newline.
    b["indentation"] = " ";
    b["emitUTF8"] = true;
    return Json::writeString(b, doc) + "\n";
}

}  // namespace control
