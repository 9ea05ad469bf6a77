/*
 * Stores checkpoints of a novel as database rows, reads them back as JSON, and keeps branches
 * whose heads point at them. Creating one gathers chapter ids, bible and foreshadowing state, adds
 * what the request carries and inserts a row; a merge is such a creation whose story state also
 * names the source checkpoint. Checkout and hard reset share one path: check the target, store a
 * backup, then restore, with chapters deleted just for a hard reset. Listings and the graph answer
 * a failed read with an empty or partial result and a log entry, while a failed insert of a
 * checkpoint or branch raises RevisionValueError.
 */
#include "application/worldline/unified_checkpoint_service.h"

#include <set>

#include "application/bible/bible_snapshot_state.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/evolution_state_columns.h"

namespace vellumor::application::worldline {

namespace {

using ports::RevisionNotFoundError;
using ports::RevisionValueError;

// Applies to the characters and the items of a world slice separately, which bounds the size of
// each graph node.
constexpr std::size_t kSliceEntries = 8;
// The automatic checkpoints a book keeps after each stored chapter, newest
// first. Each lists every finished chapter: one per save for good was 35 MB
// after 2,000 edits.
constexpr int kKeptChapterCheckpoints = 20;
// At most this many go in one trim, so that a book that kept every one
// gives them back over several saves without one long write.
constexpr int kTrimBatch = 64;

auto& checkpoint_log() {
  static auto instance = logging::get_logger("application.worldline.checkpoints");
  return instance;
}

// The store's rows are plain nlohmann::json, whose keys are sorted, while this service answers in
// ordered_json; going through text converts one to the other. The table's column order is not
// recovered.
Json as_ordered(const nlohmann::json& row) { return Json::parse(row.dump()); }

// The fallback stands in for an absent key, a null or a non-string. A stored empty string is
// returned as it is, so a caller that wants a default for that must test for it, as world_slice_of
// does for the holder.
std::string cell_text(const Json& row, const char* key, const std::string& fallback = "") {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The checkpoint record: the row with its seven JSON columns parsed.
Json checkpoint_record(const Json& row) {
  // Starting from a copy lets the columns not named below pass through unchanged.
  Json record = row;
  // These two columns hold lists and the next five hold objects. Each falls back to an empty value
  // of its own kind, so a reader can iterate or look up keys even when a column is null or
  // damaged.
  for (const char* column : {"chapter_pointers", "active_foreshadows"}) {
    record[column] = parse_json_column(row.value(column, Json()), Json::array());
  }
  for (const char* column :
       {"bible_state", "foreshadow_state", "story_state", "character_masks", "emotion_ledger"}) {
    record[column] = parse_json_column(row.value(column, Json()), Json::object());
  }
  for (const char* column : {"outline", "recent_summary"}) record[column] = cell_text(row, column);
  return record;
}

// An absent column becomes null rather than being left out, so list entries share one shape and
// key order.
Json checkpoint_summary(const Json& row) {
  Json item = Json::object();
  for (const char* key : {"id", "novel_id", "parent_id", "branch_name", "trigger_type", "name",
                          "description", "anchor_chapter", "is_active", "created_at"}) {
    item[key] = row.value(key, Json());
  }
  return item;
}

// Pointers a, b, a count as 2. A pointer that is not a string counts by its JSON text, the same
// conversion restore() uses for the ids to keep.
std::size_t distinct_count(const Json& pointers) {
  std::set<std::string> ids;
  for (const auto& pointer : pointers)
    ids.insert(pointer.is_string() ? pointer.get<std::string>() : pointer.dump());
  return ids.size();
}

// An unset value is stored as the fallback's text, so the column holds valid JSON either way. A
// value that is set is stored whatever its kind; checkpoint_record checks the kind on reading.
std::string stored_json(const std::optional<Json>& value, const Json& fallback) {
  return json_text::dump_unescaped(value ? *value : fallback);
}

}  // namespace

// Condenses one chapter's evolution state for display on a graph node. Input of the wrong kind is
// not an error: it gives empty texts, empty lists and counts of 0.
Json world_slice_of(std::int64_t chapter_number, const Json& ending_state,
                    const Json& delta_actions, const Json& conflicts) {
  // value() throws on anything but an object, hence the test before it. The scene found may itself
  // be of another kind, which scene_text tests in turn.
  const Json scene =
      ending_state.is_object() ? ending_state.value("scene", Json::object()) : Json::object();
  auto scene_text = [&](const char* key) {
    return scene.is_object() ? cell_text(scene, key) : std::string();
  };
  Json characters = Json::array();
  if (ending_state.is_object() && ending_state.contains("characters") &&
      ending_state["characters"].is_object()) {
    for (const auto& [key, value] : ending_state["characters"].items()) {
      // Of twelve characters, the first eight in the object's own order are shown and the rest are
      // left out without a sign.
      if (characters.size() >= kSliceEntries) break;
      // An entry that is not an object still gets a line: its key serves as id and name, the
      // status reads "alive" and the location is empty.
      const Json entry = value.is_object() ? value : Json::object();
      characters.push_back(Json{{"id", key},
                                {"name", cell_text(entry, "name", key)},
                                {"status", cell_text(entry, "status", "alive")},
                                {"location", cell_text(entry, "location")}});
    }
  }
  Json items = Json::array();
  if (ending_state.is_object() && ending_state.contains("items") &&
      ending_state["items"].is_object()) {
    for (const auto& [key, value] : ending_state["items"].items()) {
      if (items.size() >= kSliceEntries) break;
      const Json entry = value.is_object() ? value : Json::object();
      // The holder can sit under either of two keys. The second is read when the first is absent,
      // not a string or empty.
      std::string holder = cell_text(entry, "holder");
      if (holder.empty()) holder = cell_text(entry, "holder_character_id");
      items.push_back(
          Json{{"id", key}, {"name", cell_text(entry, "name", key)}, {"holder", holder}});
    }
  }
  return Json{{"chapter_number", chapter_number},
              {"time_anchor", scene_text("time_anchor")},
              {"location", scene_text("location")},
              {"emotional_residue", scene_text("emotional_residue")},
              {"characters", std::move(characters)},
              {"items", std::move(items)},
              {"actions_count", delta_actions.is_array() ? delta_actions.size() : 0},
              {"conflicts_count", conflicts.is_array() ? conflicts.size() : 0}};
}

std::string UnifiedCheckpointServiceImpl::create_checkpoint(
    const ports::RevisionPointRequest& request) {
  auto& db = *c_.db;
  Json pointers = Json::array();
  // A failure here leaves the empty array and the checkpoint is still stored. A hard reset to such
  // a checkpoint is refused while the novel has chapters, so the gap cannot cost the book its
  // text.
  try {
    pointers = written_chapter_pointers(db, request.novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] 章节指针采集失败: {}", error.what());
  }
  // Not wrapped like the captures around it: an exception from here ends the method before a row
  // is inserted.
  const Json bible = collect_bible_snapshot_state(db, request.novel_id);
  Json foreshadow = Json::object();
  try {
    foreshadow = foreshadow_summary(c_.foreshadowing, request.novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] 伏笔状态采集失败: {}", error.what());
  }
  const std::string id = ids::uuid4();
  const std::string branch = request.branch_name.empty() ? "main" : request.branch_name;
  try {
    store_.insert_checkpoint(persistence::CheckpointInsert{
        .id = id,
        .novel_id = request.novel_id,
        .parent_id = request.parent_id,
        .branch_name = branch,
        .trigger_type = request.trigger_type,
        .name = request.name,
        .description = request.description,
        .chapter_pointers = json_text::dump_unescaped(pointers),
        .bible_state = json_text::dump_unescaped(bible),
        .foreshadow_state = json_text::dump_unescaped(foreshadow),
        .story_state = stored_json(request.story_state, Json::object()),
        .character_masks = stored_json(request.character_masks, Json::object()),
        .emotion_ledger = stored_json(request.emotion_ledger, Json::object()),
        .active_foreshadows = stored_json(request.active_foreshadows, Json::array()),
        .outline = request.outline.value_or(""),
        .recent_summary = request.recent_summary.value_or(""),
        .created_at = timestamps::iso_utc_with_offset()});
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_log(), "[UnifiedCheckpoint] checkpoint 写入失败: {}", error.what());
    // Raised, unlike the capture failures, because the returned id must stand for a stored row.
    // restore() relies on this: without its backup it goes no further.
    throw RevisionValueError(std::string("checkpoint 写入失败: ") + error.what());
  }
  VLOG_INFO(checkpoint_log(), "[UnifiedCheckpoint] 创建 checkpoint: {} ({}) novel={}", request.name,
            request.trigger_type, request.novel_id);
  // Other trigger types start no trim, so a merge or a backup costs no extra write. The new row is
  // already stored, so a failed trim is logged and a later chapter save tries again.
  if (request.trigger_type == "CHAPTER") {
    try {
      trim_chapter_checkpoints(request.novel_id);
    } catch (const std::exception& error) {
      VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] 自动快照清理失败 novel={}: {}",
                request.novel_id, error.what());
    }
  }
  return id;
}

