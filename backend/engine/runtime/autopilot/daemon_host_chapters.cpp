// Where the autopilot is in the book, and how it stores what it writes.
#include <algorithm>
#include <map>

#include "application/planning/volume_summary_service.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/word_count.h"
#include "domain/chapter/autopilot_claim.h"
#include "domain/novel/novel.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_node_repository.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "infrastructure/llm_json/prose_fragments.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/chapter_node_refs.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

namespace vellumor::engine::autopilot {
namespace {

using ordered_json = nlohmann::ordered_json;
using domain::NodeType;
using domain::StoryNode;

// The logger sits in a function-local static, so it is looked up on the first log call and not
// during static initialisation; later calls reuse the same one.
auto host_chapters_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// Takes the list by value because it filters and sorts its own copy; the caller's nodes keep their
// order and content. The result runs by ascending number, which the callers below rely on when
// they walk backwards or take the last match.
std::vector<StoryNode> nodes_of_type(std::vector<StoryNode> nodes, NodeType type) {
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                             [type](const StoryNode& node) { return node.node_type != type; }),
              nodes.end());
  // A stable sort, so nodes that share a number stay in the order the caller's list had them.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const StoryNode& a, const StoryNode& b) { return a.number < b.number; });
  return nodes;
}

// A summary counts only if it is a string with something other than whitespace in it. The type
// test has to come before get<std::string>(), which throws on any other JSON type; a null or
// numeric entry therefore reads as no summary.
bool has_summary(const StoryNode& node) {
  const auto found = node.metadata.find("summary");
  return found != node.metadata.end() && found->is_string() &&
         !text::strip(found->get<std::string>()).empty();
}

// A node with no chapter_end is never finished. The bound is inclusive: with chapter_end 10, a
// count of 9 gives false and 10 gives true. A count is compared with a chapter number here, so the
// two must run in step from chapter 1.
bool finished_by(const StoryNode& node, int completed_count) {
  return node.chapter_end && *node.chapter_end <= completed_count;
}

std::map<int, domain::ChapterRowSummary> rows_by_number(persistence::DatabaseConnection& db,
                                                        const std::string& novel_id) {
  std::map<int, domain::ChapterRowSummary> rows;
  for (auto& row : persistence::SqliteChapterRowIndex(db).list_summaries(novel_id)) {
    const int number = row.number;
    // emplace does not replace, so if two rows carry the same number the first one listed stays
    // and the later one is dropped.
    rows.emplace(number, std::move(row));
  }
  return rows;
}

// The pointer leads into the caller's map and is good only while that map lives. Null means the
// chapter has no row yet, so callers must test it before reading a field.
const domain::ChapterRowSummary* row_of(const std::map<int, domain::ChapterRowSummary>& rows,
                                        int number) {
  const auto found = rows.find(number);
  return found == rows.end() ? nullptr : &found->second;
}

}  // namespace

