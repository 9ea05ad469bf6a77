#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

// The story kernel's character tables (`characters` with their base layer,
// `character_patches`, `character_voice_samples`), read and written on a
// connection the caller holds: the kernel stores run on the thread's own
// connection or a pooled one and commit their own writes. Every call throws
// the database's errors.
namespace vellumor::persistence {

// id, name, base_layer of the character; nullopt when there is none.
std::optional<Row> kernel_character_row(SqliteConnection& connection,
                                        const std::string& character_id);
// trigger_chapter, trigger_event, changes of the character's patches, in
// chapter order, then as added.
Rows kernel_character_patches(SqliteConnection& connection, const std::string& character_id);
// Inserts or replaces the character's row.
void save_kernel_character(SqliteConnection& connection, const std::string& character_id,
                           const std::string& name, const std::string& base_layer);
// Adds the patch unless the same one is stored. `created_at` is a text or null.
void add_kernel_character_patch(SqliteConnection& connection, const std::string& character_id,
                                int trigger_chapter, const std::string& trigger_event,
                                const std::string& changes, const nlohmann::json& created_at);
// chapter_number, content of the character's first `limit` voice samples,
// in chapter order, then as added.
Rows earliest_voice_samples(SqliteConnection& connection, const std::string& character_id,
                            int limit);
// Adds the sample unless the same one is stored.
void add_voice_sample(SqliteConnection& connection, const std::string& character_id,
                      int chapter_number, const std::string& content);

}  // namespace vellumor::persistence