// Keeps the newest automatic chapter checkpoints, and every one a branch
// head or a merge points at; the author's own, stashes and merges are never
// dropped. A dropped checkpoint's children take its parent, so the graph
// stays one tree.
void UnifiedCheckpointServiceImpl::trim_chapter_checkpoints(const std::string& novel_id) {
  // With 100 removable chapter checkpoints, 80 are over the limit of 20. One call takes at most 64
  // of them, and the other 16 wait for later saves.
  store_.trim_chapter_checkpoints(novel_id, kKeptChapterCheckpoints, kTrimBatch);
}

// An unknown id, an inactive checkpoint and a failed read all give nullopt; the log entry sets the
// last apart. restore() turns each of them into a not-found error.
std::optional<Json> UnifiedCheckpointServiceImpl::get_checkpoint(const std::string& checkpoint_id) {
  try {
    const auto row = store_.find_active_checkpoint(checkpoint_id);
    if (!row) return std::nullopt;
    return checkpoint_record(as_ordered(*row));
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] get_checkpoint 失败: {}", error.what());
    return std::nullopt;
  }
}

// A failure partway discards the entries already gathered, so the caller gets the full list or an
// empty one, not a silently shortened one.
Json UnifiedCheckpointServiceImpl::list_checkpoints(const std::string& novel_id) {
  Json items = Json::array();
  try {
    for (const auto& row : store_.active_checkpoint_summaries(novel_id)) {
      items.push_back(checkpoint_summary(as_ordered(row)));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] list_checkpoints 失败: {}", error.what());
    return Json::array();
  }
  return items;
}

