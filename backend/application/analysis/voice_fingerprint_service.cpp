/*
 * Rebuilds a voice fingerprint from the full set of stored samples, but only when their number is
 * a multiple of the threshold, so other calls cost one read and no write.
 */
#include "application/analysis/voice_fingerprint_service.h"

#include <nlohmann/json.hpp>

#include "application/analysis/voice_metrics.h"

namespace vellumor::application {

VoiceFingerprintServiceImpl::VoiceFingerprintServiceImpl(
    domain::VoiceFingerprintRepository& fingerprint_repo, domain::VoiceVaultRepository& sample_repo)
    : fingerprint_repo_(fingerprint_repo), sample_repo_(sample_repo) {}

nlohmann::ordered_json VoiceFingerprintServiceImpl::compute_fingerprint(
    const std::vector<nlohmann::json>& samples) const {
  std::string joined;
  // Texts are joined before measuring, so the figures describe the whole and are not an average
  // per sample. Samples without string content add nothing here but still count in
  // maybe_recompute.
  for (const nlohmann::json& sample : samples) {
    const auto content = sample.find("content");
    if (content != sample.end() && content->is_string())
      joined += content->get_ref<const std::string&>();
  }
  return style_metrics_json(style_metrics(joined));
}

bool VoiceFingerprintServiceImpl::maybe_recompute(
    const std::string& novel_id, const std::optional<std::string>& pov_character_id) {
  const std::vector<nlohmann::json> samples = sample_repo_.get_by_novel(novel_id, pov_character_id);
  const auto count = static_cast<int>(samples.size());
  // The first test also rules out zero samples, which would pass the remainder test.
  if (count < kRecomputeThreshold || count % kRecomputeThreshold != 0) return false;
  const nlohmann::ordered_json metrics = compute_fingerprint(samples);
  fingerprint_repo_.upsert(
      novel_id,
      nlohmann::json{{"metrics", nlohmann::json::parse(metrics.dump())}, {"sample_count", count}},
      pov_character_id);
  return true;
}

}  // namespace vellumor::application
