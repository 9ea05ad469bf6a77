#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::testing {

// One server-sent event as a test reads it: its name and its data.
struct SseFrame {
  std::string event;
  nlohmann::ordered_json data;
};

}  // namespace vellumor::testing
