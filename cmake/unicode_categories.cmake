# Writes OUT, a header holding the code points of the general categories a
# word as typed may not hold (Cc, Cf, Zs, Zl, Zp), as sorted ranges of one
# category each, from the Unicode Character Database's UnicodeData.txt
# (Debian's unicode-data).
#   cmake -DDATA=/usr/share/unicode/UnicodeData.txt -DOUT=... -P unicode_categories.cmake
set(categories Cc Cf Zs Zl Zp)
list(JOIN categories "|" alternatives)
# Only the lines of those categories: "CODE;NAME;CATEGORY;...". A range of
# code points is two lines, "<..., First>" and "<..., Last>".
file(STRINGS "${DATA}" lines REGEX "^[0-9A-F]+;[^;]*;(${alternatives});")
if(NOT lines)
  message(FATAL_ERROR "${DATA}: no code point of the categories ${categories}")
endif()
set(ranges "")
set(first -1)
set(last -2)
set(kind "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+);([^;]*);([A-Z][a-z]);" fields "${line}")
  math(EXPR code "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(category "${CMAKE_MATCH_3}")
  math(EXPR next "${last} + 1")
  if(category STREQUAL kind AND (code EQUAL next OR name MATCHES ", Last>$"))
    set(last ${code})
  else()
    if(kind)
      list(APPEND ranges "${first}:${last}:${kind}")
    endif()
    set(first ${code})
    set(last ${code})
    set(kind ${category})
  endif()
endforeach()
list(APPEND ranges "${first}:${last}:${kind}")

list(LENGTH lines count)
list(LENGTH ranges range_count)
string(CONCAT text
  "// Made at build time from ${DATA} by cmake/unicode_categories.cmake:\n"
  "// ${count} code points in ${range_count} ranges.\n#pragma once\n\n#include <cstdint>\n\n"
  "namespace control::unicode {\n\n"
  "enum class Category : std::uint8_t { Cc, Cf, Zs, Zl, Zp };\n\n"
  "struct Range {\n    std::uint32_t first;\n    std::uint32_t last;\n"
  "    Category category;\n};\n\n"
  "// Sorted, none overlapping.\ninline constexpr Range kRanges[] = {\n")
foreach(range IN LISTS ranges)
  string(REPLACE ":" ";" parts "${range}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(GET parts 2 category)
  math(EXPR from "${from}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR to "${to}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND text "    {${from}, ${to}, Category::${category}},\n")
endforeach()
string(APPEND text "};\n\n}  // namespace control::unicode\n")
# Rewritten only when it changes, so nothing is rebuilt for nothing.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
