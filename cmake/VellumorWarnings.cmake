# The project's own code builds without a warning, so that a new one is seen
# the day it appears: every target of ours gets the same warnings, as errors.
# Library headers come from system or imported include folders, which the
# compiler keeps quiet. Turn the option off to try a newer compiler's warnings
# without stopping the build.
option(VELLUMOR_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" ON)

set(VELLUMOR_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12 at -O2 and -O3 reports std::string's own inlined insert and replace
# as copying more bytes than any object holds (stringop-overflow), as
# overlapping (restrict) or as a pointer overflow (array-bounds) wherever a
# literal is put before or assigned over a string: a fault of that compiler's
# analysis, mended in GCC 13, that stopped every Release build at one ordinary
# line after another. The development build's -Og does not meet it and keeps
# all three.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(warning stringop-overflow restrict array-bounds)
    if(VELLUMOR_FULL_OPTIMISATION)
      list(APPEND VELLUMOR_WARNINGS -Wno-${warning})
    else()
      list(APPEND VELLUMOR_WARNINGS $<$<NOT:$<CONFIG:RelWithDebInfo>>:-Wno-${warning}>)
    endif()
  endforeach()
endif()
if(VELLUMOR_WARNINGS_AS_ERRORS)
  list(APPEND VELLUMOR_WARNINGS -Werror)
endif()

#   vellumor_warnings(<target>...)
function(vellumor_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${VELLUMOR_WARNINGS})
  endforeach()
endfunction()
