#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::domain {
class ChapterRepository;
class LLMService;
class ForeshadowingRepository;
class StorylineRepository;
class TimelineRepository;
}  // namespace vellumor::domain

namespace vellumor::domain::cast {
class CastRepository;
}

namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application::audit {

// The stores the consistency review reads; each must outlive the service.
struct ChapterReviewStores {
  domain::ChapterRepository& chapters;
  domain::cast::CastRepository& cast;
  domain::TimelineRepository& timeline;
  domain::StorylineRepository& storylines;
  domain::ForeshadowingRepository& foreshadowing;
};

// Checks one stored chapter against the cast, the earlier timeline, the
// active storylines and the planted foreshadowing, one "review_json" model
// call per check (none for a check without material), then asks for
// improvement suggestions when anything was found and scores the issues.
//
// Thread safety: keeps no state between calls; built per request.
class ChapterReviewServiceImpl final : public ports::ChapterReviewService {
 public:
  // At most this many planted entries go to the foreshadowing check: the
  // first in the registry's order.
  static constexpr std::size_t kForeshadowingLookup = 5;

  // An empty `model` is the environment's SYSTEM_MODEL. A null `gateway` is
  // the process-wide one.
  ChapterReviewServiceImpl(ChapterReviewStores stores, std::shared_ptr<domain::LLMService> llm,
                           std::string model = "",
                           infrastructure::prompts::PromptGateway* gateway = nullptr);

  ports::ChapterReviewResult review_chapter(const std::string& novel_id,
                                            int chapter_number) override;

 private:
  // The answer's object holding `expected_key` (under one wrapper key, if
  // so). An answer that is not JSON or lacks the key throws ModelFailureError
  // naming the check (`step`, in Chinese): a skipped check would pass a
  // chapter it never read.
  nlohmann::ordered_json ask(std::string_view node_key, const nlohmann::ordered_json& variables,
                             std::string_view check_label, std::string_view expected_key,
                             std::string_view step);
  void check_characters(const std::string& novel_id, const std::string& content,
                        const std::string& location, std::vector<ports::ConsistencyIssue>& issues);
  void check_timeline(const std::string& novel_id, int chapter_number, const std::string& content,
                      const std::string& location, std::vector<ports::ConsistencyIssue>& issues);
  void check_storylines(const std::string& novel_id, const std::string& content,
                        const std::string& location, std::vector<ports::ConsistencyIssue>& issues);
  void check_foreshadowing(const std::string& novel_id, const std::string& content,
                           const std::string& location,
                           std::vector<ports::ConsistencyIssue>& issues);
  std::vector<std::string> suggestions(int chapter_number, const std::string& title,
                                       const std::vector<ports::ConsistencyIssue>& issues);

  ChapterReviewStores stores_;
  std::shared_ptr<domain::LLMService> llm_;
  std::string model_;
  infrastructure::prompts::PromptGateway& gateway_;
};

// 100 less 15 per "critical", 5 per "warning" and 2 per "suggestion" issue,
// never below 0.
double consistency_score(const std::vector<ports::ConsistencyIssue>& issues);

// The JSON answer of the review route.
nlohmann::ordered_json chapter_review_json(const ports::ChapterReviewResult& result);

}  // namespace vellumor::application::audit
