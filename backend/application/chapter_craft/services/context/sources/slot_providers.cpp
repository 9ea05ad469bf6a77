/*
 * Turns story records into the text of single prompt slots: storylines, worldbuilding, key props,
 * the editor's brief and recent chapters. build_storyline_slot_content reads its repositories
 * itself and build_context_brief calls the sources it is given; the other formatters work on data
 * passed in. Nothing is kept between calls. Slots built under a heading mostly return "" when no
 * line came together, so that no bare heading reaches the prompt; build_recent_chapters_context is
 * the exception and keeps its heading.
 */
#include "application/chapter_craft/services/context/sources/slot_providers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/world/worldbuilding_contract.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/worldbuilding.h"
#include "domain/chapter/chapter.h"
#include "domain/storyline/confluence_point.h"
#include "domain/storyline/storyline.h"
#include "domain/storyline/storyline_repository.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"

namespace vellumor::application::chapter_craft {

namespace {

constexpr std::size_t kMaxKeyProps = 8;

// Sort key for the storyline slot. A value outside the listed roles falls through the switch and
// sorts last.
int role_rank(domain::StorylineRole role) {
  switch (role) {
    case domain::StorylineRole::kMain:
      return 0;
    case domain::StorylineRole::kSub:
      return 1;
    case domain::StorylineRole::kDark:
      return 2;
  }
  return 3;
}

std::string role_label(domain::StorylineRole role) {
  switch (role) {
    case domain::StorylineRole::kMain:
      return "主线";
    case domain::StorylineRole::kSub:
      return "支线";
    case domain::StorylineRole::kDark:
      return "暗线";
  }
  return std::string(domain::to_text(role));
}

std::string field_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  return text::strip(value.is_string() ? value.get<std::string>() : value.dump());
}

// The contract decides which fields appear and in what order; a stored field it does not list is
// not printed, and a dimension it does not know gives "".
std::string format_dimension(const domain::bible::Worldbuilding& worldbuilding,
                             const char* dimension_key, const char* heading) {
  const auto& contract = world::get_worldbuilding_contract();
  const world::ContractDimension* dimension = contract.find(dimension_key);
  if (dimension == nullptr) return "";
  const auto stored = worldbuilding.dimensions.find(dimension_key);
  // A stored dimension that is not an object is treated like a missing one, which leaves the
  // scalar fields as the source.
  const bool has_map = stored != worldbuilding.dimensions.end() && stored->is_object();
  std::vector<std::string> lines;
  for (const auto& [field, label] : dimension->fields) {
    std::string value;
    if (has_map && stored->contains(field)) value = field_text((*stored)[field]);
    // The dimension map wins. The scalar is consulted only when the map has no such field or its
    // text is blank after trimming.
    if (value.empty()) {
      if (const std::string* scalar = worldbuilding.scalar(field)) value = text::strip(*scalar);
    }
    // The contract's whole label: its explanation tells the model what the
    // author's answer covers.
    if (!value.empty()) lines.push_back("【" + label + "】" + value);
  }
  if (lines.empty()) return "";
  lines.insert(lines.begin(), heading);
  return text::join(lines, "\n");
}

// Decides whether a loosely typed flag counts as set. null, false, 0, "", [] and {} do not; a
// non-empty string does, even "false".
bool truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

// Blank lines are dropped here, so callers that keep the first few lines count only lines with
// text.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : text::split(text, "\n")) {
    std::string trimmed = text::strip(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

// Removes the suffix as often as it repeats. The check for an empty one is needed to end the loop:
// every text ends with "", and erasing nothing would go on forever.
std::string trim_trailing(std::string text, std::string_view suffix) {
  while (!suffix.empty() && text::ends_with(text, suffix)) text.erase(text.size() - suffix.size());
  return text;
}

}  // namespace

// Finds the storyline's nearest open confluence, then picks one of two layouts: a guarded one for
// a dark line whose reveal is still some way off, and the general one. The empty first line puts a
// gap between blocks when they are joined.
std::string format_storyline_context_block(const domain::Storyline& storyline,
                                           const std::vector<domain::ConfluencePoint>& points,
                                           int chapter_number) {
  const domain::ConfluencePoint* nearest = nullptr;
  int nearest_distance = 0;
  for (const auto& point : points) {
    // Only points that start from this storyline count; a line that is merely the target of one
    // does not show it here.
    if (point.source_storyline_id != storyline.id() || point.resolved) continue;
    const int distance = point.target_chapter - chapter_number;
    // Distance 0 stays in, so a confluence due in this very chapter is still announced.
    if (distance < 0) continue;
    // The strict comparison lets the first of two equally near points win.
    if (nearest == nullptr || distance < nearest_distance) {
      nearest = &point;
      nearest_distance = distance;
    }
  }
  const std::string name =
      storyline.name.empty() ? "故事线 " + text::head(storyline.id(), 8) : storyline.name;
  std::vector<std::string> lines{""};
  // For chapter 10, a reveal in chapter 13 is 3 away and takes this branch; one in chapter 12 goes
  // to the general layout. The early return keeps progress, milestone and confluence summary out
  // of the text, leaving only the hint and the taboos.
  if (storyline.role == domain::StorylineRole::kDark && nearest != nullptr &&
      nearest->merge_type == "reveal" && nearest_distance > 2) {
    lines.push_back("● [暗线 ◎ 第" + std::to_string(nearest->target_chapter) + "章揭露] 「" + name +
                    "」");
    if (!nearest->pre_reveal_hint.empty()) lines.push_back("  " + nearest->pre_reveal_hint);
    for (const auto& guard : nearest->behavior_guards) lines.push_back("  禁忌：" + guard);
    return text::join(lines, "\n");
  }
  std::string head = "● [" + role_label(storyline.role) + "] 「" + name + "」";
  if (nearest != nullptr) {
    // Absorbing and intersecting points are shown as joining the main line; other merge types, a
    // near reveal among them, get the neutral wording.
    const bool to_main = nearest->merge_type == "absorb" || nearest->merge_type == "intersect";
    head += " ↘ 第" + std::to_string(nearest->target_chapter) + (to_main ? "章汇主线" : "章汇线");
  }
  lines.push_back(head);
  if (!storyline.progress_summary.empty())
    lines.push_back("  当前进度：" + storyline.progress_summary);
  if (const auto milestone = storyline.get_current_milestone();
      milestone && !milestone->description().empty()) {
    lines.push_back("  当前里程碑：" + milestone->description());
  }
  if (nearest != nullptr) {
    // Detail grows as the confluence nears: the full summary at 0 to 2 chapters, its first 60
    // characters at 3 to 8, and from 9 on only the chapter number in the head line.
    if (nearest_distance <= 2) {
      lines.push_back("  距汇流仅 " + std::to_string(nearest_distance) + " 章！汇流内容：" +
                      nearest->context_summary);
    } else if (nearest_distance <= 8) {
      lines.push_back("  距汇流 " + std::to_string(nearest_distance) + " 章，预期：" +
                      text::head(nearest->context_summary, 60) + "…");
    }
  }
  return text::join(lines, "\n");
}

// Confluence points are loaded once, after the filter, and shared by all blocks; with no active
// storyline they are not read at all.
std::string build_storyline_slot_content(domain::StorylineRepository* storylines,
                                         domain::ConfluencePointRepository* points,
                                         const std::string& novel_id, int chapter_number) {
  if (storylines == nullptr || points == nullptr) return "";
  std::vector<domain::Storyline> active;
  for (auto& storyline : storylines->get_by_novel_id(domain::NovelId(novel_id))) {
    // Both ends of the range are included: a line estimated for chapters 3 to 8 is active in 3 and
    // in 8, not in 9. It must also weigh more than 0.05.
    if (storyline.estimated_chapter_start <= chapter_number &&
        chapter_number <= storyline.estimated_chapter_end && storyline.chapter_weight > 0.05) {
      active.push_back(std::move(storyline));
    }
  }
  if (active.empty()) return "";
  // The stable sort keeps the repository's order among storylines of the same role.
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
    return role_rank(a.role) < role_rank(b.role);
  });
  const auto confluences = points->get_by_novel_id(novel_id);
  std::vector<std::string> blocks{"━━━ 故事线上下文（本章活跃）━━━"};
  for (const auto& storyline : active)
    blocks.push_back(format_storyline_context_block(storyline, confluences, chapter_number));
  return text::join(blocks, "\n");
}

