#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

class DatabaseConnection;

// One row of a chapter's entity-mention index.
struct ChapterMentionRow {
  std::string entity_kind;  // "char", "loc", "faction", "prop", ...
  std::string entity_id;
  std::string display_label;  // empty: the entity id is shown
  int mention_count = 1;      // stored as at least 1
};

// What a prop update changes; a field left out keeps its stored value.
struct PropUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> holder_character_id;
  std::optional<int> first_chapter;
  std::optional<bool> is_key;
};

// The props an author keeps in the bible (`bible_props`) and the per-chapter
// index of entity mentions (`chapter_entity_mentions`), as plain maps.
// A prop map has exactly the keys id, novel_id, name, description,
// aliases_json (the raw JSON text), holder_character_id, first_chapter,
// is_key (0 or 1), created_at, updated_at.
//
// Prop writes follow the single-writer rule; the mention replacement is one
// transaction on the calling thread's own connection. Thread safety: any thread.
class ManuscriptEntityRepository {
 public:
  // Raised by create_prop when the new row cannot be read back.
  static constexpr const char* kPropNotStoredMessage = "道具创建失败：新道具未能写入数据库";

  // `db` must outlive the repository.
  explicit ManuscriptEntityRepository(DatabaseConnection& db);

  // Ordered by name without regard to ASCII case.
  std::vector<nlohmann::ordered_json> list_props(const std::string& novel_id);
  // Inserts a prop (trimmed name, "[]" without aliases, is_key 0) and returns
  // it as stored, once the write is committed (it waits for a queued one).
  // Throws the writer's error when the insert fails, and std::runtime_error
  // kPropNotStoredMessage when the row cannot be read back.
  nlohmann::ordered_json create_prop(
      const std::string& novel_id, const std::string& name, const std::string& description = "",
      const std::optional<std::vector<std::string>>& aliases = std::nullopt,
      const std::optional<std::string>& holder_character_id = std::nullopt,
      const std::optional<int>& first_chapter = std::nullopt);
  std::optional<nlohmann::ordered_json> get_prop(const std::string& novel_id,
                                                 const std::string& prop_id);
  // A prop that does not exist is left alone.
  void update_prop(const std::string& novel_id, const std::string& prop_id,
                   const PropUpdate& update);
  void delete_prop(const std::string& novel_id, const std::string& prop_id);

  // Replaces the chapter's mention rows, all or nothing, through the writer:
  // on failure the chapter keeps its previous rows and the error passes on.
  // Nothing to replace with nothing writes nothing.
  void replace_chapter_mentions(const std::string& novel_id, int chapter_number,
                                const std::vector<ChapterMentionRow>& rows);
  // Highest count first, then label without regard to ASCII case.
  std::vector<nlohmann::ordered_json> list_chapter_mentions(const std::string& novel_id,
                                                            int chapter_number);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
