# Most of a translation unit's time goes to the JSON, format and logging
# templates every file instantiates again; compiling a few neighbouring files
# as one shares that work. Sixteen files a unit cost about a sixth less CPU
# than eight for the product and a quarter less for the tests (the same files
# compiled both ways). VELLUMOR_UNITY_BATCH=0 compiles file by file.
set(VELLUMOR_UNITY_BATCH 16 CACHE STRING "Source files compiled together (0: one by one)")
function(vellumor_unity target)
  if(VELLUMOR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELLUMOR_UNITY_BATCH})
    # A batch includes its files, and the compiler then takes a fixture or
    # helper kept in a file's anonymous namespace for one declared in a header;
    # file by file (VELLUMOR_UNITY_BATCH=0) it is the main file and no warning.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    set_property(GLOBAL APPEND PROPERTY VELLUMOR_UNITY_TARGETS ${target})
  endif()
endfunction()

# A subsystem whose files are batched among themselves instead of with the
# rest of their layer: adding it, or a file to it, shifts no other batch (a
# shifted batch is rebuilt, and meets file-local helper names it never met).
# Its files still share their batch's compile work, which compiling each on
# its own would repeat.
function(vellumor_unity_group group)
  set_source_files_properties(${ARGN} PROPERTIES VELLUMOR_UNITY_GROUP ${group})
endfunction()

# Gives every batched file of the unity targets its batch, once every
# subsystem group is declared: the layer's own files in the same batches as
# a plain batched build (same order, same size, same names), each subsystem's
# files in batches of their own. Files CMake never batches (skipped, or with
# compile settings of their own) are counted by neither.
function(vellumor_assign_unity_batches)
  get_property(targets GLOBAL PROPERTY VELLUMOR_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    vellumor_assign_unity_batches_of(${target})
  endforeach()
endfunction()

# The batches of one target (the counters are the function's own).
function(vellumor_assign_unity_batches_of target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|c)$")
      continue()
    endif()
    set(apart FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(apart TRUE)
      endif()
    endforeach()
    if(apart)
      continue()
    endif()
    get_source_file_property(group ${source} VELLUMOR_UNITY_GROUP)
    if(NOT group)
      set(group main)
    endif()
    if(NOT DEFINED count_${group})
      set(count_${group} 0)
    endif()
    math(EXPR batch "${count_${group}} / ${VELLUMOR_UNITY_BATCH}")
    math(EXPR count_${group} "${count_${group}} + 1")
    if(group STREQUAL "main")
      set(name ${batch})
    else()
      set(name ${group}_${batch})
    endif()
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${name})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# One static library per backend layer, its sources found by glob so that a
# new file needs no CMake edit. A layer without sources yet is an interface
# library, so dependants link it all the same.
#
#   vellumor_layer(<name> DIR <dir> [DEPS <targets>...] [PCH <headers>...])
function(vellumor_layer name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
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
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/backend/tests/${layer}/*_test.cpp
       ${CMAKE_SOURCE_DIR}/backend/tests/${layer}/*_helpers.cpp)
  if(NOT sources)
    return()
  endif()
  set(target vellumor_${layer}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/backend ${CMAKE_SOURCE_DIR}/backend/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vellumor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
  vellumor_unity(${target})
  # The code under test is its library's, built with the build's own flags;
  # optimising the test bodies themselves only slows the build.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  vellumor_warnings(${target})
  target_compile_definitions(${target} PRIVATE
    VELLUMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELLUMOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${layer}
    DISCOVERY_TIMEOUT 60)
endfunction()
