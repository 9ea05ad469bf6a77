/*
 * Gathers where a story stands right before a chapter and renders that account as Chinese prompt
 * text or JSON. build_for_chapter first takes a window of earlier chapters, which gives the
 * previous ending and the recent events, then reads the story nodes of the previous and current
 * chapter for the act rows kept in their metadata. Chapter rows are the first source for the
 * window and nodes the fallback. A standard exception from a repository read is logged at debug
 * level, and the ledger is still returned. Texts pass through the shared plan helpers, so blank
 * values end up as empty strings and the renderer leaves them out.
 */
#include "application/planning/chapter_continuity_ledger.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "application/planning/planning_log.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// Counted in code points, and truncate_text keeps the tail: a chapter of 500 characters is listed
// by its last 180.
constexpr int kRecentSummaryChars = 180;

// The act row stored on a chapter node, or null.
const ordered_json* act_row_of(const domain::StoryNode& node) {
  // The result points into the node's own metadata, so the node must outlive it.
  if (!node.metadata.is_object()) return nullptr;
  const auto it = node.metadata.find("act_chapter_plan");
  return it != node.metadata.end() && it->is_object() ? &*it : nullptr;
}

// The non-blank texts of a value: each item of a list, else the value itself.
std::vector<std::string> item_texts(const ordered_json& value) {
  // Null gives an empty list and a single value at most one entry: ["A", " ", "B"] yields A and B,
  // "A" yields just A.
  std::vector<std::string> items;
  const auto add = [&](const ordered_json& item) {
    std::string text = stringify_plan_value(item);
    if (!text.empty()) items.push_back(std::move(text));
  };
  if (value.is_array()) {
    for (const ordered_json& item : value) add(item);
  } else if (!value.is_null()) {
    add(value);
  }
  return items;
}

// Returns a copy, with null for a missing key. Both stringify_plan_value and item_texts turn null
// into nothing, so callers need no presence check.
ordered_json field(const ordered_json& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? ordered_json() : *it;
}

}  // namespace

std::string ContinuityLedger::to_prompt_text() const {
  std::vector<std::string> lines;
  if (!previous_ending.empty()) lines.push_back("上一章结尾承诺：" + previous_ending);
  if (!previous_handoff.empty()) lines.push_back("上一章交接：" + previous_handoff);
  if (!current_location.empty()) lines.push_back("当前位置：" + current_location);
  const auto list_block = [&](const char* heading, const std::vector<std::string>& items) {
    std::vector<std::string> block;
    for (const std::string& item : items) {
      if (!item.empty()) block.push_back("- " + item);
    }
    // Checked before the heading is written, so a list of only empty strings leaves no heading
    // without items.
    if (block.empty()) return;
    lines.emplace_back(heading);
    lines.insert(lines.end(), block.begin(), block.end());
  };
  list_block("未完成线索：", unresolved_threads);
  list_block("角色状态：", character_state);
  if (!recent_events.empty()) {
    lines.emplace_back("最近章节台账：");
    for (const RecentChapterEvent& event : recent_events) {
      // Number 0 means unknown and prints as "?". Number 3 with no title and summary "X" gives "-
      // 第3章《未命名》：X".
      lines.push_back(
          "- 第" + (event.number == 0 ? std::string("?") : std::to_string(event.number)) + "章《" +
          (event.title.empty() ? std::string("未命名") : event.title) + "》：" + event.summary);
    }
  }
  const std::string text = text::strip(text::join(lines, "\n"));
  return text.empty() ? "暂无近章台账。" : text;
}

ordered_json ContinuityLedger::recent_events_json() const {
  ordered_json events = ordered_json::array();
  for (const RecentChapterEvent& event : recent_events) {
    events.push_back(
        {{"number", event.number}, {"title", event.title}, {"summary", event.summary}});
  }
  return events;
}

ChapterContinuityLedgerService::ChapterContinuityLedgerService(
    domain::ChapterRepository* chapter_repo, domain::StoryNodeRepository* story_node_repo,
    ChapterPlanningPolicy policy)
    : chapter_repo_(chapter_repo), story_node_repo_(story_node_repo), policy_(std::move(policy)) {}

