#pragma once

#include "application/ports/analysis_services.h"
#include "domain/beats/beat_sheet.h"

namespace vellumor::application {

// Computes the novel's voice fingerprint from all its samples every tenth
// sample. Built per request; holds only its stores.
class VoiceFingerprintServiceImpl final : public ports::VoiceFingerprintService {
 public:
  static constexpr int kRecomputeThreshold = 10;

  // Both stores must outlive the service.
  VoiceFingerprintServiceImpl(domain::VoiceFingerprintRepository& fingerprint_repo,
                              domain::VoiceVaultRepository& sample_repo);

  nlohmann::ordered_json compute_fingerprint(
      const std::vector<nlohmann::json>& samples) const override;
  // Counts every sample of the novel, whatever the viewpoint asked for.
  // Throws the stores' failures.
  bool maybe_recompute(const std::string& novel_id,
                       const std::optional<std::string>& pov_character_id) override;

 private:
  domain::VoiceFingerprintRepository& fingerprint_repo_;
  domain::VoiceVaultRepository& sample_repo_;
};

}  // namespace vellumor::application