// Keyed by chapter number so that the graph can look up a node's anchor. Rows without an integer
// number are skipped, and if two rows share a number the later one replaces the earlier.
std::map<std::int64_t, Json> UnifiedCheckpointServiceImpl::world_slices(
    const std::string& novel_id) {
  std::map<std::int64_t, Json> slices;
  try {
    for (const auto& row : store_.main_line_evolution_states(novel_id)) {
      if (!row["chapter_number"].is_number_integer()) continue;
      const auto number = row["chapter_number"].get<std::int64_t>();
      const Json ordered = as_ordered(row);
      // state_of takes the parsed opening state and the stored ending text together and yields the
      // ending state, so the ending column is not parsed here.
      const Json opening =
          parse_json_column(ordered.value("opening_state_json", Json()), Json::object());
      slices[number] = world_slice_of(
          number,
          persistence::evolution_columns::state_of(opening,
                                                   cell_text(ordered, "ending_state_json")),
          parse_json_column(ordered.value("delta_actions_json", Json()), Json::array()),
          parse_json_column(ordered.value("conflicts_json", Json()), Json::array()));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] 世界切片读取失败: {}", error.what());
    // Drops what was read before the failure, so nodes do not show slices for just part of the
    // main line.
    slices.clear();
  }
  return slices;
}

