#pragma once

#include <optional>

#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::llm {

// Where the model layer reads the connection profiles from; the model
// configuration service implements it over the database. Implementations
// may be called from any thread.
class ProfileSource {
 public:
  virtual ~ProfileSource() = default;

  // The whole stored configuration.
  virtual LLMControlConfig get_config() = 0;

  // The active profile, resolved (`resolve_profile`), or nullopt when the
  // configuration holds no profile. Read anew on every call.
  virtual std::optional<LLMProfile> resolve_active_profile() = 0;
};

}  // namespace vellumor::llm
