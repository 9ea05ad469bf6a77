#pragma once

#include <cstddef>

namespace vellumor::infrastructure::prompts {

// Bounds on one render of a template. Prompt texts are edited by the author,
// so a render must stay small and finite whatever the text says; a render that
// would pass a bound stops and the text goes to the fallback renderer.
struct TemplateLimits {
  std::size_t max_output_bytes =
      8 * 1024 * 1024;  // rendered text, and every text or list built while rendering
  std::size_t max_loop_iterations = 100000;  // all `for` iterations of one render together
  int max_nesting_depth = 64;                // nested statements and nested expression parts
};

}  // namespace vellumor::infrastructure::prompts
