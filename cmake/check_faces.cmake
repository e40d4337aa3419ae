# cmake -DFACES=<build>/module_faces.cmake -P cmake/check_faces.cmake
#
# Fails when a file of one module includes a header of another module that
# is not on that module's face (the FACE list of its shellwick_module call).
# A module's own files may include any of its headers. Files outside the
# modules (the entry point, tests' shared support, benchmarks, fuzz targets)
# are not checked.
cmake_minimum_required(VERSION 3.25)
include(${FACES})  # sets SHELLWICK_MODULES, <m>_DIR and <m>_FACE for each module

set(violations "")
foreach(m IN LISTS SHELLWICK_MODULES)
  file(GLOB_RECURSE files "${${m}_DIR}/*.h" "${${m}_DIR}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/[^\"]+\"")
    set(n 0)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/([^\"]+)\".*" "\\1;\\2" parts "${line}")
      list(GET parts 0 other)
      list(GET parts 1 header)
      if(other STREQUAL m OR NOT other IN_LIST SHELLWICK_MODULES)
        continue()
      endif()
      if(NOT header IN_LIST ${other}_FACE)
        file(RELATIVE_PATH rel "${ROOT}" "${f}")
        string(APPEND violations "  ${rel}: \"${other}/${header}\" is private to ${other}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Modules include other modules' private headers:\n${violations}"
                      "Use the other module's face (its FACE list in application/CMakeLists.txt), "
                      "or move the code.")
endif()
message(STATUS "module faces: every include across modules goes through a face")
