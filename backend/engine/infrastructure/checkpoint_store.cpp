/*
 * Stores story checkpoints as database rows, reads them back, and keeps a head pointer per story
 * that names one checkpoint. Each database operation gets its own connection, and the writing ones
 * commit before they return. save turns the JSON parts into text columns and decode rebuilds them,
 * so the two must agree on names and shapes. Failures are logged; save also throws them on, while
 * the reads answer with an absent value or an empty list.
 */
#include "engine/infrastructure/checkpoint_store.h"

#include <nlohmann/json.hpp>

#include "common/json/json_fields.h"
#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/kernel_checkpoint_rows.h"

namespace vellumor::engine {

namespace {
using Map = Checkpoint::Map;

auto checkpoint_store_log() {
  // Built on first use and then kept, so the logger is looked up once.
  static auto instance = logging::get_logger("engine.checkpoint_store");
  return instance;
}

// A JSON column; a malformed text throws, failing the read it belongs to.
Map json_column(const nlohmann::json& value, Map fallback) {
  const std::string text = json_fields::value_text(value);
  // Only an empty text gives the fallback: an object for the three maps, an array for the
  // foreshadow list.
  if (text.empty()) return fallback;
  return Map::parse(text);
}

Checkpoint decode(const persistence::Row& row) {
  Checkpoint checkpoint(CheckpointId(json_fields::value_text(row["id"])),
                        json_fields::value_text(row["story_id"]), std::nullopt,
                        checkpoint_type_from_text(json_fields::value_text(row["trigger_type"])),
                        json_fields::value_text(row["trigger_reason"]));
  const std::string parent = json_fields::value_text(row["parent_id"]);
  // An empty parent column means a checkpoint without a parent, so no CheckpointId is made from
  // it.
  if (!parent.empty()) checkpoint.parent_id = CheckpointId(parent);
  checkpoint.story_state = json_column(row["story_state"], Map::object());
  checkpoint.character_masks = json_column(row["character_masks"], Map::object());
  checkpoint.emotion_ledger = json_column(row["emotion_ledger"], Map::object());
  for (const auto& item : json_column(row["active_foreshadows"], Map::array())) {
    // Items that are not text are kept as their JSON text, so 7 becomes "7".
    checkpoint.active_foreshadows.push_back(item.is_string() ? item.get<std::string>()
                                                             : item.dump());
  }
  checkpoint.outline = json_fields::value_text(row["outline"]);
  checkpoint.recent_chapters_summary = json_fields::value_text(row["recent_chapters_summary"]);
  checkpoint.created_at = json_fields::value_text(row["created_at"]);
  return checkpoint;
}

std::vector<Checkpoint> decode_all(const persistence::Rows& rows) {
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(rows.size());
  // One row that throws ends the whole conversion, so the calling method returns an empty list,
  // not the rows decoded before it.
  for (const auto& row : rows) checkpoints.push_back(decode(row));
  return checkpoints;
}

}  // namespace

CheckpointStore::CheckpointStore(ConnectionHandle handle) : handle_(handle) {}

CheckpointStore::CheckpointStore(persistence::DatabaseConnection& database)
    : CheckpointStore(ConnectionHandle(database)) {}

std::string CheckpointStore::save(const Checkpoint& checkpoint) {
  try {
    Map foreshadows = Map::array();
    // The array is written even when there are no foreshadows; the column then holds [], which
    // decode reads back as an empty list.
    for (const auto& id : checkpoint.active_foreshadows) foreshadows.push_back(id);
    // Designated initializers must follow the order in which KernelCheckpointRow declares its
    // fields, so a new one has to go in at its declared place.
    persistence::KernelCheckpointRow row{
        .id = checkpoint.checkpoint_id.value(),
        .story_id = checkpoint.story_id,
        .parent_id = checkpoint.parent_id
                         ? std::optional<std::string>(checkpoint.parent_id->value())
                         : std::nullopt,
        .trigger_type = std::string(to_text(checkpoint.trigger_type)),
        .trigger_reason = checkpoint.trigger_reason,
        .story_state = json_text::dump_unescaped(checkpoint.story_state),
        .character_masks = json_text::dump_unescaped(checkpoint.character_masks),
        .emotion_ledger = json_text::dump_unescaped(checkpoint.emotion_ledger),
        .active_foreshadows = json_text::dump_unescaped(foreshadows),
        .outline = checkpoint.outline,
        .recent_chapters_summary = checkpoint.recent_chapters_summary,
    };
    auto connection = handle_.get_connection();
    persistence::save_kernel_checkpoint(*connection, row);
    connection->commit();
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "保存Checkpoint失败: {}", error.what());
    // Passed on because the return value promises a stored checkpoint: a caller that gets an id
    // knows the commit went through.
    throw;
  }
  VLOG_INFO(checkpoint_store_log(), "Checkpoint已保存: {}", checkpoint.checkpoint_id.value());
  return checkpoint.checkpoint_id.value();
}

