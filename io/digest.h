// SHA-256 of a text, as lower-case hex: the digests the conformance reports
// give for the catalogue they ran and for each capture they wrote.
#pragma once

#include <string>
#include <string_view>

namespace io {

// The digest of `bytes`, 64 hex digits.
std::string sha256_hex(std::string_view bytes);
// The digest of a file's bytes; std::runtime_error naming the path when it
// cannot be read.
std::string sha256_file(const std::string& path);

}  // namespace io
