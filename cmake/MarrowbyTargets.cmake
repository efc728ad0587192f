# Shared settings for every target of the project.

# -Wrestrict is off, and the bounds warnings stay warnings: at -O3 g++ 12
# reports false positives inside std::string and std::vector (GCC bugs
# 105329 and 107852).
set(MARROWBY_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MARROWBY_WARNINGS -Wno-restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
endif()

if(MARROWBY_SANITIZE OR MARROWBY_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MARROWBY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(MARROWBY_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# mb_library(name SOURCES ... [DEPS ...] [PKG ...])
# A static library of one subsystem, with the project's warnings.
function(mb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MARROWBY_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  foreach(pkg IN LISTS A_PKG)
    target_link_libraries(${name} PUBLIC PkgConfig::${pkg})
  endforeach()
endfunction()

# The tests' time scale (tests/support/time_scale.h): how much slower than
# an idle machine the tests may run, from MARROWBY_TEST_TIME_SCALE when the
# tree is configured, 4 by default as in the tests' own code. CTest's limits
# are whole seconds, so a fraction is rounded up and a scale below 1 counts
# as 1: a test's TIMEOUT never drops below its idle-machine value.
set(MARROWBY_TEST_TIME_SCALE 4)
if(DEFINED ENV{MARROWBY_TEST_TIME_SCALE} AND "$ENV{MARROWBY_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  set(MARROWBY_TEST_TIME_SCALE ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3 MATCHES "[1-9]")
    math(EXPR MARROWBY_TEST_TIME_SCALE "${MARROWBY_TEST_TIME_SCALE} + 1")
  endif()
  if(MARROWBY_TEST_TIME_SCALE LESS 1)
    set(MARROWBY_TEST_TIME_SCALE 1)
  endif()
endif()

# mb_scaled_timeout(var seconds): `seconds` (an idle machine's limit for a
# whole test) times the tests' time scale, into `var`.
function(mb_scaled_timeout var seconds)
  math(EXPR scaled "${seconds} * ${MARROWBY_TEST_TIME_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# mb_test(name LABEL unit|integration|e2e SOURCES ... [DEPS ...] [TIMEOUT s])
# A GoogleTest executable registered with CTest under one label.
function(mb_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "mb_test(${name}) needs a LABEL")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  mb_scaled_timeout(A_TIMEOUT ${A_TIMEOUT})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MARROWBY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MB_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# mb_fuzzer(name SOURCES ... [DEPS ...])
function(mb_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${MARROWBY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  set_property(GLOBAL APPEND PROPERTY MARROWBY_FUZZERS ${name})
endfunction()
