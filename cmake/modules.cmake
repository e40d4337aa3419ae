# shellwick_module(NAME SOURCES... [DEPS ...] [FACE headers...])
#   One static library per module; headers are included as "module/file.h"
#   from application/internal, common or backend. FACE lists the headers other
#   modules may include; every other header of the module is private to it,
#   which the module_faces test enforces.
function(shellwick_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;FACE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/application/internal/${name})
    set(dir ${CMAKE_SOURCE_DIR}/application/internal/${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/application/internal)
  elseif(EXISTS ${CMAKE_SOURCE_DIR}/common/${name})
    set(dir ${CMAKE_SOURCE_DIR}/common/${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/common)
  else()
    set(dir ${CMAKE_SOURCE_DIR}/backend/${name})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend)
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY SHELLWICK_FACES
    "list(APPEND SHELLWICK_MODULES ${name})\nset(${name}_DIR \"${dir}\")\nset(${name}_FACE \"${M_FACE}\")\n")
endfunction()

# Writes the faces of every module declared so far and registers the test
# that checks the includes against them. Called once, after all modules.
function(shellwick_check_faces)
  get_property(faces GLOBAL PROPERTY SHELLWICK_FACES)
  file(WRITE ${CMAKE_BINARY_DIR}/module_faces.cmake "${faces}")
  add_test(NAME module_faces
    COMMAND ${CMAKE_COMMAND} -DFACES=${CMAKE_BINARY_DIR}/module_faces.cmake
            -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_faces.cmake)
endfunction()

# shellwick_test(NAME SOURCES... DEPS ...)
#   A GoogleTest program registered with ctest, one test per case.
function(shellwick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}")
endfunction()
