# Writes the CTest file of one test program (run by the build after linking):
# the quick tests of a GoogleTest suite run together in one process, since
# starting a program and loading its libraries costs more than most tests;
# the slow tests (cmake/slow_test_costs.txt) keep a process each, so CTest can
# spread them over the cores and start the longest first; and the suites of
# cmake/tests_in_own_process.txt, which need a fresh process for each test,
# keep one each too, as do the tests of cmake/test_resource_locks.txt, which
# hold the lock named there.
#
#   cmake -D TEST_EXECUTABLE=... -D WORKING_DIR=... -D LABEL=... -D CTEST_FILE=...
#         -D SLOW_LIST=... -D OWN_PROCESS_LIST=... -D LOCK_LIST=... -P discover_test_suites.cmake
cmake_policy(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

set(slow_tests "")
file(STRINGS "${SLOW_LIST}" slow_lines)
foreach(line IN LISTS slow_lines)
  if(line MATCHES "^(.*) [0-9]+ [0-9.]+$")
    list(APPEND slow_tests "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(own_process_suites "")
file(STRINGS "${OWN_PROCESS_LIST}" own_lines)
foreach(line IN LISTS own_lines)
  if(line MATCHES "^([^#][^ ]*)")
    list(APPEND own_process_suites "${CMAKE_MATCH_1}")
  endif()
endforeach()

# "<Suite.Test> <lock>" lines; the lock of each test is kept in lock_of_<name>.
set(locked_tests "")
file(STRINGS "${LOCK_LIST}" lock_lines)
foreach(line IN LISTS lock_lines)
  if(line MATCHES "^([^# ]+) ([^ ]+)$")
    list(APPEND locked_tests "${CMAKE_MATCH_1}")
    set("lock_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(script "")
macro(add_ctest name filter)
  set(lock_property "")
  if(DEFINED "lock_of_${filter}")
    set(lock_property " RESOURCE_LOCK ${lock_of_${filter}}")
  endif()
  string(APPEND script
    "add_test([==[${name}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} SKIP_RETURN_CODE 77${lock_property} "
    "WORKING_DIRECTORY \"${WORKING_DIR}\")\n")
endmacro()
macro(flush_suite)
  if(suite AND grouped_count GREATER 0)
    if(alone_filters)
      list(JOIN alone_filters ":" excluded)
      add_ctest("${suite}" "${suite}.*-${excluded}")
    else()
      add_ctest("${suite}" "${suite}.*")
    endif()
  endif()
endmacro()

# The listing: a suite line ("Suite." or "Prefix/Suite/0.  # TypeParam = x"),
# then its tests, indented ("  Name" or "  Name/param  # GetParam() = x").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ][^ ]*)\\.( .*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(grouped_count 0)
    set(alone_filters "")
  elseif(suite AND line MATCHES "^  ([^ ]+)(.*)$")
    set(test "${CMAKE_MATCH_1}")
    set(full_name "${suite}.${test}${CMAKE_MATCH_2}")
    if(suite IN_LIST own_process_suites OR full_name IN_LIST slow_tests OR "${suite}.${test}" IN_LIST locked_tests)
      add_ctest("${full_name}" "${suite}.${test}")
      list(APPEND alone_filters "${suite}.${test}")
    else()
      math(EXPR grouped_count "${grouped_count} + 1")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE "${CTEST_FILE}" "${script}")
