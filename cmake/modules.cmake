# shellwick_module(NAME SOURCES... [DEPS ...])
#   One static library per module; headers are included as "module/file.h"
#   from application/internal.
function(shellwick_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/application/internal)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# shellwick_test(NAME SOURCES... DEPS ...)
#   A GoogleTest program registered with ctest, one test per case.
function(shellwick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}")
endfunction()
