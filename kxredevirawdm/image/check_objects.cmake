# Fails when an object file of the driver image holds start-up code a
# kernel image cannot run: static constructors or destructors, or
# thread-local data. Run as `cmake -DOBJDUMP=... -DOBJECTS=a.obj;b.obj -P`.
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "\\.res$|\\.rc\\.")
    continue()  # the compiled resources
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${object} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${object}")
  endif()
  if(sections MATCHES "[ \t](\\.ctors|\\.dtors|\\.init_array|\\.fini_array|\\.tls\\$?|\\.CRT\\$[A-Z]*)[ \t\n]")
    message(FATAL_ERROR "${object} holds start-up code or thread-local data (${CMAKE_MATCH_1})")
  endif()
  list(APPEND checked ${object})
endforeach()
list(LENGTH checked count)
if(count EQUAL 0)
  message(FATAL_ERROR "no object files to check")
endif()
message(STATUS "${count} object files without start-up code")
