#pragma once

#include <optional>
#include <string_view>

namespace vellumor::engine::pipeline {

// The tension score 0..100 a model's short answer gives: its first run of
// decimal digits (any script), capped at 10 before conversion so that no run
// can overflow, times ten. Nullopt when the answer holds no digit.
std::optional<int> tension_from_answer(std::string_view answer);

}  // namespace vellumor::engine::pipeline