std::string format_worldbuilding_core(const domain::bible::Worldbuilding& worldbuilding) {
  return format_dimension(worldbuilding, "core_rules", "=== 世界规则 ===");
}

std::string format_immersion_details(const domain::bible::Worldbuilding& worldbuilding) {
  return format_dimension(worldbuilding, "daily_life", "=== 世界沉浸感细节 ===");
}

std::string format_key_props(const std::vector<persistence::PropContextRow>& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    // With exceptions turned off, malformed JSON yields a discarded value. That is not an object,
    // so the next check skips the row and the remaining props still come through.
    const auto attributes = nlohmann::json::parse(row.attributes_json, nullptr, false);
    if (!attributes.is_object()) continue;
    const auto marker = attributes.find("key_context");
    if (marker == attributes.end() || !truthy(*marker)) continue;
    const std::string description = text::strip(row.description);
    lines.push_back("- " + row.name + (description.empty() ? "" : "（" + description + "）"));
    // The limit counts printed props, so rows without the marker do not use it up.
    if (lines.size() == kMaxKeyProps) break;
  }
  if (lines.empty()) return "";
  lines.insert(lines.begin(), "=== 本章关键道具 ===");
  return text::join(lines, "\n");
}

// Each field is optional. The closing sentence, which leaves the model free to jump in time or
// change viewpoint, is added only when at least one hint exists.
std::string build_bridge_line(const ChapterBridgeHint& bridge) {
  std::vector<std::string> hints;
  if (!bridge.suspense_hook.empty()) hints.push_back("上一章留了悬念：" + bridge.suspense_hook);
  if (!bridge.emotional_residue.empty()) hints.push_back("主角情绪：" + bridge.emotional_residue);
  if (!bridge.scene_state.empty()) hints.push_back("场景：" + bridge.scene_state);
  if (!bridge.unfinished_actions.empty()) hints.push_back("未完成：" + bridge.unfinished_actions);
  if (hints.empty()) return "";
  return "衔接：" + text::join(hints, "；") + "。你可以自然接续，也可以时间跳跃或视角切换。";
}

