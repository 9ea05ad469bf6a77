/*
 * Works out, without writing anything, where an autopilot start would begin in a book and which
 * chapters with text it would leave as they are. The rows are read first and sorted by claim, then
 * the planned nodes are walked in number order for the first open one, and last the drafts before
 * that point are gathered, since they depend on the result. The outcome is a plain value that
 * renders itself as a Chinese sentence or as JSON fields.
 */
#include "engine/runtime/autopilot/chapter_outlook.h"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "domain/chapter/autopilot_claim.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/chapter_node_refs.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

namespace vellumor::engine::autopilot {

namespace {

// "第 1、2 等 12 章" of the named numbers and the count of all.
std::string numbered(const std::vector<int>& named, int count) {
  std::vector<std::string> numbers;
  for (const int number : named) numbers.push_back(std::to_string(number));
  // The list stops at kNamedKept while the count goes on: 12 chapters give ten numbers and "等 12",
  // exactly ten give no suffix.
  const bool more = count > static_cast<int>(named.size());
  return "第 " + text::join(numbers, "、") + (more ? " 等 " + std::to_string(count) : "") + " 章";
}

}  // namespace

std::string ChapterOutlook::sentence() const {
  std::string text = "将从第 " + std::to_string(first_to_write) + " 章写起";
  if (kept_count == 0 && drafted_count == 0) return text;
  if (drafted_count == 0) return text + "；" + numbered(kept, kept_count) + "已有正文，保持不动";
  if (kept_count == 0)
    return text + "；" + numbered(drafted, drafted_count) + "已有自动驾驶写的正文，保持不动";
  return text + "；" + numbered(kept, kept_count) + "已有你的正文，" +
         numbered(drafted, drafted_count) + "已有自动驾驶写的正文，均保持不动";
}

nlohmann::ordered_json ChapterOutlook::fields() const {
  return {{"autopilot_first_chapter", first_to_write},
          {"autopilot_kept_chapters", kept},
          {"autopilot_kept_chapter_count", kept_count}};
}

ChapterOutlook read_chapter_outlook(persistence::DatabaseConnection& db,
                                    const std::string& novel_id) {
  std::map<int, domain::ChapterRowSummary> rows;
  for (auto& row : persistence::SqliteChapterRowIndex(db).list_summaries(novel_id)) {
    const int number = row.number;
    // The map keeps the rows ascending, so the capped lists name the lowest numbers; of two rows
    // with one number the first read stays.
    rows.emplace(number, std::move(row));
  }
  const auto audited =
      db.fetch_one("SELECT last_audit_chapter_number AS n FROM novels WHERE id = ?",
                   nlohmann::json::array({novel_id}));
  // A missing novel or a NULL column reads as 0, which passes over no chapter numbered from 1.
  const int last_audited =
      audited && (*audited)["n"].is_number_integer() ? (*audited)["n"].get<int>() : 0;

  ChapterOutlook outlook;
  int highest = 0;
  for (const auto& [number, row] : rows) {
    const domain::AutopilotClaim claim = domain::autopilot_claim(&row);
    if (claim != domain::AutopilotClaim::kAuthors) {
      // A row that is not the author's counts as written only with text, while an author's row
      // raises the highest number even when empty.
      if (row.word_count > 0) highest = std::max(highest, number);
      continue;
    }
    highest = std::max(highest, number);
    ++outlook.kept_count;
    if (outlook.kept.size() < ChapterOutlook::kNamedKept) outlook.kept.push_back(number);
  }
  std::vector<persistence::ChapterNodeRef> nodes =
      persistence::list_chapter_node_refs(db, novel_id);
  // The walk below stops at the first open node, so it finds the lowest number only in ascending
  // order.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const persistence::ChapterNodeRef& a, const persistence::ChapterNodeRef& b) {
                     return a.number < b.number;
                   });
  std::optional<int> open_node;
  for (const persistence::ChapterNodeRef& node : nodes) {
    highest = std::max(highest, node.number);
    // Audited chapters are never reopened, whatever their row says, yet they have already raised
    // the highest number.
    if (node.number <= last_audited) continue;
    const auto row = rows.find(node.number);
    if (domain::autopilot_claim(row == rows.end() ? nullptr : &row->second) ==
        domain::AutopilotClaim::kOpen) {
      open_node = node.number;
      break;
    }
  }
  // With no open node, an author's row 3 and nodes up to 5 give 6; an empty book gives 1.
  outlook.first_to_write = open_node.value_or(highest + 1);
  // The author is told of every chapter before the first that already has text, not only of their
  // own.
  for (const auto& [number, row] : rows) {
    if (number >= outlook.first_to_write || row.word_count <= 0) continue;
    if (domain::autopilot_claim(&row) == domain::AutopilotClaim::kAuthors) continue;
    ++outlook.drafted_count;
    if (outlook.drafted.size() < ChapterOutlook::kNamedKept) outlook.drafted.push_back(number);
  }
  return outlook;
}

}  // namespace vellumor::engine::autopilot