// Stores a chapter by one of three routes. Text that is not completed is offered to the
// persistence queue first; completed text, empty text and anything that queue refuses go on to a
// row lookup, which picks between updating and inserting. Nothing is returned, so a write that
// could not be queued shows only in the log.
void DaemonHost::upsert_chapter_content(const domain::Novel& novel, const StoryNode& chapter_node,
                                        const std::string& text, const std::string& status) {
  const std::string novel_id = novel.novel_id.value();
  const int number = chapter_node.number;
  // Stripping comes first so that text of nothing but whitespace is treated as empty by every
  // check that follows.
  std::string content = text::strip(text);
  if (novel.generation_prefs.inline_prose_aggregation_enabled && !content.empty()) {
    try {
      // The assignment happens only once the call has returned, so after an exception content
      // still holds the stripped text and the write goes on with it.
      content = llm_json::aggregate_inline_prose_fragments(content);
    } catch (const std::exception& error) {
      VLOG_DEBUG(host_chapters_log(), "[{}] 行内碎句聚合失败，保留原文: {}", novel_id,
                 error.what());
    }
  }
  // Text stored short of "completed" is this chapter in the making: marked
  // so, it is the one text with words the next pass may take up again.
  const int unfinished = status != "completed" ? 1 : 0;
  if (status != "completed" && !content.empty()) {
    if (push_persistence_command("upsert_chapter", {{"novel_id", novel_id},
                                                    {"chapter_number", number},
                                                    {"content", content},
                                                    {"status", status},
                                                    {"autopilot_draft", true}})) {
      VLOG_DEBUG(host_chapters_log(), "[{}] 章节 {} 已入持久化队列", novel_id, number);
      return;
    }
  }
  // Whether a row exists decides between update and insert. This point is reached with completed
  // text, with empty text, or after the queue turned the command down.
  const auto row =
      database().fetch_one("SELECT content FROM chapters WHERE novel_id = ? AND number = ?",
                           nlohmann::json::array({novel_id, number}));
  if (row) {
    // Empty text never replaces what is stored. A completed status is refused outright, and a
    // draft status may change the status alone; any other status with empty text leaves the row as
    // it was.
    if (content.empty()) {
      if (status == "completed") {
        VLOG_WARN(host_chapters_log(), "[{}] 拒绝将章节 {} 标记为 completed：内容为空", novel_id,
                  number);
        return;
      }
      const auto& stored = (*row)["content"];
      // Only a row that already holds words is set back to draft here, and the patch names no
      // content, so those words are kept. The string test guards the get, since a NULL column is
      // not a string.
      if (status == "draft" && stored.is_string() &&
          !text::strip(stored.get<std::string>()).empty()) {
        save_chapter_ephemeral(novel_id, number, ordered_json{{"status", "draft"}});
        VLOG_DEBUG(host_chapters_log(), "[{}] 章节 {} 内容为空，仅更新状态为 draft（保留已有内容）",
                   novel_id, number);
      }
      return;
    }
    // word_count is filled with the number of code points, not of words, so a text of 2,000
    // Chinese characters counts as 2,000. The insert below stores the same measure and puts the
    // result of count_words in content_words.
    const long long words = static_cast<long long>(text::code_point_length(content));
    if (!save_chapter_ephemeral(novel_id, number,
                                ordered_json{{"content", content},
                                             {"status", status},
                                             {"word_count", words},
                                             {"autopilot_draft", unfinished}})) {
      VLOG_WARN(host_chapters_log(), "[{}] 章节 {} 更新未能入队，本次写入丢失", novel_id, number);
    }
    return;
  }
  if (content.empty() && status == "completed") {
    VLOG_WARN(host_chapters_log(), "[{}] 拒绝创建空的 completed 章节 {}", novel_id, number);
    return;
  }
  // Empty text can only get this far with a status other than completed, so the new row becomes a
  // plain draft. unfinished is already 1 in that case and agrees with it.
  const std::string stored_status = content.empty() ? "draft" : status;
  // Ten values are bound, in column order: eight before the four literal zeros for the tension
  // columns and two after them. A new column needs its placeholder and its array entry at the same
  // position. The row takes over the story node's id, and a fresh uuid is made only when the node
  // has none.
  const bool queued = queue_sql(
      "INSERT INTO chapters (id, novel_id, number, title, content, outline, status, word_count, "
      "tension_score, "
      "plot_tension, emotional_tension, pacing_tension, autopilot_draft, content_words, "
      "created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      nlohmann::json::array({chapter_node.id.empty() ? ids::uuid4() : chapter_node.id, novel_id,
                             number, chapter_node.title, content, chapter_node.outline.value_or(""),
                             stored_status,
                             static_cast<long long>(text::code_point_length(content)), unfinished,
                             text::count_words(content)}));
  if (!queued)
    VLOG_WARN(host_chapters_log(), "[{}] 章节 {} 插入未能入队，本次写入丢失", novel_id, number);
}

// Walks the chapter nodes in the order the reference list gives them and returns the first one the
// autopilot may still write. On the way it also repairs statuses, so it is not a pure read. Empty
// means either that the book has no chapter nodes or that none is open; a missing repository
// throws.
std::optional<StoryNode> DaemonHost::find_next_unwritten_chapter(const domain::Novel& novel) {
  const std::string novel_id = novel.novel_id.value();
  if (!deps_.story_node_repo) throw std::runtime_error("story node repository unavailable");
  // Ids and numbers only: building every node of a long book cost more than
  // the two reads; the one chapter found is read whole.
  const std::vector<persistence::ChapterNodeRef> chapters =
      persistence::list_chapter_node_refs(database(), novel_id);
  if (chapters.empty()) return std::nullopt;
  // Every row at once: a long book must not cost a read per chapter.
  const std::map<int, domain::ChapterRowSummary> rows = rows_by_number(database(), novel_id);
  for (const persistence::ChapterNodeRef& chapter : chapters) {
    const domain::ChapterRowSummary* row = row_of(rows, chapter.number);
    // The audited chapter itself is included. With 5 as the last audited number, chapters 1 to 5
    // are passed over whatever their rows say, and 6 is the first that can be returned. With no
    // audited number every chapter is a candidate.
    if (novel.last_audit_chapter_number && chapter.number <= *novel.last_audit_chapter_number) {
      // Only the autopilot's own chapter is repaired: an author's text
      // below the audited chapter stays as the author left it.
      if (row != nullptr && row->status != "completed" &&
          domain::autopilot_claim(row) == domain::AutopilotClaim::kOpen) {
        VLOG_WARN(host_chapters_log(), "[{}] 第 {} 章已审计但 DB 仍为 {}，强制修正为 completed",
                  novel_id, chapter.number, row->status);
        // Only the status is patched and the stored text is left alone. The rows map keeps the old
        // status, which does no harm because the loop moves on and does not look at this chapter
        // again.
        save_chapter_ephemeral(novel_id, chapter.number, ordered_json{{"status", "completed"}});
      }
      continue;
    }
    if (domain::autopilot_claim(row) == domain::AutopilotClaim::kOpen) {
      return deps_.story_node_repo->get_by_id(chapter.id);
    }
  }
  return std::nullopt;
}

