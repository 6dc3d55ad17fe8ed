// The verdicts as a table for a person or as one JSON object.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

namespace preflight {

// `width`: the terminal's columns, details and advice broken at blanks to
// fit (0: each on one line, as for a pipe).
void write_table(std::ostream& out, const std::string& root, const std::string& host,
                 const std::vector<Verdict>& verdicts, bool colour, std::size_t width = 0);
void write_json(std::ostream& out, const std::string& root, const std::string& host,
                const std::vector<Verdict>& verdicts);

}  // namespace preflight
