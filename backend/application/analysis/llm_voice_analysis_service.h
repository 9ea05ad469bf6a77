#pragma once

#include <map>
#include <mutex>
#include <string>

#include "application/analysis/voice_drift_service.h"
#include "domain/ports/llm_service.h"

namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application {

// The model voice mode: an eight-dimension style vector per chapter (from
// its first 2000 code points) and a baseline over several vectors. No
// composer of this build constructs it; one that wants the model mode builds
// it over the model service and hands it to VoiceDriftServiceImpl with
// use_llm_mode. Model trouble never escapes: the neutral vector, the default
// baseline or the simple baseline stand in.
//
// Thread safety: the style-vector cache (per novel and chapter, for the
// object's life) is guarded; model calls run outside the lock.
class LLMVoiceAnalysisService final : public VoiceStyleAnalyzer {
 public:
  static constexpr std::size_t kSnippetChars = 2000;
  static constexpr std::size_t kBaselineVectors = 10;

  // `llm` (and `gateway`, when given) must outlive the service; a null
  // gateway is the process-wide one.
  explicit LLMVoiceAnalysisService(domain::LLMService& llm,
                                   infrastructure::prompts::PromptGateway* gateway = nullptr);

  nlohmann::ordered_json analyze_chapter_style(const std::string& novel_id, int chapter_number,
                                               const std::string& content) override;
  nlohmann::ordered_json compute_baseline(
      const std::string& novel_id,
      const std::vector<nlohmann::ordered_json>& style_vectors) override;
  double compute_drift_score(const nlohmann::ordered_json& style_vector,
                             const nlohmann::ordered_json& baseline) const override;

 private:
  domain::LLMService& llm_;
  infrastructure::prompts::PromptGateway& gateway_;
  std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> vectors_;  // guarded by mu_
};

// The style vector read from a model reply: each dimension's number clamped
// to 0..1 (0.5 when absent), from the reply's JSON object or else its first
// "{…}" without an inner "}"; the neutral vector when neither parses.
// Throws std::invalid_argument for a dimension whose value is not a number.
nlohmann::ordered_json style_vector_from_reply(const std::string& reply);

}  // namespace vellumor::application
