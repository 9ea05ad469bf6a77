/*
 * Translates command kinds to their stored texts and back, turns a command into its JSON map and
 * reads it again, and carries a statement's returned rows to the result of the command that ran
 * it. Reading a map is lenient: a key that is missing or of the wrong type leaves the default in
 * place. The row slot belongs to one thread, so keeping and taking must happen on the same thread.
 */
#include "infrastructure/persistence/queue/persistence_command.h"

#include <array>
#include <utility>

namespace vellumor::persistence {
namespace {

// Both lookups read this table. A new kind needs a row here and a larger size: with a size too
// large for its rows, the spare pairs would hold the first kind and an empty text, and an empty
// text would then be found as kUpsertChapter.
constexpr std::array<std::pair<PersistenceCommandType, std::string_view>, 21> kTypeTexts = {{
    {PersistenceCommandType::kUpsertChapter, "upsert_chapter"},
    {PersistenceCommandType::kUpdateChapterStatus, "update_chapter_status"},
    {PersistenceCommandType::kUpdateChapterTension, "update_chapter_tension"},
    {PersistenceCommandType::kUpdateChapterWordCount, "update_chapter_word_count"},
    {PersistenceCommandType::kPatchNovel, "patch_novel"},
    {PersistenceCommandType::kSaveNovel, "save_novel"},
    {PersistenceCommandType::kUpdateNovelState, "update_novel_state"},
    {PersistenceCommandType::kUpsertKnowledge, "upsert_knowledge"},
    {PersistenceCommandType::kSaveStoryNode, "save_story_node"},
    {PersistenceCommandType::kUpdateForeshadows, "update_foreshadows"},
    {PersistenceCommandType::kUpdateStorylines, "update_storylines"},
    {PersistenceCommandType::kUpdatePlotArc, "update_plot_arc"},
    {PersistenceCommandType::kUpdateChronicles, "update_chronicles"},
    {PersistenceCommandType::kUpdateKnowledge, "update_knowledge"},
    {PersistenceCommandType::kUpdateBible, "update_bible"},
    {PersistenceCommandType::kUpdateTriples, "update_triples"},
    {PersistenceCommandType::kUpdateSnapshots, "update_snapshots"},
    {PersistenceCommandType::kExecuteSql, "execute_sql"},
    {PersistenceCommandType::kExecuteSqlTxnBatch, "execute_sql_txn_batch"},
    {PersistenceCommandType::kDeleteChapter, "delete_chapter"},
    {PersistenceCommandType::kBatch, "batch"},
}};

}  // namespace

std::string_view to_text(PersistenceCommandType type) {
  for (const auto& [value, text] : kTypeTexts) {
    if (value == type) return text;
  }
  // Reached only for a value that has no row in the table.
  return "";
}

std::optional<PersistenceCommandType> persistence_command_type_from_text(std::string_view text) {
  for (const auto& [value, name] : kTypeTexts) {
    if (name == text) return value;
  }
  return std::nullopt;
}

nlohmann::json PersistenceCommand::to_dict() const {
  // An absent id is written as null, which from_dict() turns back into nullopt because null is not
  // a string.
  return {
      {"command_type", command_type},
      {"payload", payload},
      {"timestamp", timestamp},
      {"command_id", command_id ? nlohmann::json(*command_id) : nlohmann::json(nullptr)},
  };
}

PersistenceCommand PersistenceCommand::from_dict(const nlohmann::json& map) {
  PersistenceCommand command;
  if (!map.is_object()) return command;
  if (auto it = map.find("command_type"); it != map.end() && it->is_string())
    command.command_type = *it;
  // A list or a text as payload is dropped, so the command keeps its empty object.
  if (auto it = map.find("payload"); it != map.end() && it->is_object()) command.payload = *it;
  if (auto it = map.find("timestamp"); it != map.end() && it->is_number()) command.timestamp = *it;
  if (auto it = map.find("command_id"); it != map.end() && it->is_string()) {
    command.command_id = it->get<std::string>();
  }
  return command;
}

namespace {
thread_local std::vector<nlohmann::json> t_returned_rows;
}  // namespace

// Replaces what the thread still held; rows are not added up over several calls.
void keep_returned_rows(std::vector<nlohmann::json> rows) { t_returned_rows = std::move(rows); }

// Leaves the slot empty, so a second call gets no rows and the next command cannot inherit them.
std::vector<nlohmann::json> take_returned_rows() { return std::exchange(t_returned_rows, {}); }

}  // namespace vellumor::persistence