Json UnifiedCheckpointServiceImpl::get_checkpoint_graph(const std::string& novel_id) {
  // All four keys exist from the start, so the answer keeps its shape if a read fails. Nodes and
  // edges added before the failure stay in it.
  Json graph{{"nodes", Json::array()},
             {"edges", Json::array()},
             {"branches", Json::array()},
             {"head_id", nullptr}};
  try {
    const auto rows = store_.active_checkpoint_nodes(novel_id);
    bool anchored = false;
    for (const auto& row : rows) anchored = anchored || row["anchor_chapter"].is_number_integer();
    // Evolution snapshots are read only when some node is anchored.
    const auto slices = anchored ? world_slices(novel_id) : std::map<std::int64_t, Json>{};
    for (const auto& raw : rows) {
      const Json row = as_ordered(raw);
      const Json anchor =
          row["anchor_chapter"].is_number_integer() ? row["anchor_chapter"] : Json();
      // Stays an empty object when the node has no anchor or when the anchored chapter has no
      // evolution row.
      Json slice = Json::object();
      if (anchor.is_number_integer()) {
        const auto found = slices.find(anchor.get<std::int64_t>());
        if (found != slices.end()) slice = found->second;
      }
      graph["nodes"].push_back(
          Json{{"id", row["id"]},
               {"name", cell_text(row, "name")},
               {"trigger_type", cell_text(row, "trigger_type")},
               {"branch_name", cell_text(row, "branch_name", "main")},
               {"created_at", cell_text(row, "created_at")},
               {"anchor_chapter", anchor},
               {"world_slice", std::move(slice)},
               {"rollback_slice", Json{{"to_checkpoint_id", row["id"]},
                                       {"to_chapter", anchor},
                                       {"branch_name", cell_text(row, "branch_name", "main")}}}});
      // A checkpoint without a parent is a root and gets no incoming edge here. Parent edges carry
      // no "kind", which is how they differ from merge edges.
      if (row["parent_id"].is_string())
        graph["edges"].push_back(Json{{"from", row["parent_id"]}, {"to", row["id"]}});
      // A row has room for one parent, so the other side of a merge is read from the story state
      // that merge_branch wrote. Merging source head S into target head T as M gives the edges T
      // to M and S to M, the second marked "merge".
      const Json story = parse_json_column(row.value("story_state", Json()), Json::object());
      if (story.contains("merge_from_checkpoint_id") &&
          story["merge_from_checkpoint_id"].is_string()) {
        graph["edges"].push_back(Json{
            {"from", story["merge_from_checkpoint_id"]}, {"to", row["id"]}, {"kind", "merge"}});
      }
    }
    for (const auto& raw : store_.branch_nodes(novel_id)) {
      const Json branch = as_ordered(raw);
      graph["branches"].push_back(branch);
      // SQLite has no boolean type, so the flag is compared with the integer 1. A branch named
      // main qualifies without the flag, and if several match, the last one in the store's order
      // sets head_id.
      if (branch.value("is_default", Json(0)) == Json(1) || cell_text(branch, "name") == "main") {
        graph["head_id"] = branch["head_id"];
      }
    }
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] get_checkpoint_graph 失败: {}", error.what());
  }
  return graph;
}

// The id is made before the insert and returned after it, so a caller that receives one has a
// stored branch.
std::string UnifiedCheckpointServiceImpl::create_branch(
    const std::string& novel_id, const std::string& name, const std::string& from_checkpoint_id,
    const std::optional<std::string>& storyline_id) {
  const std::string id = ids::uuid4();
  try {
    store_.insert_branch(id, novel_id, name, from_checkpoint_id, storyline_id,
                         timestamps::iso_utc_with_offset());
  } catch (const std::exception& error) {
    VLOG_ERROR(checkpoint_log(), "[UnifiedCheckpoint] create_branch 失败: {}", error.what());
    throw RevisionValueError(std::string("create_branch 失败: ") + error.what());
  }
  VLOG_INFO(checkpoint_log(), "[UnifiedCheckpoint] 创建分支 {} novel={}", name, novel_id);
  return id;
}

// Store errors pass through here, unlike in the other lookups. Were they turned into nullopt,
// merge_branch would take a failed read for a branch without a head and store a merge without a
// parent.
std::optional<std::string> UnifiedCheckpointServiceImpl::branch_head(const std::string& novel_id,
                                                                     const std::string& name) {
  return store_.branch_head(novel_id, name);
}

