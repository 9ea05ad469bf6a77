#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/kernel_checkpoint_rows.h"

// The rows the story kernel's memory layers read and write: the emotion
// ledger kept on a story's checkpoints (`checkpoints`, `checkpoint_heads`),
// its cast (`story_characters`), a window of its chapters and the kernel's
// foreshadows. On a connection the caller holds; writes are left for the
// caller to commit. Every call throws the database's errors.
namespace vellumor::persistence {

// emotion_ledger of the story's head checkpoint while it is active.
std::optional<Row> head_emotion_ledger(SqliteConnection& connection, const std::string& story_id);
// emotion_ledger of the story's newest active checkpoint.
std::optional<Row> newest_emotion_ledger(SqliteConnection& connection, const std::string& story_id);
// id of the story's newest active checkpoint.
std::optional<Row> newest_checkpoint_id(SqliteConnection& connection, const std::string& story_id);
void set_checkpoint_emotion_ledger(SqliteConnection& connection, const std::string& checkpoint_id,
                                   const std::string& ledger);

// character_id, character_name of the story's cast, as added.
Rows story_cast(SqliteConnection& connection, const std::string& story_id);

// number, title and `head` (the first `head_chars` characters of the text)
// of the last `count` chapters before `before_number`, newest first.
Rows recent_chapter_heads(SqliteConnection& connection, const std::string& novel_id,
                          int before_number, int head_chars, int count);

// The kernel's foreshadow moves, each scoped to the book.
void reference_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                          const std::string& novel_id);
// Only a planted or referenced foreshadow awakens.
void awaken_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                       const std::string& novel_id);
void resolve_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                        const std::string& novel_id, int chapter_number);
void abandon_foreshadow(SqliteConnection& connection, const std::string& foreshadow_id,
                        const std::string& novel_id);

}  // namespace vellumor::persistence
