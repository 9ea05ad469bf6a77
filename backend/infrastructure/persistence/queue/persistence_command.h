#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

// The kinds of work the single writer does. Stored and sent as their texts.
enum class PersistenceCommandType {
  kUpsertChapter,
  kUpdateChapterStatus,
  kUpdateChapterTension,
  kUpdateChapterWordCount,
  kPatchNovel,
  kSaveNovel,
  kUpdateNovelState,
  kUpsertKnowledge,
  kSaveStoryNode,
  kUpdateForeshadows,
  kUpdateStorylines,
  kUpdatePlotArc,
  kUpdateChronicles,
  kUpdateKnowledge,
  kUpdateBible,
  kUpdateTriples,
  kUpdateSnapshots,
  kExecuteSql,
  kExecuteSqlTxnBatch,
  kDeleteChapter,
  kBatch,
};

std::string_view to_text(PersistenceCommandType type);
std::optional<PersistenceCommandType> persistence_command_type_from_text(std::string_view text);

// One command for the writer. Travels by value (its map form) between threads
// and processes; the pusher keeps no reference to it.
struct PersistenceCommand {
  std::string command_type;
  nlohmann::json payload = nlohmann::json::object();
  double timestamp = 0.0;                 // seconds since the epoch at push
  std::optional<std::string> command_id;  // null unless the pusher names it

  // Exactly `command_type`, `payload`, `timestamp`, `command_id`.
  nlohmann::json to_dict() const;
  // Missing keys take the defaults above.
  static PersistenceCommand from_dict(const nlohmann::json& map);
};

// How a command ended at the writer, for pushers that wait for it.
struct CommandResult {
  CommandResult() = default;
  CommandResult(bool ok, std::string error, int sqlite_code)
      : ok(ok), error(std::move(error)), sqlite_code(sqlite_code) {}

  bool ok = true;
  std::string error;    // the writer's error text when !ok
  int sqlite_code = 0;  // SQLite's result code when the error came from SQLite
  // The rows the command's statement returned (UPDATE … RETURNING) when its
  // pusher asked for them; only the command's own waiter receives them.
  std::vector<nlohmann::json> rows;
};

// On the writer thread, while a command runs: keeps the rows its statement
// returned, for that command's result.
void keep_returned_rows(std::vector<nlohmann::json> rows);
// The rows kept on this thread since the last call, handed over.
std::vector<nlohmann::json> take_returned_rows();

}  // namespace vellumor::persistence
