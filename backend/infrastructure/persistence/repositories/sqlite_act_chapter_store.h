#pragma once

#include "domain/structure/act_chapter_store.h"

namespace vellumor::persistence {

class DatabaseConnection;

// An act's chapter chain in `story_nodes`, `chapters` and `chapter_elements`,
// replaced in one immediate transaction on the calling thread's own
// connection, as the story node store writes: what is read to place the
// chain cannot change before it is written, and a refusal or failure leaves
// every table as it was. Rows are deleted by id, never through the chapter
// delete that renumbers the rest of the book.
//
// Thread safety: any thread; each uses its own connection of the handle.
class SqliteActChapterStore final : public domain::ActChapterStore {
 public:
  // `db` must outlive the store.
  explicit SqliteActChapterStore(DatabaseConnection& db);

  domain::ActChapterReplacement replace_act_chapters(
      const domain::StoryNode& act, int chapter_count,
      const std::function<domain::ActChapterBatch(
          const std::vector<domain::ActChapterSlot>& slots)>& build) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
