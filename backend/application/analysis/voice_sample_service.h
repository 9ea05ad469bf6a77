#pragma once

#include <memory>

#include "application/ports/analysis_services.h"
#include "domain/beats/beat_sheet.h"

namespace vellumor::application {

// Stores the author's edits of model prose as voice samples with their diff
// analysis. Built per request.
class VoiceSampleServiceImpl final : public ports::VoiceSampleService {
 public:
  // `vault` must outlive the service; `fingerprints` may be null (no
  // recompute).
  VoiceSampleServiceImpl(domain::VoiceVaultRepository& vault,
                         std::shared_ptr<ports::VoiceFingerprintService> fingerprints);

  // The store must have committed the sample when it returns (the recompute
  // check counts it). Throws the store's failure; a failed recompute after
  // the sample is stored is logged only, so that a retry does not store the
  // sample twice.
  std::string append_sample(const std::string& novel_id, int chapter_number,
                            const std::optional<std::string>& scene_type,
                            const std::string& ai_original,
                            const std::string& author_refined) override;

 private:
  domain::VoiceVaultRepository& vault_;
  std::shared_ptr<ports::VoiceFingerprintService> fingerprints_;
};

}  // namespace vellumor::application
