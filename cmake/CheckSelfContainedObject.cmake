# Fails when an object file depends on anything that a module's loader
# provides: a 64-bit absolute address in a loaded section (needs a base
# relocation) or a reference to another symbol than its own sections, the
# image base and what the checked objects themselves define (an import, a
# runtime library call). For code that runs before
# the module it belongs to is bound. A section named in ALLOWED_ABSOLUTE may
# hold absolute addresses of itself (a pointer to itself that tells whether the
# relocations were applied). A section named in LOADER_TABLES may hold
# absolute addresses of this object's own code: a table that only a loader
# reads, after it has relocated the module (the TLS callback table).
#   cmake -DOBJDUMP=<objdump> -DFILES=<object;...> [-DALLOWED_ABSOLUTE=<section;...>]
#         [-DLOADER_TABLES=<section;...>] -P CheckSelfContainedObject.cmake
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
set(found "")
# What the checked objects define: they may call one another.
set(defined "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -t ${file} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -t ${file} failed")
  endif()
  string(REPLACE "\n" ";" entries "${table}")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "\\(sec +([0-9]+)\\).* ([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "0")
      list(APPEND defined "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -r ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -r ${file} failed")
  endif()
  get_filename_component(name ${file} NAME)
  string(REPLACE "\n" ";" lines "${listing}")
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^RELOCATION RECORDS FOR \\[([^]]+)\\]")
      set(section "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(section MATCHES "^\\.debug" OR NOT line MATCHES "^[0-9a-f]+ +(IMAGE_REL_AMD64_[A-Z0-9]+) +(.+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    if(type STREQUAL "IMAGE_REL_AMD64_ADDR64" AND symbol STREQUAL section AND section IN_LIST ALLOWED_ABSOLUTE)
      continue()
    elseif(type STREQUAL "IMAGE_REL_AMD64_ADDR64" AND symbol MATCHES "^\\.text" AND section IN_LIST LOADER_TABLES)
      continue()
    elseif(type STREQUAL "IMAGE_REL_AMD64_ADDR64")
      list(APPEND found "${name} [${section}]: absolute address of ${symbol}")
    elseif(NOT symbol MATCHES "^\\.[a-z$.]+" AND NOT symbol STREQUAL "__ImageBase" AND NOT symbol IN_LIST defined)
      list(APPEND found "${name} [${section}]: refers to ${symbol}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " report)
  message(FATAL_ERROR "needs what only a bound module has:\n  ${report}")
endif()
message(STATUS "self-contained: ${FILES}")
