# The project's own code builds without a warning, so that a new one is seen
# the day it appears: every target of ours gets the same warnings, as errors.
# Library headers come from system or imported include folders, which the
# compiler keeps quiet. Turn the option off to try a newer compiler's warnings
# without stopping the build.
option(VELLUMOR_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" ON)

set(VELLUMOR_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(VELLUMOR_WARNINGS_AS_ERRORS)
  list(APPEND VELLUMOR_WARNINGS -Werror)
endif()

#   vellumor_warnings(<target>...)
function(vellumor_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${VELLUMOR_WARNINGS})
  endforeach()
endfunction()