std::string build_character_state_hint(const std::string& scars_text) {
  std::vector<std::string> kept;
  // The input is an already formatted block, so lines that open like headings or rules are passed
  // over and the first three others are kept.
  for (const auto& line : trimmed_lines(scars_text)) {
    if (text::starts_with(line, "【") || text::starts_with(line, "═") ||
        text::starts_with(line, "━━"))
      continue;
    // The full stop goes because the lines are joined with "；" and closed with a single "。": "甲。"
    // and "乙。" become "甲；乙。".
    kept.push_back(trim_trailing(line, "。"));
    if (kept.size() == 3) break;
  }
  return kept.empty() ? "" : "角色状态：" + text::join(kept, "；") + "。";
}

std::string build_debt_hint(const std::string& debt_text) {
  std::vector<std::string> kept;
  for (const auto& line : trimmed_lines(debt_text)) {
    // Only bullet lines carry debts; headings and running text are ignored, and the first two
    // bullets are kept.
    if (!text::starts_with(line, "-") && !text::starts_with(line, "•")) continue;
    std::string rest = line;
    // Peels stacked markers one at a time, so "- • 还债" ends as "还债". The bullet sign takes several
    // bytes in UTF-8 and is removed by its full size; cutting one byte would leave a broken
    // character.
    while (text::starts_with(rest, "-") || text::starts_with(rest, "•") ||
           text::starts_with(rest, " ")) {
      rest = text::lstrip(text::starts_with(rest, "•") ? rest.substr(std::string_view("•").size())
                                                       : rest.substr(1));
    }
    kept.push_back(text::rstrip(rest));
    if (kept.size() == 2) break;
  }
  return kept.empty()
             ? ""
             : "叙事备忘：" + text::join(kept, "；") + "。如果合适可以推进，不必强求回收。";
}

