#pragma once

#include <memory>

#include "application/ports/analysis_services.h"
#include "engine/pipeline/pipeline_ports.h"

namespace vellumor::engine::pipeline {

// The pipeline's voice-drift port over the chapter analysis's drift service:
// scores for the novel-wide fingerprint (no viewpoint character).
class VoiceDriftScorerAdapter final : public VoiceDriftScorer {
 public:
  // `use_llm_mode`: whether `service` was built in the model voice mode.
  explicit VoiceDriftScorerAdapter(std::shared_ptr<application::ports::VoiceDriftService> service,
                                   bool use_llm_mode = false);

  bool use_llm_mode() const override { return use_llm_mode_; }
  nlohmann::ordered_json score_chapter(const std::string& novel_id, int chapter_number,
                                       const std::string& content) override;
  nlohmann::ordered_json score_chapter_async(const std::string& novel_id, int chapter_number,
                                             const std::string& content) override;
  std::optional<nlohmann::ordered_json> voice_fingerprint(const std::string& novel_id) override;

 private:
  const std::shared_ptr<application::ports::VoiceDriftService> service_;
  const bool use_llm_mode_;
};

}  // namespace vellumor::engine::pipeline
