# Writes OUT, the bash completion of program NAME, from the options its own
# --help lists (PROGRAM: the built program): options after a dash, files
# otherwise. Called as: cmake -DPROGRAM=... -DNAME=... -DOUT=... -P completion.cmake
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REGEX MATCHALL "(^|[ ,\n])(--?[A-Za-z][A-Za-z0-9-]*)" found "${help}")
set(options "")
foreach(o ${found})
  string(REGEX REPLACE "^[ ,\n]" "" o "${o}")
  list(APPEND options "${o}")
endforeach()
list(REMOVE_DUPLICATES options)
list(SORT options)
list(JOIN options " " words)
string(REPLACE "-" "_" fn "${NAME}")
file(WRITE "${OUT}" "# bash completion for ${NAME}, made from its --help when it was built\n"
"_${fn}() {\n"
"  local cur=\${COMP_WORDS[COMP_CWORD]}\n"
"  if [[ \$cur == -* ]]; then\n"
"    mapfile -t COMPREPLY < <(compgen -W \"${words}\" -- \"\$cur\")\n"
"  else\n"
"    mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")\n"
"  fi\n"
"}\n"
"complete -o filenames -F _${fn} ${NAME}\n")
