# `cmake --install` of the tools, as the vx40-tools package lays them out
# (debian/): the programs in bin/; the x86-64 plug-in and the settings
# example in lib/vx40/ and share/vx40/, where vx40-bench finds its defaults;
# a manual page and a bash completion for each program, both made from the
# program's own --help (and --version), so the options have one source.
find_program(VX40_HELP2MAN help2man)
if(NOT VX40_HELP2MAN)
  message(FATAL_ERROR "VX40_INSTALL_TOOLS needs help2man (the manual pages)")
endif()
set(vx40_tool_names
  "vx40-bench=drive the VX40 plug-in as its host does, against an emulated UPS or a real line"
  "vx40-ups=the emulated VX40 UPS on a serial line, or a tap between a real host and a real UPS"
  "vx40-conform=the host graded from the line, a catalogue of field faults played at it"
  "vx40-report=the report page of vx40-bench, made from a saved --json file"
  "vx40-preflight=will a vx40.so load on a controller's root filesystem, and if not, which build would")
set(vx40_tool_docs "")
foreach(entry ${vx40_tool_names})
  string(REGEX REPLACE "=.*" "" p "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" what "${entry}")
  set(man ${PROJECT_BINARY_DIR}/man/${p}.1)
  set(completion ${PROJECT_BINARY_DIR}/completions/${p})
  add_custom_command(OUTPUT ${man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VX40_HELP2MAN} --no-info --section=1 --name=${what} --output=${man} $<TARGET_FILE:${p}>
    DEPENDS ${p} COMMENT "manual page of ${p}" VERBATIM)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${p}> -DNAME=${p} -DOUT=${completion}
            -P ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
    DEPENDS ${p} ${PROJECT_SOURCE_DIR}/cmake/completion.cmake COMMENT "bash completion of ${p}" VERBATIM)
  list(APPEND vx40_tool_docs ${man} ${completion})
  install(TARGETS ${p} RUNTIME DESTINATION bin)
  install(FILES ${man} DESTINATION share/man/man1)
  install(FILES ${completion} DESTINATION share/bash-completion/completions)
endforeach()
add_custom_target(vx40_tool_docs ALL DEPENDS ${vx40_tool_docs})
install(TARGETS vx40 LIBRARY DESTINATION lib/vx40)
install(FILES ${PROJECT_SOURCE_DIR}/examples/settings.json DESTINATION share/vx40)
