#pragma once

#include <string>
#include <vector>

#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/storyline/storyline_repository.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

// A chapter's storyline progress: matching items to storylines (creating one
// when none fits), milestones, closing and extending storylines, and a new
// book's main line. Every storyline write of the sync takes one path, the
// "update_storylines" command, whose merging handler keeps the furthest
// state whichever write lands first.
namespace vellumor::application::narrative {

// The command's row of a storyline.
Json storyline_progress_row(const domain::Storyline& storyline);

// Delivers storyline rows and returns once they are stored.
class StorylineWriter {
 public:
  virtual ~StorylineWriter() = default;
  // Throws when the rows could not be stored.
  virtual void write(const std::string& novel_id, const std::vector<Json>& rows) = 0;
};

// Through the persistence queue, waiting for the writer; in direct mode (the
// writer thread, the direct-writes switch) the merge runs at once. Without a
// queue it warns "持久化队列不可用，降级直接写入故事线: …" and merges on this
// thread's connection.
class QueuedStorylineWriter final : public StorylineWriter {
 public:
  explicit QueuedStorylineWriter(persistence::DatabaseConnection& db) : db_(db) {}
  void write(const std::string& novel_id, const std::vector<Json>& rows) override;

 private:
  persistence::DatabaseConnection& db_;
};

struct StorylineStep {
  std::string novel_id;
  int chapter_number = 0;
  const Json& items;  // the bundle's storyline_progress
  domain::StorylineRepository& storylines;
  StorylineWriter& writer;
  const StorylineNormalizationProfile& profile;
  // The book's last chapter: no storyline begun or extended here runs past
  // it (0: the book's length is unknown, nothing is bounded).
  int last_chapter = 0;
};

// Each logs its own failure and returns.
void record_storyline_progress(const StorylineStep& step);
void advance_storyline_milestones(const StorylineStep& step);
void adjust_storyline_ranges(const StorylineStep& step);
// Chapter 1 without progress items: the main line 1..21 (within the book's
// `last_chapter`) unless the book has one.
void init_first_chapter_main_line(const std::string& novel_id, int chapter_number,
                                  const std::string& summary,
                                  domain::StorylineRepository& storylines, StorylineWriter& writer,
                                  int last_chapter = 0);

}  // namespace vellumor::application::narrative