std::vector<ChapterContinuityLedgerService::WindowItem>
ChapterContinuityLedgerService::recent_window(const std::string& novel_id,
                                              int chapter_number) const {
  // The window is the `limit` chapters before this one, cut off at chapter 1. With limit 3,
  // chapter 5 reads 2 to 4 and chapter 2 reads only 1. Chapter 1, or a limit of zero or less,
  // makes last smaller than first and returns nothing.
  const int limit = std::max(0, policy_.recent_chapter_limit);
  const int first = std::max(1, chapter_number - limit);
  const int last = chapter_number - 1;
  std::vector<WindowItem> items;
  if (last < first) return items;
  if (chapter_repo_ != nullptr) {
    try {
      for (const domain::Chapter& chapter :
           chapter_repo_->list_by_number_range(domain::NovelId(novel_id), first, last)) {
        items.push_back({chapter.number, chapter.title, chapter.outline, chapter.content()});
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ContinuityLedger] novel={} chapter rows unreadable: {}",
                 novel_id, error.what());
      // Drops rows gathered before the failure; the node fallback below runs only on an empty
      // list.
      items.clear();
    }
  }
  // Nodes replace the chapter rows as a whole. One chapter row is enough to skip them, so the two
  // sources never mix in a window.
  if (items.empty() && story_node_repo_ != nullptr) {
    try {
      for (const domain::StoryNode& node :
           story_node_repo_->get_chapter_nodes_in_range(novel_id, first, last)) {
        // The description stands in only when the outline is unset; an outline set to an empty
        // string is kept as it is.
        items.push_back({node.number, node.title,
                         node.outline.value_or(node.description.value_or("")),
                         node.content.value_or("")});
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ContinuityLedger] novel={} chapter nodes unreadable: {}",
                 novel_id, error.what());
      items.clear();
    }
  }
  // build_for_chapter takes back() as the latest chapter, which needs ascending order. Items with
  // equal numbers keep the order they were read in.
  std::stable_sort(items.begin(), items.end(),
                   [](const WindowItem& a, const WindowItem& b) { return a.number < b.number; });
  // Repeated numbers can push the list past the limit; erasing from the front keeps the latest
  // chapters.
  if (static_cast<int>(items.size()) > limit) items.erase(items.begin(), items.end() - limit);
  return items;
}

ContinuityLedger ChapterContinuityLedgerService::build_for_chapter(const std::string& novel_id,
                                                                   int chapter_number) const {
  ContinuityLedger ledger;
  const std::vector<WindowItem> window = recent_window(novel_id, chapter_number);
  if (!window.empty())
    ledger.previous_ending = truncate_text(window.back().text, policy_.previous_ending_chars);
  for (const WindowItem& item : window) {
    std::string summary = truncate_text(item.text, kRecentSummaryChars);
    // The outline is used only when the text is blank, and it too is cut to its ending.
    if (summary.empty()) summary = truncate_text(item.outline, kRecentSummaryChars);
    ledger.recent_events.push_back({item.number, item.title, std::move(summary)});
  }

  // The nodes of the chapter before and of the chapter itself, in one read.
  std::optional<domain::StoryNode> previous_node;
  std::optional<domain::StoryNode> current_node;
  if (story_node_repo_ != nullptr) {
    try {
      for (domain::StoryNode& node : story_node_repo_->get_chapter_nodes_in_range(
               novel_id, chapter_number - 1, chapter_number)) {
        // For chapter 1 the range starts at 0, and the check for at least 1 keeps a node numbered
        // 0 from passing as a previous chapter. With duplicate numbers the first node wins.
        if (node.number == chapter_number - 1 && node.number >= 1 && !previous_node)
          previous_node = std::move(node);
        else if (node.number == chapter_number && !current_node)
          current_node = std::move(node);
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(planning_log(), "[ContinuityLedger] novel={} chapter nodes unreadable: {}",
                 novel_id, error.what());
    }
  }
  // The handoff comes from the previous chapter's row, while location, threads and cast come from
  // the current chapter's own row.
  if (previous_node) {
    if (const ordered_json* row = act_row_of(*previous_node)) {
      ledger.previous_handoff = stringify_plan_value(field(*row, "handoff_to_next"));
    }
  }
  if (current_node) {
    if (const ordered_json* row = act_row_of(*current_node)) {
      ledger.current_location = stringify_plan_value(field(*row, "location_hint"));
      ledger.unresolved_threads = item_texts(field(*row, "required_threads"));
      ordered_json cast = field(*row, "cast_hint");
      if (!text::is_truthy(cast)) cast = field(*row, "characters");
      if (text::is_truthy(cast)) ledger.character_state = item_texts(cast);
    }
  }
  return ledger;
}

}  // namespace vellumor::application
