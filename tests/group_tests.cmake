# Writes the ctest entries of the test binary in groups: the tests of one
# suite, in their own order, in groups of at most GROUP_SIZE, each group run
# by one process of the binary (--gtest_filter naming its tests). Run after
# every link of the binary:
#
#   cmake -D TEST_EXECUTABLE=... -D OUTPUT_FILE=... -D GROUP_SIZE=N
#         -D TIMEOUT_PER_TEST=S -D WORKING_DIRECTORY=... -D SOURCE_DIR=...
#         -P group_tests.cmake
#
# With GROUP_SIZE 1 every test is an entry of its own, named Suite.Test.
# Otherwise an entry is named after its suite, with "#k" when the suite has
# more than one group. An entry's timeout is TIMEOUT_PER_TEST times its
# number of tests, and its cost (which ctest runs first) that number.
#
# The suites of a test file under SOURCE_DIR that starts processes (the
# built program, a stand-in of tests/helpers, any child it forks or spawns,
# in the test or through the code it calls) carry the label `processes`:
# `ctest -L processes` runs every test that waits on another process.
foreach(var TEST_EXECUTABLE OUTPUT_FILE GROUP_SIZE TIMEOUT_PER_TEST WORKING_DIRECTORY SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "group_tests.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE listing_errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${status}):\n${listing}${listing_errors}")
endif()

# "Suite." lines, each followed by its "  Test" lines; a parameterised or
# typed one carries a "  # GetParam() = ..." comment, which is dropped. The
# tests of the k-th suite listed go to tests_k.
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.[ ]*$")
    set(suite "${CMAKE_MATCH_1}")
    list(LENGTH suites key)
    list(APPEND suites "${suite}")
    set(tests_${key} "")
  elseif(line MATCHES "^  ([^ ]+)[ ]*$")
    if(NOT DEFINED suite)
      message(FATAL_ERROR "group_tests.cmake: a test before any suite in the listing: ${line}")
    endif()
    list(APPEND tests_${key} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH suites suite_count)
if(suite_count EQUAL 0)
  message(FATAL_ERROR "group_tests.cmake: ${TEST_EXECUTABLE} lists no tests")
endif()

# A test file starts processes when it names one of these: the runners of
# the built program and of any program, the stand-ins and their paths, a
# fork or spawn of its own, or a library call that starts one (the launch of
# a wrapper, the spawners of the platform layer).
set(process_words
  run_rook run_program rook_binary helper_path BackgroundProcess FakeWrapper FakeGitOnPath
  fork spawn execv launch_live_agent run_live_launch start_detached run_capture
  run_inherit_stdio run_in_own_group)
list(JOIN process_words "|" process_pattern)
set(process_suites "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  if(NOT text MATCHES "(^|[^A-Za-z0-9_])(${process_pattern})")
    continue()
  endif()
  string(REGEX MATCHALL "(TEST|TEST_F|TEST_P)\\([ \t\n]*[A-Za-z0-9_]+" declared "${text}")
  foreach(found IN LISTS declared)
    string(REGEX REPLACE "^.*\\([ \t\n]*" "" found "${found}")
    list(APPEND process_suites "${found}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES process_suites)

set(script "")
math(EXPR last_key "${suite_count} - 1")
foreach(key RANGE ${last_key})
  list(GET suites ${key} suite)
  list(LENGTH tests_${key} count)
  # Groups of nearly equal size, none larger than GROUP_SIZE.
  math(EXPR groups "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  set(index 0)
  foreach(group RANGE 1 ${groups})
    math(EXPR size "(${count} * ${group}) / ${groups} - ${index}")
    list(SUBLIST tests_${key} ${index} ${size} names)
    math(EXPR index "${index} + ${size}")
    math(EXPR timeout "${TIMEOUT_PER_TEST} * ${size}")
    string(REPLACE ";" ":" filter "${names}")
    set(entry "${suite}")
    if(GROUP_SIZE EQUAL 1)
      set(entry "${names}")
    elseif(groups GREATER 1)
      set(entry "${suite}#${group}")
    endif()
    # A value-parameterised suite is listed as Instance/Suite.
    string(REGEX REPLACE "^.*/" "" declared_suite "${suite}")
    set(labels "")
    list(FIND process_suites "${declared_suite}" found)
    if(NOT found EQUAL -1)
      set(labels " LABELS processes")
    endif()
    string(APPEND script
      "add_test([==[${entry}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " TIMEOUT ${timeout} COST ${size}${labels})\n")
  endforeach()
endforeach()

# Written whole, then renamed: ctest never reads half a file.
file(WRITE "${OUTPUT_FILE}.new" "${script}")
file(RENAME "${OUTPUT_FILE}.new" "${OUTPUT_FILE}")
