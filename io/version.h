// What each tool answers to --version: the version, the commit it was
// built from, and the build it is (CPU, C library, C++ string ABI).
#pragma once

#include <string>

#include "vx40_version_info.h"

namespace io {

inline std::string version_text(const std::string& program)
{
#if defined(__x86_64__)
    const std::string cpu = "x86-64";
#elif defined(__mips__) && defined(__mips_soft_float)
    const std::string cpu = "mipsel soft-float";
#elif defined(__mips__)
    const std::string cpu = "mipsel";
#else
    const std::string cpu = "another CPU";
#endif
#if defined(__GLIBC__)
    const std::string libc = "glibc";
#else
    const std::string libc = "musl";
#endif
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI == 0
    const std::string abi = "old string ABI";
#else
    const std::string abi = "C++11 string ABI";
#endif
    return program + " " + VX40_VERSION + "\ncommit " + VX40_COMMIT + "\nbuilt for " + cpu + ", " +
           libc + ", " + abi;
}

}  // namespace io
