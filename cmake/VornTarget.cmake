# Shared settings for every vorn target: warnings, sanitizers and no
# floating-point contraction (sampler draws must be bit-exact on every compiler).
set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::variant moves as maybe-uninitialized (false positives, GCC PR 107138).
  list(APPEND VORN_WARNINGS -Wno-maybe-uninitialized)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O2 and above reports "literal" + std::string as an
    # overlapping memcpy (false positive, GCC PR 105329); the wheel is built so.
    list(APPEND VORN_WARNINGS -Wno-restrict)
  endif()
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  if(VORN_SANITIZE MATCHES "thread")
    # Asio's standalone fences are invisible to TSan (and GCC warns about them);
    # TSan sees the ordering through the mutexes and atomics they sit beside.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

function(vorn_apply_settings target)
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS} -ffp-contract=off)
endfunction()

# vorn_library(NAME DEPS...): a static library built from <dir>/src/*.cpp with
# public headers under <dir>/include.
function(vorn_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(vorn_${name} STATIC ${srcs})
  add_library(vorn::${name} ALIAS vorn_${name})
  target_include_directories(vorn_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(vorn_${name} PUBLIC ${ARGN})
  vorn_apply_settings(vorn_${name})
endfunction()
