#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/llm_control/llm_control_types.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/profiles/llm_profile.h"
#include "infrastructure/llm/profiles/profile_source.h"
#include "infrastructure/persistence/repositories/llm_profile_store.h"

namespace vellumor::application {

// The model connection profiles: reading (seeding a fresh install from the
// environment), saving, the active profile, the runtime summary and the
// connection test. Holds no state besides its store; any number of
// instances may share the tables. Thread safe.
class LLMControlService final : public llm::ProfileSource {
 public:
  // `database` and `box` must outlive the service.
  LLMControlService(persistence::DatabaseConnection& database, const llm::SecretBox& box);
  // Over the process's database and secret box.
  LLMControlService();

  static const std::vector<llm::LLMPreset>& get_presets();
  static std::map<std::string, llm::LLMPreset> get_preset_map();

  // The stored configuration. An empty table is seeded with the initial
  // configuration (only while it is still empty) and that is answered; a
  // failing read answers the initial configuration for this call, writing
  // nothing. Throws ProfileValidationError for a stored row that no longer
  // validates.
  llm::LLMControlConfig get_config() override;

  // Sanitises and stores `config` whole, in one transaction that is applied
  // when this returns; database errors reach the caller. Returns what was stored.
  llm::LLMControlConfig save_config(llm::LLMControlConfig config);

  std::optional<llm::LLMProfile> get_active_profile(
      const std::optional<llm::LLMControlConfig>& config = std::nullopt);
  static llm::LLMProfile resolve_profile(const llm::LLMProfile& profile);
  std::optional<llm::LLMProfile> resolve_active_profile(
      const std::optional<llm::LLMControlConfig>& config);
  std::optional<llm::LLMProfile> resolve_active_profile() override {
    return resolve_active_profile(std::nullopt);
  }
  LLMRuntimeSummary get_runtime_summary(
      const std::optional<llm::LLMControlConfig>& config = std::nullopt);
  LLMControlPanelData get_control_panel_data();

  // Makes a provider of a resolved profile (the routes pass the factory's
  // create_from_profile).
  using ProviderMaker = std::function<std::shared_ptr<domain::LLMService>(const llm::LLMProfile&)>;

  // One untraced call against `profile` (stored or not). Never throws: every
  // problem becomes ok false with a message.
  LLMTestResult test_profile_model(const llm::LLMProfile& profile,
                                   const ProviderMaker& make_provider);

  // Incoming profiles whose key is the masked form of a stored key get the
  // stored key back (matched by id, else by the mask); any other masked text
  // becomes "" so that a mask is never stored as a key. Throws the read's
  // error when the stored keys cannot be read (nothing is then to be saved).
  llm::LLMControlConfig restore_kept_keys(llm::LLMControlConfig incoming);
  llm::LLMProfile restore_kept_key(llm::LLMProfile incoming);

 private:
  // Immutable after construction.
  persistence::LLMProfileStore store_;
};

// The sanitising of a save: ids and names filled and made unique, key, base
// URL and model trimmed, max tokens 16000; an empty list becomes the initial
// profiles; active id and endpoint mode made valid.
llm::LLMControlConfig sanitize_config(llm::LLMControlConfig config);

}  // namespace vellumor::application
