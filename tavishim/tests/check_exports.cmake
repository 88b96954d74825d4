# The shim exports exactly its sixteen overrides, without symbol versions, has no
# constructor, and needs nothing but the C library.
set(expected
  __fxstatat64 __lxstat __lxstat64 __xstat __xstat64 clock_gettime fstatat fstatat64
  gettimeofday lstat lstat64 mmap mmap64 stat stat64 statx)

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()

set(defined)
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z_]+) +([A-Z]+) +([A-Z]+) +([A-Z0-9]+) +(.+)$")
    set(ndx ${CMAKE_MATCH_4})
    set(name ${CMAKE_MATCH_5})
    if(NOT ndx STREQUAL "UND")
      list(APPEND defined "${name}")
    endif()
  endif()
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  found    ${defined}\n  expected ${expected}")
endif()

execute_process(COMMAND ${READELF} --dynamic --wide ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "\\((INIT|INIT_ARRAY|PREINIT_ARRAY)\\)")
  message(FATAL_ERROR "the shim has a constructor:\n${dynamic}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[libc\\.so\\.6\\]")
    message(FATAL_ERROR "the shim needs more than the C library: ${entry}")
  endif()
endforeach()
