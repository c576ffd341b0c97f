# Run as a script (cmake -P) by the test "thread_safety": compiles each of
# SOURCES with clang (CLANG) for its thread-safety analysis alone, with
# INCLUDES as include directories (both lists joined by "|"), and fails on the first finding. The code
# it checks declares which mutex guards what (vorn/core/mutex.hpp); this
# proves every access holds it. SHIM_DIR receives the <expected> stand-in an
# older clang needs.
include(${CMAKE_CURRENT_LIST_DIR}/ExpectedShim.cmake)
string(REPLACE "|" ";" SOURCES "${SOURCES}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
set(includes)
if(NOT EXISTS ${SHIM_DIR}/expected)
  vorn_expected_shim(${CLANG} ${SHIM_DIR} shim_written)
endif()
if(EXISTS ${SHIM_DIR}/expected)
  list(APPEND includes -I${SHIM_DIR})
endif()
foreach(dir IN LISTS INCLUDES)
  list(APPEND includes -I${dir})
endforeach()
set(failed)
foreach(source IN LISTS SOURCES)
  execute_process(
    COMMAND ${CLANG} -std=c++2b -fsyntax-only -Wno-everything -Wthread-safety -Werror ${includes} ${source}
    RESULT_VARIABLE rc
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("${out}")
    list(APPEND failed ${source})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "thread-safety findings in: ${failed}")
endif()
list(LENGTH SOURCES n)
message("thread-safety: ${n} files checked, nothing found")
