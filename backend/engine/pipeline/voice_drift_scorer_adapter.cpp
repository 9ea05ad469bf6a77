/*
 * Forwards the pipeline's voice-drift calls to the analysis drift service and passes its answers
 * and exceptions on unchanged.
 */
#include "engine/pipeline/voice_drift_scorer_adapter.h"

namespace vellumor::engine::pipeline {

// `service` must not be null, since the methods use it without a check. The mode flag is only
// reported: it does not choose between the two scoring methods, so the caller does.
VoiceDriftScorerAdapter::VoiceDriftScorerAdapter(std::shared_ptr<application::ports::VoiceDriftService> service,
                                                 bool use_llm_mode)
    : service_(std::move(service)), use_llm_mode_(use_llm_mode) {}

nlohmann::ordered_json VoiceDriftScorerAdapter::score_chapter(const std::string& novel_id, int chapter_number,
                                                              const std::string& content) {
  return service_->score_chapter(novel_id, chapter_number, content, std::nullopt);
}

nlohmann::ordered_json VoiceDriftScorerAdapter::score_chapter_async(const std::string& novel_id, int chapter_number,
                                                                    const std::string& content) {
  // Despite the name, the caller gets the finished map, not a future.
  return service_->score_chapter_async(novel_id, chapter_number, content, std::nullopt);
}

std::optional<nlohmann::ordered_json> VoiceDriftScorerAdapter::voice_fingerprint(const std::string& novel_id) {
  return service_->voice_fingerprint(novel_id);
}

}  // namespace vellumor::engine::pipeline