// current_act counts from 0 while act nodes are numbered from 1, so a current_act of 2 looks for
// act number 3.
bool DaemonHost::current_act_fully_written(const domain::Novel& novel) {
  const std::string novel_id = novel.novel_id.value();
  if (!deps_.story_node_repo) throw std::runtime_error("story node repository unavailable");
  const auto acts = nodes_of_type(deps_.story_node_repo->get_by_novel(novel_id), NodeType::kAct);
  const auto act = std::find_if(acts.begin(), acts.end(), [&novel](const StoryNode& node) {
    return node.number == novel.current_act + 1;
  });
  // No node for the current act means there is nothing left to write in it, so it counts as
  // written. An act that exists without chapters gets the opposite answer below.
  if (act == acts.end()) return true;
  const auto chapters =
      nodes_of_type(deps_.story_node_repo->get_children(act->id), NodeType::kChapter);
  // This case needs its own check because all_of over an empty list is true, which would pass an
  // unplanned act off as finished.
  if (chapters.empty()) {
    VLOG_WARN(host_chapters_log(), "[{}] 当前第 {} 幕没有章节节点，不能视为已写完；应回到幕级规划",
              novel_id, novel.current_act + 1);
    return false;
  }
  // The author's chapters count as written: the autopilot never writes them.
  const std::map<int, domain::ChapterRowSummary> rows = rows_by_number(database(), novel_id);
  return std::all_of(chapters.begin(), chapters.end(), [&rows](const StoryNode& chapter) {
    return domain::autopilot_claim(row_of(rows, chapter.number)) != domain::AutopilotClaim::kOpen;
  });
}

// Picks the first volume, in the order given, that holds fewer acts than the limit. With a limit
// of 3 and volumes holding 3, 1 and 0 acts, the second is chosen. Nothing is sorted here, so the
// caller must pass the volumes in book order.
std::optional<StoryNode> DaemonHost::find_parent_volume_for_new_act(
    const std::vector<StoryNode>& volumes, const std::vector<StoryNode>& acts,
    int recommended_acts_per_volume, const std::string& novel_id) {
  if (volumes.empty()) {
    VLOG_WARN(host_chapters_log(), "[{}] 无可用卷节点，无法确定父卷", novel_id);
    return std::nullopt;
  }
  std::map<std::string, int> acts_by_volume;
  for (const StoryNode& act : acts) {
    // Acts without a parent count towards no volume.
    if (act.parent_id) ++acts_by_volume[*act.parent_id];
  }
  for (const StoryNode& volume : volumes) {
    // operator[] yields 0 for a volume that has no acts yet, so an empty volume has room under any
    // positive limit.
    const int count = acts_by_volume[volume.id];
    if (count < recommended_acts_per_volume) {
      VLOG_INFO(host_chapters_log(), "[{}] 新幕父卷：第 {} 卷（已有 {} 幕，上限 {}）", novel_id,
                volume.number, count, recommended_acts_per_volume);
      return volume;
    }
  }
  // With every volume full the limit gives way: the act goes into the last volume in the list, and
  // the caller still gets a parent.
  VLOG_INFO(host_chapters_log(), "[{}] 所有卷均已达幕数上限，新幕放入最后一卷（第 {} 卷）",
            novel_id, volumes.back().number);
  return volumes.back();
}

