# libstdc++ 12 offers std::expected only to compilers that announce C++20
# concepts in full, and declares its destructor twice, trivial or not, by a
# requires-clause; clang before 16 accepts neither. vorn_expected_shim writes
# a copy of the header with one plain destructor into `out_dir`, for clang
# compiles (the fuzzers, the thread-safety check) to find before the real one.
# Sets `result_var` to TRUE when it wrote one.
function(vorn_expected_shim clang out_dir result_var)
  set(${result_var} FALSE PARENT_SCOPE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E echo "#include <expected>"
    COMMAND ${clang} -std=c++2b -M -x c++ -
    OUTPUT_VARIABLE deps ERROR_QUIET)
  string(REGEX MATCH "[^ \t\n\\\\]*/expected[ \t\n]" std_expected "${deps}")
  string(STRIP "${std_expected}" std_expected)
  if(NOT std_expected OR NOT EXISTS "${std_expected}")
    return()
  endif()
  file(READ "${std_expected}" text)
  string(REPLACE "&& __cpp_concepts >= 202002L" "" text "${text}")
  string(REPLACE "constexpr ~expected() = default;" "" text "${text}")
  string(REGEX REPLACE "constexpr ~expected\\(\\)[ \t\n]*requires[^{]*{" "constexpr ~expected() {" text "${text}")
  file(WRITE ${out_dir}/expected "${text}")
  set(${result_var} TRUE PARENT_SCOPE)
endfunction()
