# Most of a translation unit's time goes to the JSON, format and logging
# templates every file instantiates again; compiling a few neighbouring files
# as one shares that work. Sixteen files a unit cost about a sixth less CPU
# than eight for the product and a quarter less for the tests (the same files
# compiled both ways), and thirty-two a quarter less again than sixteen, for
# a quarter more memory (0.75 GB for a product unit, 1.3 GB for the largest
# test unit). Every file
# of a target is batched in path order: units of a subsystem apart from the
# rest of their layer were often one to three files, each paying the
# precompiled header and the shared instantiations again. A new file shifts
# the batches after it, so file-local names stay distinct across a layer.
# VELLUMOR_UNITY_BATCH=0 compiles file by file.
set(VELLUMOR_UNITY_BATCH 32 CACHE STRING "Source files compiled together (0: one by one)")
set(VELLUMOR_TEST_UNITY_BATCH 32 CACHE STRING "Test files compiled together (0: one by one)")
#   vellumor_unity(<target> [TESTS])
function(vellumor_unity target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  set(batch ${VELLUMOR_UNITY_BATCH})
  if(ARG_TESTS AND VELLUMOR_UNITY_BATCH GREATER 0)
    set(batch ${VELLUMOR_TEST_UNITY_BATCH})
  endif()
  if(batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A batch includes its files, and the compiler then takes a fixture or
    # helper kept in a file's anonymous namespace for one declared in a header;
    # file by file (VELLUMOR_UNITY_BATCH=0) it is the main file and no warning.
    # Clang has no such warning.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A precompiled header costs half the CPU of a unit of sixteen files, and
# most targets would build the same one: a target whose compile flags and
# definitions match another's takes that one's (PCH_FROM) instead of building
# its own. GCC refuses a header built with other flags (-Winvalid-pch, an
# error here), so a mismatch stops the build rather than slowing it.
function(vellumor_pch target headers from)
  if(from)
    target_precompile_headers(${target} REUSE_FROM ${from})
  elseif(headers)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# One static library per backend layer, its sources found by glob so that a
# new file needs no CMake edit. A layer without sources yet is an interface
# library, so dependants link it all the same.
#
#   vellumor_layer(<name> DIR <dir> [DEPS <targets>...] [PCH <headers>... | PCH_FROM <target>])
function(vellumor_layer name)
  cmake_parse_arguments(ARG "" "DIR;PCH_FROM" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vellumor_pch(${name} "${ARG_PCH}" "${ARG_PCH_FROM}")
    vellumor_warnings(${name})
    vellumor_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/backend)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest executable per test folder (backend/tests/<layer>), labelled
# with the folder name so `ctest -L <layer>` runs one subsystem.
function(vellumor_test_suite layer)
  cmake_parse_arguments(ARG "" "PCH_FROM" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/backend/tests/${layer}/*_test.cpp
       ${CMAKE_SOURCE_DIR}/backend/tests/${layer}/*_helpers.cpp)
  if(NOT sources)
    return()
  endif()
  set(target vellumor_${layer}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/backend ${CMAKE_SOURCE_DIR}/backend/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vellumor_test_support vellumor_test_main GTest::gtest GTest::gmock)
  vellumor_pch(${target} "${ARG_PCH}" "${ARG_PCH_FROM}")
  vellumor_unity(${target} TESTS)
  # The code under test is its library's, built with the build's own flags;
  # optimising the test bodies themselves only slows the build.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  # A failing check names its file and line itself, and the code under test
  # keeps its line tables; the test bodies' own cost 6 % of their compile.
  if(NOT VELLUMOR_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
  endif()
  # Every test starts a process of its own; a position-dependent program has
  # no relocations of its own to apply first (a test of a hundred-megabyte
  # program started some 15 % sooner).
  target_link_options(${target} PRIVATE -no-pie)
  vellumor_warnings(${target})
  target_compile_definitions(${target} PRIVATE
    VELLUMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELLUMOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vellumor_discover_test_suites(${target} ${layer})
endfunction()

# Registers a test program's tests with CTest once it is built
# (cmake/discover_test_suites.cmake): a suite's quick tests share a process.
function(vellumor_discover_test_suites target label)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  set(slow_list ${CMAKE_SOURCE_DIR}/cmake/slow_test_costs.txt)
  set(own_process_list ${CMAKE_SOURCE_DIR}/cmake/tests_in_own_process.txt)
  set(lock_list ${CMAKE_SOURCE_DIR}/cmake/test_resource_locks.txt)
  add_custom_command(OUTPUT ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D LABEL=${label} -D CTEST_FILE=${ctest_file} -D SLOW_LIST=${slow_list}
            -D OWN_PROCESS_LIST=${own_process_list} -D LOCK_LIST=${lock_list} -P ${CMAKE_SOURCE_DIR}/cmake/discover_test_suites.cmake
    DEPENDS ${target} ${slow_list} ${own_process_list} ${lock_list} ${CMAKE_SOURCE_DIR}/cmake/discover_test_suites.cmake
    COMMENT "Listing the tests of ${target}" VERBATIM)
  add_custom_target(${target}_suites ALL DEPENDS ${ctest_file})
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
