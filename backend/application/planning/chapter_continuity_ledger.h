#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/planning/chapter_planning_policy.h"

namespace vellumor::domain {
class ChapterRepository;
class StoryNodeRepository;
}  // namespace vellumor::domain

namespace vellumor::application {

// One earlier chapter as the ledger lists it.
struct RecentChapterEvent {
  int number = 0;
  std::string title;
  std::string summary;  // the ending of its text, else of its outline
};

// Where the story stands right before a chapter.
struct ContinuityLedger {
  std::vector<RecentChapterEvent> recent_events;  // ascending number
  std::string previous_ending;
  std::string previous_handoff;
  std::vector<std::string> unresolved_threads;
  std::string current_location;
  std::vector<std::string> character_state;

  // The compact Chinese account for planning prompts; "暂无近章台账。" when
  // every field is empty.
  std::string to_prompt_text() const;
  // The recent events as a JSON list of {"number", "title", "summary"}.
  nlohmann::ordered_json recent_events_json() const;
};

// Builds a chapter's continuity ledger from the chapter rows and chapter
// nodes of the few chapters before it (only that window is read). Missing
// or unreadable data leaves its part empty; it never throws.
//
// Thread safety: one instance per caller; it only reads.
class ChapterContinuityLedgerService {
 public:
  // Both repositories may be null; given ones must outlive the service.
  ChapterContinuityLedgerService(domain::ChapterRepository* chapter_repo,
                                 domain::StoryNodeRepository* story_node_repo,
                                 ChapterPlanningPolicy policy = DEFAULT_CHAPTER_PLANNING_POLICY);

  ContinuityLedger build_for_chapter(const std::string& novel_id, int chapter_number) const;

 private:
  struct WindowItem {
    int number = 0;
    std::string title;
    std::string outline;
    std::string text;
  };
  std::vector<WindowItem> recent_window(const std::string& novel_id, int chapter_number) const;

  domain::ChapterRepository* chapter_repo_;
  domain::StoryNodeRepository* story_node_repo_;
  const ChapterPlanningPolicy policy_;
};

}  // namespace vellumor::application
