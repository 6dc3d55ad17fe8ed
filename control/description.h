// The API's description as one program serves it: the one description of
// every program's interface (control/openapi.json), cut to the paths and
// methods that program answers, and the components those name.
#pragma once

#include <string>
#include <vector>

namespace control {

// A resource a program answers: its method and its path with {} for a
// part taken as a capture ("/api/units/{}").
struct Served {
    std::string method;
    std::string pattern;
};

// The description `whole` (an OpenAPI 3 text) with only the operations
// `served` names, each as `whole` gives it, and the components they refer
// to, directly or through another. std::logic_error naming a resource that
// `whole` does not describe: a program describes all it answers.
std::string described(const std::string& whole, const std::vector<Served>& served);

}  // namespace control