std::optional<Checkpoint> CheckpointStore::load(const std::string& checkpoint_id) {
  try {
    auto connection = handle_.get_connection();
    auto row = persistence::kernel_checkpoint(*connection, checkpoint_id);
    // An unknown id is absent without a log line; a row that cannot be decoded gives the same
    // result but is logged.
    if (!row) return std::nullopt;
    return decode(*row);
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "加载Checkpoint失败: {}", error.what());
    return std::nullopt;
  }
}

std::vector<Checkpoint> CheckpointStore::list_story_checkpoints(const std::string& story_id,
                                                                std::optional<CheckpointType> type,
                                                                int limit) {
  try {
    auto connection = handle_.get_connection();
    // Without a type, nullopt goes in place of the filter text; a given type is passed as the same
    // name that save writes.
    return decode_all(persistence::kernel_story_checkpoints(
        *connection, story_id, type ? std::optional<std::string>(to_text(*type)) : std::nullopt,
        limit));
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "列出Checkpoint失败: {}", error.what());
    return {};
  }
}

std::vector<std::string> CheckpointStore::list_story_checkpoint_ids(const std::string& story_id,
                                                                    CheckpointType type,
                                                                    int limit) {
  try {
    auto connection = handle_.get_connection();
    std::vector<std::string> ids;
    // Takes only the id from each row, so a checkpoint whose JSON is malformed does not spoil this
    // list, while it would leave list_story_checkpoints empty.
    for (const auto& row : persistence::kernel_story_checkpoint_ids(
             *connection, story_id, std::string(to_text(type)), limit)) {
      ids.push_back(json_fields::value_text(row["id"]));
    }
    return ids;
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "列出Checkpoint失败: {}", error.what());
    return {};
  }
}

std::optional<std::string> CheckpointStore::get_head(const std::string& story_id) {
  try {
    auto connection = handle_.get_connection();
    auto row = persistence::head_checkpoint_id(*connection, story_id);
    // A story without a head row is an ordinary answer and is not logged, though the caller sees
    // the same absent value as after a failure.
    if (!row) return std::nullopt;
    return json_fields::value_text((*row)["checkpoint_id"]);
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "获取HEAD指针失败: {}", error.what());
    return std::nullopt;
  }
}

// A failure shows only in the log; get_head tells what the pointer holds.
void CheckpointStore::set_head(const std::string& story_id, const std::string& checkpoint_id) {
  try {
    auto connection = handle_.get_connection();
    persistence::set_kernel_head(*connection, story_id, checkpoint_id);
    connection->commit();
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "设置HEAD指针失败: {}", error.what());
  }
}

std::optional<Checkpoint> CheckpointStore::rollback_to(const std::string& story_id,
                                                       const std::string& checkpoint_id) {
  // The load comes first so the head is not moved to an id that cannot be read. Beyond that, this
  // method only sets the head: the checkpoint goes back to the caller, and its saved state is not
  // applied to any story here.
  auto checkpoint = load(checkpoint_id);
  if (!checkpoint) {
    VLOG_ERROR(checkpoint_store_log(), "Checkpoint不存在: {}", checkpoint_id);
    return std::nullopt;
  }
  set_head(story_id, checkpoint_id);
  VLOG_INFO(checkpoint_store_log(), "已回滚到Checkpoint: {}", checkpoint_id);
  return checkpoint;
}

std::vector<Checkpoint> CheckpointStore::get_children(const std::string& checkpoint_id) {
  try {
    auto connection = handle_.get_connection();
    return decode_all(persistence::kernel_checkpoint_children(*connection, checkpoint_id));
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "获取子节点失败: {}", error.what());
    return {};
  }
}

// Gives no result, as with set_head: a failure ends in the log.
void CheckpointStore::soft_delete(const std::string& checkpoint_id) {
  try {
    auto connection = handle_.get_connection();
    persistence::deactivate_kernel_checkpoint(*connection, checkpoint_id);
    connection->commit();
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_store_log(), "软删除Checkpoint失败: {}", error.what());
  }
}

std::shared_ptr<CheckpointStore> make_checkpoint_store() {
  // Each call makes a new store on the shared database. A store holds only its handle, no
  // checkpoints, so separate stores work on the same rows.
  return std::make_shared<CheckpointStore>(persistence::get_database());
}

}  // namespace vellumor::engine
