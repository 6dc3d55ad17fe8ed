// What the parts of vx40-conform share: a file read whole, times as text.
#pragma once

#include <string>

namespace conform {

// The file's bytes; std::runtime_error "cannot read: reason".
std::string read_whole(const std::string& path);
// Seconds to the millisecond, as every figure is given: "2.004 s".
std::string seconds_text(double s);

}  // namespace conform
