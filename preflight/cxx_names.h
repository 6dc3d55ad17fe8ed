// C++ names as people read them: demangled, with the string ABI taken out
// (a host of the other string ABI defines the same names otherwise), and
// listed a few at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace preflight {

// A demangled name with the string ABI taken out: the C++11 string and the
// old one read the same, the C++11 ABI's tag is dropped.
std::string without_string_abi(const std::string& mangled);
// Whether a mangled name is of the C++11 string ABI.
bool uses_cxx11_abi(const std::string& mangled);
// "A::B::f(int) const" as {"A::B", "f"}; a name without a scope as {"", name}.
std::pair<std::string, std::string> split_member(const std::string& name);
// The first MOST of NAMES, each without its string ABI, and how many more.
std::string list_some(const std::vector<std::string>& names, std::size_t most);

}  // namespace preflight
