#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::domain {
class ChapterRepository;
class PlotArcRepository;
}  // namespace vellumor::domain

namespace vellumor::domain::memory {
class NarrativeEventRepository;
}

namespace vellumor::llm {
class LLMClient;
}

namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application {

// Diagnoses a chapter's tension for an author stuck on it: gathers the
// narrative events up to the chapter with their statistics, an excerpt of the
// chapter with its stored tension and the plot arc's expectation, asks the
// model once and reads its JSON answer. Stores nothing. Built per request.
class TensionAnalyzerImpl final : public ports::TensionAnalyzer {
 public:
  static constexpr std::size_t kExcerptChars = 3500;
  static constexpr std::size_t kNextPointChars = 220;

  // Every argument must outlive the analyzer; `chapters`, `plot_arcs` and
  // `gateway` may be null (the gateway then is the process-wide one).
  TensionAnalyzerImpl(domain::memory::NarrativeEventRepository& events, llm::LLMClient& llm_client,
                      domain::ChapterRepository* chapters = nullptr,
                      domain::PlotArcRepository* plot_arcs = nullptr,
                      infrastructure::prompts::PromptGateway* gateway = nullptr);

  ports::TensionDiagnosis analyze_tension(const ports::TensionSlingshotRequest& request) override;

  // The prompt's variables for the request (the work before the model call).
  nlohmann::ordered_json prompt_variables(const ports::TensionSlingshotRequest& request);

 private:
  std::string repository_context(const std::string& novel_id, int chapter_number);
  ports::TensionDiagnosis read_answer(const std::string& answer) const;

  domain::memory::NarrativeEventRepository& events_;
  llm::LLMClient& llm_client_;
  domain::ChapterRepository* const chapters_;
  domain::PlotArcRepository* const plot_arcs_;
  infrastructure::prompts::PromptGateway& gateway_;
};

// The ten-line statistics block of the events loaded for `chapter_number`.
std::string tension_stats_text(const std::vector<nlohmann::json>& events, int chapter_number);

// The chapter excerpt: the trimmed text when at most 3500 code points, else
// its first 1750, "\n…\n" and its last 1750.
std::string tension_chapter_excerpt(const std::string& content);

}  // namespace vellumor::application
