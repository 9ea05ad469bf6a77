/*
 * Takes, lists, reads, deletes and rolls back snapshots of a novel through a snapshot store and
 * the worldline functions. Creating one gathers chapter pointers, bible and foreshadow state from
 * the live data, adds the engine fields of the request and writes them as one row of JSON text.
 * Reading turns that text back into JSON, with typed defaults for columns that cannot be read.
 * Rollback builds on that reading: it restores the chapter set first, then the engine state.
 * Create, delete and rollback each end with reload_revision_state, after their writes have
 * returned.
 */
#include "application/snapshots/snapshot_service.h"

#include "application/bible/bible_snapshot_state.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application::snapshots {

namespace {

using worldline::Json;

// The static local is built on first use and then shared, so callers get a reference to one
// lasting logger.
auto& snapshot_log() {
  static auto instance = logging::get_logger("application.snapshots");
  return instance;
}

// A missing key, a null and a non-string value all give the fallback; a stored empty string is
// returned as it is.
std::string snapshot_cell(const Json& row, const char* key, const std::string& fallback = "") {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// A JSON text column of a group: nullopt when it is null or not valid JSON.
std::optional<Json> group_member(const Json& row, const char* column, const Json& fallback) {
  const auto found = row.find(column);
  if (found == row.end() || !found->is_string()) return std::nullopt;
  const auto parsed = Json::parse(found->get<std::string>(), nullptr, /*allow_exceptions=*/false);
  // The fallback also fixes the expected type: the text "[]" in a column that defaults to an
  // object counts as unreadable, and so does the text "null".
  if (parsed.is_discarded() || parsed.type() != fallback.type()) return std::nullopt;
  return parsed;
}

// The columns of one group take their defaults together when any one of
// them cannot be read.
void parse_group(Json& record, const Json& row,
                 const std::vector<std::pair<const char*, Json>>& group, const char* warning) {
  // Values are gathered apart from the record, so a failure in a later column cannot leave the
  // group half decoded.
  Json parsed = Json::object();
  for (const auto& [column, fallback] : group) {
    auto value = group_member(row, column, fallback);
    if (!value) {
      VLOG_WARN(snapshot_log(), "{}{} 列无法解析", warning, column);
      // Readable members are reset too: a broken emotion_ledger also turns a valid story_state
      // into {}. Either way each column of the group ends up in the record with the type of its
      // fallback.
      for (const auto& [name, initial] : group) record[name] = initial;
      return;
    }
    parsed[column] = std::move(*value);
  }
  for (const auto& [column, value] : parsed.items()) record[column] = value;
}

// A row whose display fields are null takes their defaults, and the row is
// logged, so one damaged row never empties the whole list.
Json snapshot_list_item(const nlohmann::json& raw) {
  // The round trip through text turns the store's nlohmann::json row into the Json type used here.
  const Json row = Json::parse(raw.dump());
  Json item = Json::object();
  item["id"] = snapshot_cell(row, "id");
  bool defaulted = false;
  // Marks the row as defaulted when the key is absent or not a string. An empty string is kept and
  // causes no warning.
  auto field = [&](const char* key, const char* fallback) {
    if (!row.contains(key) || !row[key].is_string()) defaulted = true;
    item[key] = snapshot_cell(row, key, fallback);
  };
  field("name", "");
  field("trigger_type", "MANUAL");
  field("branch_name", "main");
  field("created_at", "");
  // Copied as stored, or null when absent; a missing description is no reason to log the row.
  item["description"] = row.value("description", Json());
  if (defaulted)
    VLOG_WARN(snapshot_log(), "快照 {} 缺少显示字段，已按默认值列出",
              item["id"].get<std::string>());
  return item;
}

// An absent value is stored as the text of its fallback, "{}" or "[]", so the column later passes
// the type check in group_member.
std::string stored(const std::optional<Json>& value, const Json& fallback) {
  return json_text::dump_escaped(value ? *value : fallback);
}

}  // namespace

// The state is collected before the insert, so an exception from the chapter pointers or the bible
// state leaves no row behind. Only a foreshadow failure is tolerated.
std::string SnapshotServiceImpl::create_snapshot(const ports::RevisionPointRequest& request) {
  auto& db = *c_.db;
  const Json pointers = worldline::written_chapter_pointers(db, request.novel_id);
  const Json bible = collect_bible_snapshot_state(db, request.novel_id);
  // Stays an empty object when the summary throws; the snapshot is then still created, with "{}"
  // in that column.
  Json foreshadow = Json::object();
  try {
    foreshadow = worldline::foreshadow_summary(c_.foreshadowing, request.novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(snapshot_log(), "伏笔状态序列化失败：{}", error.what());
  }
  const std::string id = ids::uuid4();
  // An absent outline or summary is stored as empty text, which rollback_to_snapshot later counts
  // as no engine state.
  store_.insert(persistence::SnapshotInsert{
      .id = id,
      .novel_id = request.novel_id,
      .parent_snapshot_id = request.parent_id,
      .branch_name = request.branch_name.empty() ? "main" : request.branch_name,
      .trigger_type = request.trigger_type,
      .name = request.name,
      .description = request.description,
      .chapter_pointers = json_text::dump_escaped(pointers),
      .bible_state = json_text::dump_escaped(bible),
      .foreshadow_state = json_text::dump_escaped(foreshadow),
      .story_state = stored(request.story_state, Json::object()),
      .character_masks = stored(request.character_masks, Json::object()),
      .emotion_ledger = stored(request.emotion_ledger, Json::object()),
      .active_foreshadows = stored(request.active_foreshadows, Json::array()),
      .outline = request.outline.value_or(""),
      .recent_chapters_summary = request.recent_summary.value_or(""),
      .created_at = timestamps::iso_utc_with_offset()});
  VLOG_INFO(snapshot_log(), "[Snapshot] 创建快照：{} ({})", request.name, request.trigger_type);
  worldline::reload_revision_state(*c_.db, request.novel_id);
  return id;
}

Json SnapshotServiceImpl::list_snapshots(const std::string& novel_id) {
  Json items = Json::array();
  for (const auto& row : store_.list_rows(novel_id)) {
    items.push_back(snapshot_list_item(row));
  }
  return items;
}

Json SnapshotServiceImpl::list_snapshots_with_pointers(const std::string& novel_id) {
  Json items = Json::array();
  for (const auto& row : store_.list_rows_with_pointers(novel_id)) {
    Json item = snapshot_list_item(row);
    // The pointers are decoded on their own here, so a damaged bible_state does not reset them as
    // it would in get_snapshot. The rows must carry this key, because a const operator[] cannot
    // add it.
    item["chapter_pointers"] =
        worldline::parse_json_column(Json::parse(row["chapter_pointers"].dump()), Json::array());
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<Json> SnapshotServiceImpl::get_snapshot(const std::string& snapshot_id) {
  const auto raw = store_.find(snapshot_id);
  if (!raw) return std::nullopt;
  const Json row = Json::parse(raw->dump());
  // Starting from a copy lets the columns outside both groups pass through unchanged;
  // rollback_to_snapshot reads novel_id and name from them.
  Json record = row;
  parse_group(record, row,
              {{"chapter_pointers", Json::array()},
               {"bible_state", Json::object()},
               {"foreshadow_state", Json::object()}},
              "快照字段解析失败：");
  // A second group with its own defaults: a broken engine column leaves the chapter pointers,
  // bible and foreshadow state as decoded above.
  parse_group(record, row,
              {{"story_state", Json::object()},
               {"character_masks", Json::object()},
               {"emotion_ledger", Json::object()},
               {"active_foreshadows", Json::array()}},
              "引擎状态字段解析失败：");
  // Plain text rather than JSON, so it is not parsed; a null becomes an empty string.
  record["outline"] = snapshot_cell(row, "outline");
  record["recent_chapters_summary"] = snapshot_cell(row, "recent_chapters_summary");
  return record;
}

bool SnapshotServiceImpl::delete_snapshot(const std::string& snapshot_id,
                                          const std::optional<std::string>& novel_id) {
  const auto row = store_.find_head(snapshot_id);
  if (!row) return false;
  // A null owner is read as an empty string, so a caller that names a non-empty novel id is
  // refused below.
  const std::string owner =
      (*row)["novel_id"].is_string() ? (*row)["novel_id"].get<std::string>() : "";
  // Checked before the removal, so a mismatch deletes nothing. Without a novel_id the check is
  // skipped.
  if (novel_id && *novel_id != owner) throw ports::SnapshotOwnershipError();
  const nlohmann::json parent = (*row)["parent_snapshot_id"];
  store_.remove(snapshot_id, parent);
  VLOG_INFO(snapshot_log(), "[Snapshot] 删除快照：{}",
            (*row)["name"].is_string() ? (*row)["name"].get<std::string>() : "");
  worldline::reload_revision_state(*c_.db, owner);
  return true;
}

// Existence and ownership are checked before anything changes. The chapter set is restored before
// the engine state, so an exception from the first leaves the second untouched.
ports::SnapshotRollbackResult SnapshotServiceImpl::rollback_to_snapshot(
    const std::string& novel_id, const std::string& snapshot_id) {
  const auto snapshot = get_snapshot(snapshot_id);
  if (!snapshot) throw ports::RevisionValueError("快照不存在：" + snapshot_id);
  if (snapshot_cell(*snapshot, "novel_id") != novel_id) throw ports::SnapshotOwnershipError();
  worldline::ChapterSetRestorePlan plan;
  plan.novel_id = novel_id;
  // parse_group guarantees an array here, so the loop visits its elements. A pointer that is not a
  // string is kept as its JSON text: the number 12 becomes "12".
  for (const auto& pointer : (*snapshot)["chapter_pointers"]) {
    plan.keep_ids.push_back(pointer.is_string() ? pointer.get<std::string>() : pointer.dump());
  }
  plan.draft_source = "snapshot_rollback";
  plan.log_prefix = "[Snapshot]";
  plan.chapter_listener = c_.chapter_listener;
  const auto outcome = worldline::restore_chapter_set(*c_.db, plan, c_.vectors);

  // Only story_state is handed over; the other engine columns merely count towards
  // has_engine_state below.
  worldline::restore_engine_state(novel_id, (*snapshot)["story_state"], "[SnapshotRollback]");
  VLOG_INFO(snapshot_log(), "[SnapshotRollback] 引擎状态已尝试恢复 novel={}", novel_id);
  ports::SnapshotRollbackResult result;
  result.deleted_chapter_ids = outcome.deleted_ids;
  result.deleted_count = static_cast<int>(outcome.deleted_ids.size());
  // The flag tells what the snapshot holds, not whether the restore worked. The defaults {} and []
  // count as empty, while {"a":1} in any one column sets it. The const lookup relies on
  // get_snapshot having filled all four keys.
  for (const char* key :
       {"story_state", "character_masks", "emotion_ledger", "active_foreshadows"}) {
    const Json& value = (*snapshot)[key];
    if (!value.empty()) result.has_engine_state = true;
  }
  for (const char* key : {"outline", "recent_chapters_summary"}) {
    if (!snapshot_cell(*snapshot, key).empty()) result.has_engine_state = true;
  }
  VLOG_INFO(snapshot_log(), "[Snapshot] 回滚完成：{}，删除 {} 章", snapshot_cell(*snapshot, "name"),
            result.deleted_count);
  worldline::reload_revision_state(*c_.db, novel_id);
  return result;
}

}  // namespace vellumor::application::snapshots