// An empty optional means there is no row; an empty string means the row exists but its content is
// empty or not a string, such as NULL. Callers can tell the two apart.
std::optional<std::string> DaemonHost::get_existing_chapter_content(const std::string& novel_id,
                                                                    int chapter_number) {
  const auto row =
      database().fetch_one("SELECT content FROM chapters WHERE novel_id = ? AND number = ?",
                           nlohmann::json::array({novel_id, chapter_number}));
  if (!row) return std::nullopt;
  const auto& content = (*row)["content"];
  return content.is_string() ? content.get<std::string>() : std::string();
}

// Makes at most one checkpoint, one act, one volume and one part summary per call, so a backlog is
// worked off over several calls. All steps share one try block: an exception in one skips those
// after it and is logged, and the caller carries on.
void DaemonHost::maybe_generate_summaries(const domain::Novel& novel, int completed_count,
                                          const std::vector<StoryNode>* story_tree) {
  // The cast is not checked at run time, so the dependency must really hold a
  // VolumeSummaryService.
  auto* service =
      static_cast<application::VolumeSummaryService*>(deps_.volume_summary_service.get());
  if (!service || !deps_.story_node_repo) return;
  const std::string novel_id = novel.novel_id.value();
  auto log = host_chapters_log();
  try {
    // Zero has to be ruled out by itself, because 0 divides evenly by any threshold and would ask
    // for a checkpoint before a chapter is done.
    if (completed_count > 0 &&
        completed_count % application::VolumeSummaryService::CHECKPOINT_CHAPTER_THRESHOLD == 0) {
      VLOG_INFO(log, "[{}] 生成检查点摘要（第 {} 章）", novel_id, completed_count);
      const auto result = service->generate_checkpoint_summary(novel_id, completed_count);
      if (result.success) {
        VLOG_INFO(log, "[{}] 检查点摘要已生成", novel_id);
      } else {
        VLOG_WARN(log, "[{}] 检查点摘要失败: {}", novel_id, result.error.value_or(""));
      }
    }
    std::vector<StoryNode> read;
    // read owns the nodes only when the caller passed no tree. The reference below then binds to
    // whichever list is in use, without copying a tree that was passed in.
    if (story_tree == nullptr) read = deps_.story_node_repo->get_structure_nodes(novel_id);
    const std::vector<StoryNode>& nodes = story_tree != nullptr ? *story_tree : read;
    auto acts = nodes_of_type(nodes, NodeType::kAct);
    // Goes from the newest act backwards. With acts ending at chapters 10, 20 and 30 and 25
    // chapters completed, the third is not finished, so the second is summarised if it has no
    // summary yet. The loop breaks after one attempt even when that attempt fails.
    for (auto act = acts.rbegin(); act != acts.rend(); ++act) {
      if (!finished_by(*act, completed_count) || has_summary(*act)) continue;
      VLOG_INFO(log, "[{}] 生成第 {} 幕摘要", novel_id, act->number);
      if (service->generate_act_summary(novel_id, act->id).success)
        VLOG_INFO(log, "[{}] 幕摘要已生成", novel_id);
      break;
    }
    const auto volumes = nodes_of_type(nodes, NodeType::kVolume);
    // Volumes are taken oldest first, unlike the acts. The service is given the volume's number
    // here, where the act call takes an id.
    for (const StoryNode& volume : volumes) {
      if (!finished_by(volume, completed_count) || has_summary(volume)) continue;
      VLOG_INFO(log, "[{}] 生成第 {} 卷摘要", novel_id, volume.number);
      if (service->generate_volume_summary(novel_id, volume.number).success)
        VLOG_INFO(log, "[{}] 卷摘要已生成", novel_id);
      break;
    }
    // A part has finished when its last volume has. The volumes are sorted by number, so the last
    // match in the inner loop is the highest-numbered volume of the part; a part without volumes
    // is skipped. Summaries made earlier in this call do not show in nodes, which was read
    // beforehand.
    for (const StoryNode& part : nodes_of_type(nodes, NodeType::kPart)) {
      const StoryNode* last_volume = nullptr;
      for (const StoryNode& volume : volumes) {
        if (volume.parent_id == part.id) last_volume = &volume;
      }
      if (!last_volume || !finished_by(*last_volume, completed_count) || has_summary(part))
        continue;
      VLOG_INFO(log, "[{}] 生成第 {} 部摘要", novel_id, part.number);
      if (service->generate_part_summary(novel_id, part.number).success)
        VLOG_INFO(log, "[{}] 部摘要已生成", novel_id);
      break;
    }
  } catch (const std::exception& error) {
    VLOG_WARN(log, "[{}] 摘要生成失败: {}", novel_id, error.what());
  }
}

}  // namespace vellumor::engine::autopilot
