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
