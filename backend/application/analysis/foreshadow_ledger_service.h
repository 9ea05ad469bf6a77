#pragma once

#include "application/ports/analysis_services.h"

namespace vellumor::application {

// The foreshadow ledger over a novel's foreshadowing registry: the author's
// open questions (subtext entries) next to the hooks the analysis found,
// which it shows in the same entry form but never changes.
//
// Thread safety: any thread; holds only the store.
class ForeshadowLedgerServiceImpl final : public ports::ForeshadowLedgerService {
 public:
  // `repository` must outlive the service.
  explicit ForeshadowLedgerServiceImpl(domain::ForeshadowingRepository& repository)
      : repository_(repository) {}

  std::vector<nlohmann::ordered_json> list(const std::string& novel_id,
                                           const std::optional<std::string>& status) override;
  nlohmann::ordered_json get(const std::string& novel_id, const std::string& entry_id) override;
  nlohmann::ordered_json create(const std::string& novel_id, const ports::LedgerEntryDraft& draft,
                                const domain::RegistryChangeLimits& limits = {}) override;
  nlohmann::ordered_json update(const std::string& novel_id, const std::string& entry_id,
                                const ports::LedgerEntryPatch& patch,
                                const domain::RegistryChangeLimits& limits = {}) override;
  void remove(const std::string& novel_id, const std::string& entry_id,
              const domain::RegistryChangeLimits& limits = {}) override;

 private:
  domain::ForeshadowingRepository& repository_;
};

// The answer form of an entry, and of a hook shown as an entry ("pending"
// while planted, else "consumed"; created now, since hooks keep no time).
nlohmann::ordered_json ledger_entry_answer(const domain::SubtextLedgerEntry& entry);
nlohmann::ordered_json ledger_hook_answer(const domain::Foreshadowing& hook,
                                          const std::string& now_iso);

}  // namespace vellumor::application
