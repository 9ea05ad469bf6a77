#pragma once

#include <stdexcept>

namespace vellumor::infrastructure::prompts {

// A template that cannot be compiled or rendered: a syntax error, a construct
// outside the supported template syntax, an error on an undefined value, or a
// passed limit. The engine catches it and renders with the fallback renderer.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vellumor::infrastructure::prompts