// The order of the parts is fixed: author's instruction, bridge, character state, debts. A source
// that is not set is skipped, and so is one whose text comes out empty.
std::string build_context_brief(int chapter_number, const ContextBriefSources& sources) {
  std::vector<std::string> parts;
  if (sources.generation_hint) {
    const std::string hint = text::strip(sources.generation_hint());
    if (!hint.empty()) parts.push_back("【作者指令】" + hint);
  }
  // Chapter 1 has nothing before it, so its bridge is not even asked for.
  if (chapter_number >= 2 && sources.bridge) {
    if (const auto bridge = sources.bridge()) {
      std::string line = build_bridge_line(*bridge);
      if (!line.empty()) parts.push_back(std::move(line));
    }
  }
  if (sources.scars_and_motivations) {
    std::string line = build_character_state_hint(sources.scars_and_motivations());
    if (!line.empty()) parts.push_back(std::move(line));
  }
  if (sources.debt_due) {
    std::string line = build_debt_hint(sources.debt_due());
    if (!line.empty()) parts.push_back(std::move(line));
  }
  if (parts.empty()) return "";
  parts.insert(parts.begin(), "【编辑手记】");
  return text::join(parts, "\n");
}

std::string excerpt_immediate_previous_chapter(const std::string& content, int head_chars,
                                               int tail_chars) {
  const std::string trimmed = text::strip(content);
  if (trimmed.empty()) return "";
  const std::size_t length = text::code_point_length(trimmed);
  // A text no longer than both cuts together is printed whole, so no passage appears twice. With
  // cuts of 300 and 700, 1000 code points are printed whole and 1001 are split.
  if (length <= static_cast<std::size_t>(head_chars + tail_chars))
    return "【章末节选，供本章开头承接】\n" + trimmed;
  return "【章首略览】\n" + text::head(trimmed, head_chars) + "……\n【章末节选，供本章开头承接】\n" +
         text::tail(trimmed, tail_chars);
}

// Collects the chapters before this one and shows each in a form that depends on its distance,
// then adds the current chapter's own text when writing resumes midway. It works with pointers
// into the given vector, which is neither copied nor reordered.
std::string build_recent_chapters_context(const std::vector<domain::Chapter>& chapters,
                                          int chapter_number, int limit, int current_beat_index,
                                          int previous_head, int previous_tail, int older_head) {
  std::vector<const domain::Chapter*> earlier;
  const domain::Chapter* current = nullptr;
  for (const auto& chapter : chapters) {
    if (chapter.number < chapter_number) earlier.push_back(&chapter);
    if (chapter.number == chapter_number) current = &chapter;
  }
  std::stable_sort(earlier.begin(), earlier.end(),
                   [](const auto* a, const auto* b) { return a->number < b->number; });
  // The list is ascending, so cutting at the front keeps the latest: for chapter 10 and a limit of
  // 5, chapters 5 to 9 if all exist.
  if (earlier.size() > static_cast<std::size_t>(limit))
    earlier.erase(earlier.begin(), earlier.end() - limit);
  std::vector<std::string> lines{"【最近章节】"};
  for (const domain::Chapter* chapter : earlier) {
    lines.push_back("");
    lines.push_back("第 " + std::to_string(chapter->number) + " 章：" + chapter->title);
    const std::string content = text::strip(chapter->content());
    // A chapter without text still shows its number and title.
    if (content.empty()) continue;
    // The form follows the chapter number, not the place in the list. If chapter 9 is missing,
    // chapter 10 still gets chapter 8 as the one two back, with half the tail: 750 for a
    // previous_tail of 1500.
    if (chapter->number == chapter_number - 1) {
      lines.push_back(excerpt_immediate_previous_chapter(content, previous_head, previous_tail));
    } else if (chapter->number == chapter_number - 2) {
      lines.push_back("【章末节选，供跨章一致性参考】");
      lines.push_back(text::tail(content, static_cast<std::size_t>(previous_tail / 2)));
    } else {
      lines.push_back("【章首预览】");
      // Measured first so that the dots appear only when something was really cut off.
      const bool longer = text::code_point_length(content) > static_cast<std::size_t>(older_head);
      lines.push_back(text::head(content, older_head) + (longer ? "..." : ""));
    }
  }
  // Needs a beat index above 0 and the chapter itself in the list; at index 0 any text it already
  // has is left out.
  if (current_beat_index > 0 && current != nullptr) {
    const std::string content = text::strip(current->content());
    if (!content.empty()) {
      lines.push_back("");
      lines.push_back("【本章已生成（断点续写上下文）】");
      lines.push_back("当前节拍索引: " + std::to_string(current_beat_index));
      // This counts the whole text so far, though only its last 2000 characters are printed below.
      lines.push_back("已生成 " + std::to_string(text::code_point_length(content)) + " 字");
      lines.push_back("---");
      lines.push_back(text::tail(content, 2000));
    }
  }
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::chapter_craft