// Records the merge as a new checkpoint on the target branch; no chapter text is combined here.
// The source must belong to this novel and have a head, and both are checked before anything is
// stored. A target without a head is accepted, and the merge checkpoint then has no parent.
std::string UnifiedCheckpointServiceImpl::merge_branch(
    const std::string& novel_id, const std::string& source_branch_id,
    const std::string& target_branch_name, const std::optional<std::string>& name,
    const std::optional<std::string>& description) {
  const auto source = store_.find_branch_head(source_branch_id, novel_id);
  if (!source) throw RevisionValueError("source_branch_not_found");
  const std::string target = target_branch_name.empty() ? "main" : target_branch_name;
  const auto target_head = branch_head(novel_id, target);
  // Null and empty text both mean that the branch has no head, and the merge edge needs a
  // checkpoint to start from.
  if (!(*source)["head_id"].is_string() || (*source)["head_id"].get<std::string>().empty()) {
    throw RevisionValueError("source_branch_has_no_head");
  }
  std::string source_name =
      (*source)["name"].is_string() ? (*source)["name"].get<std::string>() : "";
  if (source_name.empty()) source_name = "分支";
  ports::RevisionPointRequest request;
  request.novel_id = novel_id;
  request.trigger_type = "MERGE";
  request.name = name.value_or(source_name + " 汇入 " + target);
  request.description = description.value_or("分支汇流 checkpoint");
  request.branch_name = target;
  request.parent_id = target_head;
  // get_checkpoint_graph finds the merge edge through merge_from_checkpoint_id, so that key must
  // keep its name and stay a string.
  request.story_state = Json{{"merge_from_branch_id", source_branch_id},
                             {"merge_from_branch_name", (*source)["name"]},
                             {"merge_from_checkpoint_id", (*source)["head_id"]},
                             {"merge_target_branch_name", target}};
  return create_checkpoint(request);
}

// Rows are passed on whole, without the column selection that checkpoint summaries get. After a
// failure the caller sees the same empty array as for a novel without branches; the log tells the
// two apart.
Json UnifiedCheckpointServiceImpl::list_branches(const std::string& novel_id) {
  Json items = Json::array();
  try {
    for (const auto& row : store_.branches(novel_id)) {
      items.push_back(as_ordered(row));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] list_branches 失败: {}", error.what());
    return Json::array();
  }
  return items;
}

// No match and a failed read both give nullopt, the latter with a warning in the log.
std::optional<Json> UnifiedCheckpointServiceImpl::get_branch_by_storyline(
    const std::string& novel_id, const std::string& storyline_id) {
  try {
    const auto row = store_.find_branch_by_storyline(novel_id, storyline_id);
    if (!row) return std::nullopt;
    return as_ordered(*row);
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] get_branch_by_storyline 失败: {}",
              error.what());
    return std::nullopt;
  }
}

void UnifiedCheckpointServiceImpl::update_branch(const std::string& novel_id,
                                                 const std::string& branch_id,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& storyline_id) {
  // With neither field given there is nothing to change, so the store is not called.
  if (!name && !storyline_id) return;
  try {
    store_.update_branch(novel_id, branch_id, name, storyline_id);
    VLOG_INFO(checkpoint_log(), "[UnifiedCheckpoint] 更新分支 id={}", branch_id);
  } catch (const std::exception& error) {
    // Not raised, so a caller that must know whether the change took effect has to read the branch
    // again.
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] update_branch 失败: {}", error.what());
  }
}

// Marks the checkpoint inactive instead of removing its row. get_checkpoint, the listing and the
// graph nodes ask the store for active rows, so it no longer appears there and can no longer be
// restored.
void UnifiedCheckpointServiceImpl::delete_checkpoint(const std::string& novel_id,
                                                     const std::string& checkpoint_id) {
  try {
    store_.deactivate_checkpoint(novel_id, checkpoint_id);
    VLOG_INFO(checkpoint_log(), "[UnifiedCheckpoint] 软删除 checkpoint: {}", checkpoint_id);
  } catch (const std::exception& error) {
    VLOG_WARN(checkpoint_log(), "[UnifiedCheckpoint] delete_checkpoint 失败: {}", error.what());
  }
}

