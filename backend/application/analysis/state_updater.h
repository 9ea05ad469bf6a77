#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "domain/bible/bible_repository.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/storyline/storyline_repository.h"
#include "domain/timeline/timeline_registry.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

class KnowledgeService;

// The stores a StateUpdater writes to; each may be null (its step is then
// skipped). All must outlive the updater.
struct StateUpdaterStores {
  domain::bible::BibleRepository* bible = nullptr;
  domain::ForeshadowingRepository* foreshadowing = nullptr;
  domain::TimelineRepository* timeline = nullptr;
  domain::StorylineRepository* storylines = nullptr;
  KnowledgeService* knowledge = nullptr;
  // The chapter-element links of new characters; the container's updater
  // has none, so that step runs only for a caller that passes the database.
  persistence::DatabaseConnection* elements_db = nullptr;
  // The book's last chapter, which bounds the storylines begun here; without
  // it they keep their estimated end.
  std::function<int(const std::string& novel_id)> last_chapter_of;
};

// Writes an extracted ChapterState back into the story's records, in order:
// new characters into the bible, planted and resolved hooks into the
// foreshadowing registry (one guarded change, so a concurrent ledger edit is
// kept), timeline events (into the timeline and, as notes placed at their
// chapter, into the bible, which the timeline panels read), storylines (a new
// one ends within the book; one reported again is merged into the stored
// one of its name and kind), the chapter's knowledge entry and appearance
// facts, and the chapter-element links. A book without a bible gets one made
// by the save that stores its first characters or notes. The bible,
// foreshadowing, timeline and storyline steps throw (what an earlier step
// saved stays); the knowledge and element steps log their failures and go on.
//
// Thread safety: keeps nothing between calls.
class StateUpdaterImpl final : public ports::StateUpdater {
 public:
  explicit StateUpdaterImpl(StateUpdaterStores stores) : stores_(stores) {}

  void update_from_chapter(const std::string& novel_id, const nlohmann::json& chapter_number,
                           const domain::ChapterState& state) override;

 private:
  void add_characters(const std::string& novel_id, const domain::ChapterState& state);
  void update_foreshadowing(const std::string& novel_id, int chapter,
                            const domain::ChapterState& state);
  void add_timeline_events(const std::string& novel_id, int chapter,
                           const domain::ChapterState& state);
  void add_timeline_notes(const std::string& novel_id, const std::string& chapter_label,
                          const std::vector<domain::TimelineEvent>& events);
  void update_storylines(const std::string& novel_id, int chapter,
                         const domain::ChapterState& state);
  void update_knowledge(const std::string& novel_id, int chapter,
                        const domain::ChapterState& state);
  void link_chapter_elements(const std::string& novel_id, int chapter,
                             const domain::ChapterState& state);

  StateUpdaterStores stores_;
};

// The safe chapter-number rule: null or a truth value gives `fallback`; a
// whole number is taken as it is, a fraction truncated toward zero; a text
// gives its first run of digits ("第12章" is 12); anything else, and any
// number outside the int range, gives `fallback`.
int safe_chapter_number(const nlohmann::ordered_json& value, int fallback);

// A planted hook's importance: a whole number 1..4 that level (another whole
// number MEDIUM); a text, trimmed and lower-cased, by its Chinese or English
// name ("关键" CRITICAL, "低" LOW, …); anything else MEDIUM.
domain::ImportanceLevel importance_from_value(const nlohmann::ordered_json& value);

// The suggested resolve chapter: planted plus the truncated `resolve_offset`
// when that is a non-zero number, else planted + 15 (HIGH, CRITICAL), + 10
// (MEDIUM) or + 5 (LOW). Sums past the int range use the importance rule.
int suggested_resolve_chapter(int planted_chapter, const nlohmann::ordered_json& resolve_offset,
                              domain::ImportanceLevel importance);

// The hook a resolved item names: its `foreshadowing_id` when the registry
// holds it; else by description (an equal one first, else the one
// description containing or contained in it). "" when several match (the
// item is skipped); the id text as given when nothing matches.
std::string resolve_foreshadowing_reference(const nlohmann::ordered_json& item,
                                            const domain::ForeshadowingRegistry& registry);

}  // namespace vellumor::application
