# Writes OUT, a header that holds text files (pages, their scripts and
# styles, the API's description: the files editors and linters read) as C++
# text, each a constant of NAMESPACE.
#   cmake -DNAMESPACE=ns -DFILES="kName=path;kOther=path" -DOUT=... -P embed_files.cmake
set(delimiter "vx40file")
set(text "// Made at build time from the files named below; edit those.\n#pragma once\n\nnamespace ${NAMESPACE} {\n")
foreach(pair ${FILES})
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 file)
  file(READ "${file}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the text that ends the literal: )${delimiter}\"")
  endif()
  get_filename_component(base "${file}" NAME)
  string(APPEND text "// ${base}\ninline constexpr char ${name}[] = R\"${delimiter}(${content})${delimiter}\";\n")
endforeach()
string(APPEND text "}  // namespace ${NAMESPACE}\n")
# Rewritten only when it changes, so nothing is rebuilt for nothing.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
