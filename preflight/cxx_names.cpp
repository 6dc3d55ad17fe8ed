#include "cxx_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace preflight {

namespace {

std::string demangle(const std::string& name)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

// A demangled name with the string ABI taken out: the C++11 string and the
// old one read the same, the C++11 ABI's tag is dropped.
std::string without_string_abi(const std::string& mangled)
{
    std::string s = demangle(mangled);
    replace_all(s, "[abi:cxx11]", "");
    replace_all(s,
                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "std::string");
    replace_all(s, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "std::string");
    replace_all(s, "std::__cxx11::", "std::");
    return s;
}

// Whether a mangled name is of the C++11 string ABI.
bool uses_cxx11_abi(const std::string& mangled)
{
    return mangled.find("__cxx11") != std::string::npos ||
           mangled.find("B5cxx11") != std::string::npos;
}

// "A::B::f(int) const" as {"A::B", "f"}; a name without a scope as {"", name}.
std::pair<std::string, std::string> split_member(const std::string& name)
{
    const std::string head = name.substr(0, name.find('('));
    const auto scope = head.rfind("::");
    if (scope == std::string::npos) return {"", head};
    return {head.substr(0, scope), head.substr(scope + 2)};
}

std::string list_some(const std::vector<std::string>& names, std::size_t most)
{
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) {
        out += (i == 0 ? "" : ", ") + without_string_abi(names[i]);
    }
    if (names.size() > most) out += " and " + std::to_string(names.size() - most) + " more";
    return out;
}

}  // namespace preflight
