#pragma once

#include <nlohmann/json.hpp>

namespace vellumor::application::memory {

// Compiles a character projection's data map into the three lock tiers, in
// the line forms of the character kernel: {"t0", "t1", "t2"}.
class CharacterContextCompiler {
 public:
  nlohmann::ordered_json compile(const nlohmann::ordered_json& projection) const;
};

}  // namespace vellumor::application::memory
