# vorn_component(NAME <target> [DIRS <folders...>] [DEPS <targets...>] [TEST_DEPS <targets...>])
# A static library made from the *.cpp files of its folders (the current one by default); the
# *_test.cpp files beside them form the unit-test executable <target>_test, labelled "unit"; those
# under a windows/ folder form <target>_windows_test ("windows") and, when named
# *_desktop_test.cpp, <target>_desktop_test ("desktop").
function(vorn_component)
  cmake_parse_arguments(C "" "NAME" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT C_DIRS)
    set(C_DIRS .)
  endif()
  set(srcs "")
  foreach(d IN LISTS C_DIRS)
    file(GLOB_RECURSE more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  set(lib_srcs "")
  set(test_srcs "")
  set(windows_test_srcs "")
  set(desktop_test_srcs "")
  foreach(f IN LISTS srcs)
    if((f MATCHES "/windows/" AND NOT WIN32) OR (f MATCHES "/posix/" AND WIN32))
      # Each operating system's own sources, their tests included, build only there.
    elseif(f MATCHES "/windows/.*_desktop_test\\.cpp$")
      list(APPEND desktop_test_srcs ${f})
    elseif(f MATCHES "/windows/.*_test\\.cpp$")
      list(APPEND windows_test_srcs ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  if(lib_srcs)
    add_library(${C_NAME} STATIC ${lib_srcs})
    target_include_directories(${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${C_NAME} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${C_NAME} INTERFACE ${C_DEPS})
  endif()
  # The unit tests; the tests of a Windows half (label windows) and those that need a desktop
  # (label desktop: under Wine they get a virtual display) are executables of their own.
  vorn_unit_test(${C_NAME}_test unit "${test_srcs}" ${C_NAME} ${C_TEST_DEPS})
  vorn_unit_test(${C_NAME}_windows_test windows "${windows_test_srcs}" ${C_NAME} ${C_TEST_DEPS})
  vorn_unit_test(${C_NAME}_desktop_test desktop "${desktop_test_srcs}" ${C_NAME} ${C_TEST_DEPS})
endfunction()

# The main of the test executables: GoogleTest's own; in the Windows build one that also lets
# every thread of the program get through its start-up before it ends, which Wine needs
# (tests/support/windows/test_main_windows.cpp).
if(WIN32)
  add_library(vorn_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/windows/test_main_windows.cpp)
  target_include_directories(vorn_test_main PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vorn_test_main PRIVATE ${VORN_WARNINGS})
  target_link_libraries(vorn_test_main PUBLIC GTest::gtest)
  set(VORN_TEST_MAIN vorn_test_main)
else()
  set(VORN_TEST_MAIN GTest::gtest_main)
endif()

# vorn_unit_test(<target> <label> <sources> <libraries...>): a GoogleTest executable of code-only
# tests; nothing when there are no sources.
function(vorn_unit_test target label srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock ${VORN_TEST_MAIN})
  set(props LABELS ${label})
  if(label STREQUAL "desktop")
    list(APPEND props ENVIRONMENT VORN_WINE_DESKTOP=1)
    if(CMAKE_CROSSCOMPILING)
      # A Wine prefix has one server, whose desktop belongs to the display of the program that
      # started it: a program with windows needs a prefix of its own beside the run's
      # (VORN_WINEPREFIX, as scripts/test sets it), which one such program at a time uses.
      list(APPEND props ENVIRONMENT_MODIFICATION VORN_WINEPREFIX=string_append:-desktop
           RESOURCE_LOCK vorn-wine-desktop)
    endif()
  endif()
  if(CMAKE_CROSSCOMPILING)
    # A cross-built test cannot list its tests at build time; ctest lists them when it runs
    # them (through CMAKE_CROSSCOMPILING_EMULATOR, scripts/wine-run).
    gtest_discover_tests(${target} PROPERTIES ${props} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${target} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vorn_server_test(NAME <target> LABEL <pg|mysql|e2e> [PREFIX <text>] SOURCES ... DEPS ...)
# A test that needs a running server; it reads the connection settings from the environment.
# PREFIX starts the CTest names of its cases, for a second build of sources that another test
# already runs.
function(vorn_server_test)
  cmake_parse_arguments(C "" "NAME;LABEL;PREFIX" "SOURCES;DEPS" ${ARGN})
  add_executable(${C_NAME} ${C_SOURCES})
  target_compile_options(${C_NAME} PRIVATE ${VORN_WARNINGS})
  target_include_directories(${C_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${C_NAME} PRIVATE ${C_DEPS} vorn_testsupport GTest::gmock ${VORN_TEST_MAIN})
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${C_NAME} TEST_PREFIX "${C_PREFIX}" PROPERTIES LABELS ${C_LABEL} DISCOVERY_TIMEOUT 60
                         DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${C_NAME} TEST_PREFIX "${C_PREFIX}" PROPERTIES LABELS ${C_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
