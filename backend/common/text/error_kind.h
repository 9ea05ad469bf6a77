#pragma once

#include <exception>
#include <string>

namespace vellumor::text {

// The bare class name of an error ("runtime_error"), as logs and stored
// failure texts name the kind of a failure.
std::string error_kind(const std::exception& error);

}  // namespace vellumor::text
