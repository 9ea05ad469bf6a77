#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "infrastructure/llm/model_provider.h"
#include "infrastructure/llm/profiles/llm_profile.h"
#include "infrastructure/llm/profiles/profile_source.h"

namespace vellumor::llm {

// Turns connection profiles into providers. Thread safe.
class LLMProviderFactory {
 public:
  // `source` must outlive the factory.
  explicit LLMProviderFactory(ProfileSource& source) : source_(source) {}

  // The provider of `profile`: the mock for no profile or one without key or
  // model after resolution; otherwise the provider of its protocol. Throws
  // the construction errors of the concrete providers.
  std::shared_ptr<ModelProvider> create_from_profile(
      const std::optional<LLMProfile>& profile) const;

  // `create_from_profile` of the resolved active profile.
  std::shared_ptr<ModelProvider> create_active_provider() const;

  // The provider of the stored profile with this id; the mock when reading
  // fails or no profile has it. Used directly, without cache or trace.
  std::shared_ptr<ModelProvider> create_from_profile_id(std::string_view profile_id) const;

  ProfileSource& source() const { return source_; }

 private:
  ProfileSource& source_;
};

// The provider settings of a resolved profile.
Settings settings_from_profile(const LLMProfile& resolved);

}  // namespace vellumor::llm
