# Helpers shared by the subsystem folders.

# torvane_library(NAME SOURCES... DEPS ...): one static library per subsystem.
function(torvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# torvane_unit_test(NAME SOURCES... DEPS ...): a GoogleTest binary registered with CTest.
function(torvane_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endfunction()

# torvane_fuzz_target(NAME SOURCES... DEPS ...): a libFuzzer binary whose own
# standard error (the server's log lines) is discarded (tests/fuzz/quiet_log.cpp).
function(torvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/quiet_log.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# GCC 12 reports some sound code as faulty; each helper below switches one
# warning off for the files of the calling folder that show it, and for this
# compiler only, so that a real one elsewhere still stands out.
function(torvane_without_gcc12_warning warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

# torvane_without_false_restrict_warnings(FILES...): in optimised builds GCC 12
# reports copies of short texts into a std::string ("/" + path, inserting "/"
# in front, assigning "*") as overlapping memcpy calls (-Wrestrict, GCC bug
# 105329). The copies are sound.
function(torvane_without_false_restrict_warnings)
  torvane_without_gcc12_warning(restrict ${ARGN})
endfunction()

# torvane_without_false_coroutine_warnings(FILES...): Asio's coroutine frames
# have their own operator new, which takes memory from aligned_alloc, and
# their own operator delete, which gives it back with free. Once both are
# inlined GCC 12 sees memory from aligned_alloc handed to an operator delete
# (-Wmismatched-new-delete). A real mismatch is still caught at run time by
# AddressSanitizer's alloc-dealloc check in the test build.
function(torvane_without_false_coroutine_warnings)
  torvane_without_gcc12_warning(mismatched-new-delete ${ARGN})
endfunction()

# torvane_without_false_uninitialized_warnings(FILES...): GCC 12 sees a value
# inside library headers (boost::optional in Beast's parser, std::function in
# std::regex's automaton) as maybe uninitialised on paths that never read it.
function(torvane_without_false_uninitialized_warnings)
  torvane_without_gcc12_warning(maybe-uninitialized ${ARGN})
endfunction()
