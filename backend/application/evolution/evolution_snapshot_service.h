#pragma once

#include "application/ports/narrative_state_services.h"

namespace vellumor::persistence {
class SqliteEvolutionRepository;
}

namespace vellumor::application::evolution {

// How many applied action ids a stored state keeps. An action id names its
// chapter, so an older id cannot recur when a later chapter is built; the
// newest ones still let a rebuild of the same text skip what it applied.
// Every snapshot stores its states whole: 256 ids were 11 KB a copy, more
// than the chapter's text, and 32 were still a third of each opening state.
inline constexpr std::size_t kKeptAppliedActionIds = 16;
// How many completed events a stored state keeps, newest last. An event id
// names its chapter and text, so an older one cannot recur either; the
// continuity block shows the last eight. All of them made every snapshot
// grow with the book (a 2,000-chapter book stored 66 KB of ids per state).
inline constexpr std::size_t kKeptCompletedEvents = 64;
// Of those, how many that only mark a chapter's save (chapter:N:saved:…).
// Such an event says nothing a writer or the pre-write check can use, and
// each chapter adds one: 64 of them were half of every opening state.
inline constexpr std::size_t kKeptSaveEvents = 8;

// Builds a chapter's snapshot after it is stored and replays from a chapter.
// Builds of one novel run one at a time in this process.
class EvolutionSnapshotServiceImpl final : public ports::EvolutionSnapshotService {
 public:
  // Every collaborator must outlive the service.
  EvolutionSnapshotServiceImpl(persistence::SqliteEvolutionRepository& snapshots,
                               ports::EvolutionActionExtractor& extractor);

  domain::evolution::ChapterEvolutionSnapshot build_after_chapter_saved(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::string& branch_id, const nlohmann::ordered_json& evidence) override;
  nlohmann::ordered_json replay_from(const std::string& novel_id, int chapter_number,
                                     const std::string& branch_id) override;

 private:
  persistence::SqliteEvolutionRepository& snapshots_;
  ports::EvolutionActionExtractor& extractor_;
};

}  // namespace vellumor::application::evolution