// With reset false, main's head moves and the engine state is put back, while the chapters stay.
// With reset true, chapters the checkpoint does not name are deleted as well, and the head moves
// in that same transaction.
ports::CheckpointRestoreResult UnifiedCheckpointServiceImpl::restore(
    const std::string& novel_id, const std::string& checkpoint_id, bool reset) {
  // A refused request stores nothing: the target is checked before the backup.
  const auto target = get_checkpoint(checkpoint_id);
  if (!target) throw RevisionNotFoundError("checkpoint 不存在: " + checkpoint_id);
  // Another novel's checkpoint must not get through: its pointers would match none of this novel's
  // chapters, and a hard reset would delete them all.
  if (cell_text(*target, "novel_id") != novel_id)
    throw RevisionNotFoundError("checkpoint 不属于该作品");

  // The request leaves parent, story state, masks and the other optional fields unset, so the
  // backup holds what create_checkpoint gathers itself: chapter ids, bible and foreshadowing.
  ports::RevisionPointRequest stash;
  stash.novel_id = novel_id;
  stash.trigger_type = reset ? "PRE_RESET" : "STASH";
  stash.name = reset ? "hard_reset 前自动存档" : "checkout 前自动存档";
  stash.description =
      std::string(reset ? "hard_reset" : "checkout") + " 到 " + checkpoint_id + " 前的自动存档";
  stash.branch_name = "main";
  ports::CheckpointRestoreResult result;
  // Committed before anything else: the backup exists whatever happens next.
  result.stash_id = create_checkpoint(stash);
  const Json& pointers = (*target)["chapter_pointers"];
  // Counts what the checkpoint names, not what exists: with five chapters named and one of them
  // deleted since, the result is still 5.
  result.restored_chapters = static_cast<int>(distinct_count(pointers));

  // Comes before the engine state on purpose: if the chapter restore throws, the method ends with
  // the shared state untouched and the backup in place.
  if (reset) {
    ChapterSetRestorePlan plan;
    plan.novel_id = novel_id;
    for (const auto& pointer : pointers)
      plan.keep_ids.push_back(pointer.is_string() ? pointer.get<std::string>() : pointer.dump());
    plan.draft_source = "hard_reset";
    plan.main_head = checkpoint_id;
    plan.log_prefix = "[UnifiedCheckpoint]";
    plan.chapter_listener = c_.chapter_listener;
    result.deleted_chapters =
        static_cast<int>(restore_chapter_set(*c_.db, plan, c_.vectors).deleted_ids.size());
  }
  // An unreachable shared state does not fail the restore. The result then lacks "storylines" and
  // "plot_arc", which is how the caller can tell.
  if (restore_engine_state(novel_id, (*target)["story_state"], "[WorldlineCheckout]",
                           &result.restored_state)) {
    VLOG_INFO(checkpoint_log(), "[WorldlineCheckout] 引擎状态已从 checkpoint 恢复 novel={}",
              novel_id);
  }
  // Entered ahead of the checkout's move below; if that move throws, no result is returned, so the
  // entry cannot mislead.
  result.restored_state.push_back("head");
  // A hard reset has already moved main's head through plan.main_head, so the separate move is for
  // a checkout.
  if (!reset) {
    store_.move_branch_head(novel_id, "main", checkpoint_id);
    VLOG_INFO(checkpoint_log(),
              "[UnifiedCheckpoint] checkout 完成: novel={} cp={} deleted={} restored={}", novel_id,
              checkpoint_id, result.deleted_chapters, result.restored_chapters);
  } else {
    // Deleting chapters renumbers the snapshot JSON in the database, so the shared copy has to be
    // loaded again. A checkout deletes none and skips this.
    reload_revision_state(*c_.db, novel_id);
    VLOG_INFO(checkpoint_log(), "[UnifiedCheckpoint] hard_reset 完成: novel={} cp={} deleted={}",
              novel_id, checkpoint_id, result.deleted_chapters);
  }
  return result;
}

ports::CheckpointRestoreResult UnifiedCheckpointServiceImpl::checkout(
    const std::string& novel_id, const std::string& checkpoint_id) {
  return restore(novel_id, checkpoint_id, false);
}

// A checkpoint without chapter pointers is refused while the novel has chapters. The PRE_RESET
// backup has been stored by then and remains.
ports::CheckpointRestoreResult UnifiedCheckpointServiceImpl::hard_reset(
    const std::string& novel_id, const std::string& checkpoint_id) {
  return restore(novel_id, checkpoint_id, true);
}

}  // namespace vellumor::application::worldline
