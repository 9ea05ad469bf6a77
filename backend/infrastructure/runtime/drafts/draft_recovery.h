#pragma once

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::runtime {

class ChapterDraftFiles;

// Replays every draft file left in the folder into the database, then
// corrects each novel's resume position so the next writing step neither
// treats the chapter as finished nor writes its first beat again. A file is
// deleted only once its chapter write is committed; a draft of a novel that
// no longer exists is deleted unreplayed. Files that fail stay for the next
// start. Returns the number of chapters recovered. Never throws for a file.
//
// A stored chapter changes only when the draft is longer than its trimmed
// content; a missing chapter is created from the chapter node of that number
// (or "第 {n} 章（AOF 恢复）" with id "chapter-{novel}-{n}") with status
// "draft".
//
// REQUIRES: the persistence consumer runs (its writes wait for the writer),
// and no worker appends drafts meanwhile.
int recover_all_drafts(const ChapterDraftFiles& drafts, persistence::DatabaseConnection& database);
// Over the data folder's drafts and the process's database.
int recover_all_drafts();

}  // namespace vellumor::runtime
