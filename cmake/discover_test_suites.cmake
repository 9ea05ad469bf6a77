# Writes the CTest file of one test program (run by the build after linking):
# the quick tests of a GoogleTest suite run together in one process, since
# starting a program and loading its libraries costs more than most tests;
# the slow tests (cmake/slow_test_costs.txt) keep a process each, so CTest can
# spread them over the cores and start the longest first; and the suites of
# cmake/tests_in_own_process.txt, which need a fresh process for each test,
# keep one each too.
#
#   cmake -D TEST_EXECUTABLE=... -D WORKING_DIR=... -D LABEL=... -D CTEST_FILE=...
#         -D SLOW_LIST=... -D OWN_PROCESS_LIST=... -P discover_test_suites.cmake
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

set(script "")
macro(add_ctest name filter)
  string(APPEND script
    "add_test([==[${name}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} SKIP_RETURN_CODE 77 "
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
    if(suite IN_LIST own_process_suites OR full_name IN_LIST slow_tests)
      add_ctest("${full_name}" "${suite}.${test}")
      list(APPEND alone_filters "${suite}.${test}")
    else()
      math(EXPR grouped_count "${grouped_count} + 1")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE "${CTEST_FILE}" "${script}")
