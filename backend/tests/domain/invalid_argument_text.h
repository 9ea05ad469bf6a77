#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace vellumor::domain {

// The message of the std::invalid_argument the action throws, or "accepted"
// when it throws none: the refusals the value types give for bad fields.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

}  // namespace vellumor::domain
