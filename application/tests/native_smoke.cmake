# Native-window tests, included from application/tests/CMakeLists.txt when the
# GTK shell is built.

# The real main window with the real page and services in WebKitGTK under
# Xvfb; passes once the page's first bound call was answered and a screenshot
# was saved to native-smoke.png in the build folder.
add_executable(native_smoke ${CMAKE_CURRENT_LIST_DIR}/native_smoke.cpp)
target_link_libraries(native_smoke PRIVATE app shell assets PkgConfig::WEBKIT)
add_test(NAME native_smoke
  COMMAND xvfb-run -a -s "-screen 0 1400x900x24"
          $<TARGET_FILE:native_smoke> ${CMAKE_BINARY_DIR}/native-smoke.png)
set_tests_properties(native_smoke PROPERTIES
  TIMEOUT 120
  LABELS native
  # Works with GL compositing too; without it CI spends no time in the
  # software GL renderer.
  ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1")

# The native shell in real windows under Xvfb: asset serving, bound calls and
# events, key bindings, file drops (dragged from a second X client with
# XTest), quitting. All cases run in one process, which needs the display.
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)
add_executable(shell_native_test
  ${CMAKE_SOURCE_DIR}/application/internal/shell/gtk_shell_test.cpp)
target_link_libraries(shell_native_test PRIVATE shell PkgConfig::WEBKIT GTest::gtest)
if(XTST_FOUND)
  add_executable(xtest_drag_source ${CMAKE_CURRENT_LIST_DIR}/xtest_drag_source.cpp)
  target_link_libraries(xtest_drag_source PRIVATE PkgConfig::WEBKIT PkgConfig::XTST)
  target_compile_definitions(shell_native_test PRIVATE
    SHELLWICK_DRAG_SOURCE="$<TARGET_FILE:xtest_drag_source>")
  add_dependencies(shell_native_test xtest_drag_source)
  # The frameless-window cases move the real pointer too.
  target_link_libraries(shell_native_test PRIVATE PkgConfig::XTST)
  target_compile_definitions(shell_native_test PRIVATE SHELLWICK_XTEST)
endif()
add_test(NAME shell_native_test
  COMMAND xvfb-run -a -s "-screen 0 1400x900x24" $<TARGET_FILE:shell_native_test>)
set_tests_properties(shell_native_test PROPERTIES
  TIMEOUT 180
  LABELS native
  ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1")
