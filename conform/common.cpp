/*
 * A file read whole as bytes, and a time as text to the millisecond.
 */
#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace conform {

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // errno here is the open's failure; in.bad() below catches a failure during the read.
    if (!in) throw std::runtime_error(std::string("cannot read: ") + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read it whole");
    return text;
}

std::string seconds_text(double s)
{
    char text[32];
    // 2.0037 gives "2.004 s".
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

}  // namespace conform
