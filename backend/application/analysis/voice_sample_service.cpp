/*
 * Records one author edit in three steps: compare the two texts, store them with the comparison,
 * then let the fingerprint service decide whether to recompute. The order matters, because the
 * recompute check counts stored samples. Failures before or during storing reach the caller, while
 * those of the last step end in the log.
 */
#include "application/analysis/voice_sample_service.h"

#include <nlohmann/json.hpp>

#include "application/analysis/voice_metrics.h"
#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

const auto& voice_sample_log() {
  static const auto log = logging::get_logger("application.analysis.voice_sample");
  return log;
}

}  // namespace

VoiceSampleServiceImpl::VoiceSampleServiceImpl(
    domain::VoiceVaultRepository& vault,
    std::shared_ptr<ports::VoiceFingerprintService> fingerprints)
    : vault_(vault), fingerprints_(std::move(fingerprints)) {}

std::string VoiceSampleServiceImpl::append_sample(const std::string& novel_id, int chapter_number,
                                                  const std::optional<std::string>& scene_type,
                                                  const std::string& ai_original,
                                                  const std::string& author_refined) {
  // Computed before the store is touched, so a failure here leaves no sample behind.
  const nlohmann::ordered_json analysis = voice_diff_analysis(ai_original, author_refined);
  const std::string sample_id = vault_.append_sample(
      novel_id, chapter_number, scene_type, ai_original, author_refined, json_text::dump(analysis));
  VLOG_INFO(voice_sample_log(),
            "Appended voice sample {} for novel {}, chapter {}, edit_distance={}", sample_id,
            novel_id, chapter_number, analysis["edit_distance"].get<long long>());
  if (!fingerprints_) return sample_id;
  try {
    // No viewpoint character is passed, so the request concerns the novel as a whole. A false
    // result is not an error and is not logged.
    if (fingerprints_->maybe_recompute(novel_id, std::nullopt)) {
      VLOG_INFO(voice_sample_log(), "Fingerprint recomputed for novel {}", novel_id);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(voice_sample_log(), "Fingerprint recompute failed for novel {} after sample {}: {}",
               novel_id, sample_id, e.what());
  }
  // The id is returned even after a failed recompute, since the sample is already stored.
  return sample_id;
}

}  // namespace vellumor::application
