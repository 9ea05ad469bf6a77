/*
 * Builds labelled text blocks from a novel's stored story data, to be placed in the context for
 * writing a chapter. The methods do not call one another and share only the repository pointers
 * and the logger, so they can run in any order. Each checks its repositories for null, reads
 * records, selects and caps a few of them, and joins the lines under a fixed heading. Exceptions
 * are caught inside each method, so a source that fails costs its own block or line and leaves the
 * others intact.
 */
#include "application/chapter_craft/services/context/context_assembler.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"
#include "domain/causality/causal_edge.h"
#include "domain/causality/narrative_debt.h"
#include "domain/character_state/character_state.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/storyline/storyline.h"
#include "domain/storyline/storyline_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

namespace {

// The function-local static is created on the first call, and the language guarantees that this
// happens once even when several threads arrive together.
auto& assembler_log() {
  static auto log = logging::get_logger("application.engine.context.assembler");
  return log;
}

constexpr char kAnchorHeading[] = "【全书主线锚点（绝不可忘）】";
// The closing bracket is left out on purpose of matching: the search succeeds whatever text
// follows these words inside the brackets.
constexpr char kPlanningPreface[] = "【系统内部·叙事结构规划";
// The order matters to the debt check: the first of these words found in the outline is the one
// reported.
constexpr const char* kLeaveWords[] = {"离开", "出发", "启程", "告别", "远离"};

// An empty word must count as absent, because find("") succeeds at position 0 and an entity with
// an empty name would then match every outline.
bool assembler_contains(const std::string& text, const std::string& word) {
  return !word.empty() && text.find(word) != std::string::npos;
}

// The lines after the heading, joined and trimmed, measured in characters.
std::size_t anchor_body_length(const std::vector<std::string>& lines) {
  // Skipping the first element requires `lines` to hold at least the heading; an empty vector
  // would make this range invalid.
  std::vector<std::string> body(lines.begin() + 1, lines.end());
  // Labels count towards the length although the heading does not: an arc of 31 characters behind
  // its five-character label measures 36.
  return text::code_point_length(text::strip(text::join(body, "\n")));
}

// The premise without the length-planning preface novel creation puts in
// front of the author's own text: everything up to its first blank line.
std::string premise_without_preface(const std::string& premise) {
  std::string trimmed = text::strip(premise);
  if (trimmed.find(kPlanningPreface) == std::string::npos) return trimmed;
  const std::size_t blank = trimmed.find("\n\n");
  // With the marker but no blank line, the whole text is taken as preface, so nothing of it
  // reaches the anchor.
  if (blank == std::string::npos) return "";
  return text::strip(std::string_view(trimmed).substr(blank + 2));
}

}  // namespace

ContextAssembler::ContextAssembler(ContextAssemblerSources sources)
    : sources_(std::move(sources)) {}

// Collects lines from up to three sources, in order of preference: the first act's arc, the main
// storyline, then the premise. A later source is read only while the body is still short, and it
// adds to the earlier lines instead of replacing them. Each source has its own try block, so a
// failure in one still lets the next fill the gap.
std::string ContextAssembler::build_story_anchor(const std::string& novel_id) const {
  std::vector<std::string> lines{kAnchorHeading};
  if (sources_.story_nodes) {
    try {
      for (const auto& node : sources_.story_nodes->get_by_novel_sync(novel_id)) {
        if (node.node_type != domain::NodeType::kAct) continue;
        const std::string arc = node.narrative_arc.value_or("");
        if (!arc.empty()) lines.push_back("起始目标：" + text::head(arc, 80));
        // Only the first act in the repository's order is considered; the loop ends here even when
        // that act has no arc, and the later sources then make up for it.
        break;
      }
    } catch (const std::exception& error) {
      VLOG_WARN(assembler_log(), "构建全书主线锚点（结构树）失败: {}", text::error_text(error));
    }
  }
  // An arc of 75 characters or more reaches 80 with its label, so the storylines are not read at
  // all. The length is measured afresh before each fallback.
  if (anchor_body_length(lines) < 80 && sources_.storylines) {
    try {
      const domain::Storyline* best = nullptr;
      double best_weight = 0.0;
      // `best` points into this vector, so the vector has to outlive the use of `best` below.
      const auto storylines = sources_.storylines->get_by_novel_id(domain::NovelId(novel_id));
      for (const auto& storyline : storylines) {
        if (storyline.storyline_type != domain::StorylineType::kMainPlot) continue;
        // A weight of zero or less counts as 1.0, so a storyline without a weight beats one
        // weighted 0.8.
        const double weight = storyline.chapter_weight > 0.0 ? storyline.chapter_weight : 1.0;
        // The strict comparison keeps the earliest storyline when weights are equal.
        if (best == nullptr || weight > best_weight) {
          best = &storyline;
          best_weight = weight;
        }
      }
      if (best != nullptr) {
        const std::string name = text::strip(best->name);
        const std::string description = text::strip(best->description);
        if (!name.empty()) lines.push_back("向导主线标题：" + text::head(name, 120));
        if (!description.empty()) lines.push_back("向导主线陈述：" + text::head(description, 200));
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(assembler_log(), "ANCHOR 故事线兜底跳过: {}", text::error_text(error));
    }
  }
  // The bar is lower here than for the storylines: a body of 50 characters is short enough to have
  // tried them, yet long enough to leave the premise out.
  if (anchor_body_length(lines) < 36 && sources_.novels) {
    try {
      if (const auto novel = sources_.novels->get_by_id(domain::NovelId(novel_id))) {
        const std::string premise = premise_without_preface(novel->premise);
        if (!premise.empty()) lines.push_back("梗概主轴：" + text::head(premise, 240));
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(assembler_log(), "ANCHOR 梗概兜底跳过: {}", text::error_text(error));
    }
  }
  std::string anchor = text::join(lines, "\n");
  if (text::code_point_length(anchor) > static_cast<std::size_t>(kAnchorMaxChars)) {
    // Three characters are held back for the dots, so a cut anchor has 297 + 3 = 300 characters,
    // heading included.
    anchor = text::head(anchor, kAnchorMaxChars - 3) + "...";
  }
  return anchor;
}

// Asks each character state with active scars for its own injection text and joins the non-empty
// ones with a blank line between them. The bible serves only to turn character ids into names, so
// the block is still built when there is no bible.
std::string ContextAssembler::build_scars_and_motivations(const std::string& novel_id) const {
  if (!sources_.character_states) return "";
  try {
    const auto states = sources_.character_states->get_characters_with_active_scars(novel_id);
    if (states.empty()) return "";
    std::map<std::string, std::string> names;
    if (sources_.bibles) {
      try {
        if (const auto bible = sources_.bibles->get_by_novel_id(domain::NovelId(novel_id))) {
          for (const auto& character : bible->characters()) {
            const std::string name = text::strip(character.name);
            const std::string id = character.character_id().value();
            // Entries without an id or with a blank name are left out, so that the lookup below
            // misses and passes no display name, instead of passing an empty one. If an id occurs
            // twice, the later name wins.
            if (!id.empty() && !name.empty()) names[id] = name;
          }
        }
      } catch (const std::exception&) {
        // Without names the injections label characters by their ids.
      }
    }
    std::vector<std::string> parts;
    for (const auto& state : states) {
      const auto found = names.find(state.character_id);
      const std::optional<std::string> display =
          found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
      std::string injection = state.build_context_injection(0, display);
      if (!injection.empty()) parts.push_back(std::move(injection));
    }
    return text::join(parts, "\n\n");
  } catch (const std::exception& error) {
    VLOG_WARN(assembler_log(), "构建伤疤与执念注入失败: {}", text::error_text(error));
    return "";
  }
}

// Merges overdue and soon-due debts into one list without duplicates, prints the first six, then
// warns where the outline has someone leaving while an important debt tied to an entity in it is
// open. An empty outline skips only the warnings.
std::string ContextAssembler::build_debt_due_block(const std::string& novel_id, int chapter_number,
                                                   const std::string& outline) const {
  if (!sources_.debts) return "";
  try {
    std::vector<domain::NarrativeDebt> debts;
    std::set<std::string> seen;
    // Overdue debts come first, so they take the six printed places before those merely due soon.
    // `batch` is a copy of the list element, which is what allows its debts to be moved out below.
    for (auto batch : {sources_.debts->get_overdue(novel_id),
                       sources_.debts->get_due_soon(novel_id, chapter_number, 3)}) {
      for (auto& debt : batch) {
        // A debt in both lists is kept once, as the overdue query returned it.
        if (seen.insert(debt.id).second) debts.push_back(std::move(debt));
      }
    }
    if (debts.empty()) return "";
    std::vector<std::string> lines{"【叙事债务到期提醒（MUST_RESOLVE）】"};
    for (std::size_t i = 0; i < debts.size() && i < 6; ++i) {
      const auto& debt = debts[i];
      // A debt due in chapter 12 is marked "Ch12到期"; without a due chapter it becomes "Ch?到期".
      const std::string marker =
          debt.is_overdue
              ? "逾期"
              : "Ch" + (debt.due_chapter ? std::to_string(*debt.due_chapter) : "?") + "到期";
      lines.push_back(fmt::format("  {} [{}] {} (埋于Ch{})", marker, debt.debt_type_label(),
                                  debt.description, debt.planted_chapter));
      if (!debt.context.empty()) lines.push_back("       " + debt.context);
    }
    std::vector<std::string> conflicts;
    if (!outline.empty()) {
      // Runs over all merged debts, not only the six printed, so a seventh debt can still raise a
      // warning.
      for (const auto& debt : debts) {
        if (debt.importance < 3) continue;
        for (const auto& entity : debt.involved_entities) {
          if (!assembler_contains(outline, entity)) continue;
          for (const char* word : kLeaveWords) {
            if (!assembler_contains(outline, word)) continue;
            conflicts.push_back(fmt::format("大纲试图'{}'，但'{}'相关的债务未结算: {}", word,
                                            entity, debt.description));
            // One leave word is enough: each matching entity of a debt gives at most one warning,
            // even if the outline contains several of the words.
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < conflicts.size() && i < 2; ++i)
      lines.push_back("  大纲冲突: " + conflicts[i]);
    // The empty element becomes a blank line that sets the closing order apart from the list.
    lines.push_back("");
    lines.push_back("【如果你无视此指令，长篇小说的情节网将陷入崩溃】");
    return text::join(lines, "\n");
  } catch (const std::exception& error) {
    VLOG_WARN(assembler_log(), "构建叙事债务到期提醒失败: {}", text::error_text(error));
    return "";
  }
}

// Lists up to six edges in the order the repository returns them, without sorting here. The
// strength is printed to one decimal, so 0.72 appears as 0.7, and a state change gets an indented
// line of its own.
std::string ContextAssembler::build_causal_chains(const std::string& novel_id) const {
  if (!sources_.causal_edges) return "";
  try {
    const auto edges = sources_.causal_edges->get_high_strength_unresolved(novel_id, 0.7);
    if (edges.empty()) return "";
    std::vector<std::string> lines{"【未闭环因果链（参考）】"};
    for (std::size_t i = 0; i < edges.size() && i < 6; ++i) {
      const auto& edge = edges[i];
      lines.push_back(fmt::format("  [Ch{}] {} {} {} (强度:{:.1f})", edge.source_chapter,
                                  edge.source_event_summary, edge.display_label(),
                                  edge.target_event_summary, edge.strength));
      if (!edge.state_change.empty()) lines.push_back("    → " + edge.state_change);
    }
    return text::join(lines, "\n");
  } catch (const std::exception& error) {
    VLOG_WARN(assembler_log(), "构建因果链摘要失败: {}", text::error_text(error));
    return "";
  }
}

// Works in two stages: the outline is searched for the names of the bible's characters, then the
// causal edges are queried once for each name found. Names match as plain substrings and keep the
// bible's order.
std::string ContextAssembler::build_active_entity_memory(const std::string& novel_id,
                                                         int /*chapter_number*/,
                                                         const std::string& outline) const {
  std::vector<std::string> names;
  if (!outline.empty() && sources_.bibles) {
    try {
      if (const auto bible = sources_.bibles->get_by_novel_id(domain::NovelId(novel_id))) {
        for (const auto& character : bible->characters()) {
          if (assembler_contains(outline, character.name)) names.push_back(character.name);
        }
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(assembler_log(), "活跃实体名称读取失败: {}", text::error_text(error));
      // Drops names gathered before the failure, so the method returns "" instead of a block based
      // on part of the cast.
      names.clear();
    }
  }
  if (names.empty() || !sources_.causal_edges) return "";
  try {
    std::string result = "【活跃实体记忆（写到此角色/势力时必须参考）】";
    bool any = false;
    // The limit applies to names looked up, not names printed: one without edges still uses up one
    // of the five places. With three edges for each name, the block holds at most 15 edges.
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
      const auto edges = sources_.causal_edges->get_chains_involving(novel_id, names[i]);
      if (edges.empty()) continue;
      any = true;
      result += "\n  " + names[i] + ":";
      for (std::size_t j = 0; j < edges.size() && j < 3; ++j) {
        const auto& edge = edges[j];
        result +=
            fmt::format("\n    [第{}章] {} {} {}", edge.source_chapter, edge.source_event_summary,
                        edge.display_label(), edge.target_event_summary);
        if (!edge.state_change.empty()) result += "\n      状态变化: " + edge.state_change;
      }
    }
    // The heading is already in `result`, so `any` is needed to tell a real block from a bare
    // heading.
    return any ? result : "";
  } catch (const std::exception& error) {
    VLOG_WARN(assembler_log(), "构建活跃实体记忆失败: {}", text::error_text(error));
    return "";
  }
}

// Describes the act that contains the chapter and up to three acts that ended before it. If acts
// exist but none is current or finished, the result is the heading alone; with no acts at all it
// is "".
std::string ContextAssembler::build_previously_on(const std::string& novel_id,
                                                  int chapter_number) const {
  if (!sources_.story_nodes) return "";
  try {
    std::vector<domain::StoryNode> acts;
    for (auto& node : sources_.story_nodes->get_by_novel_sync(novel_id)) {
      if (node.node_type == domain::NodeType::kAct) acts.push_back(std::move(node));
    }
    if (acts.empty()) return "";
    // Acts without a start chapter sort as 0, ahead of the rest. The pointers taken below refer to
    // elements of `acts`, so the vector must not be sorted or resized after this step.
    std::stable_sort(acts.begin(), acts.end(), [](const auto& a, const auto& b) {
      return a.chapter_start.value_or(0) < b.chapter_start.value_or(0);
    });
    const domain::StoryNode* current = nullptr;
    std::vector<const domain::StoryNode*> completed;
    for (const auto& act : acts) {
      // Both ends are inclusive and the loop does not stop at a match, so the later act wins an
      // overlap: with acts 1–10 and 10–20, chapter 10 belongs to the second. An act lacking either
      // bound can't be current.
      if (act.chapter_start && act.chapter_end && *act.chapter_start <= chapter_number &&
          chapter_number <= *act.chapter_end) {
        current = &act;
      }
    }
    for (const auto& act : acts) {
      if (&act != current && act.chapter_end && *act.chapter_end < chapter_number)
        completed.push_back(&act);
    }
    std::string result = "【Previously On】";
    if (current != nullptr) {
      result += "\n当前卷（" + current->title + "）:";
      const std::string description = current->description.value_or("");
      const std::string arc = current->narrative_arc.value_or("");
      if (!description.empty()) result += "\n  " + text::head(description, 400);
      if (!arc.empty()) result += "\n  叙事弧线: " + text::head(arc, 200);
    }
    if (!completed.empty()) {
      result += "\n已完结卷:";
      // Keeps the latest three in story order: with five finished acts, `first` is 2 and indexes
      // 2, 3 and 4 are printed.
      const std::size_t first = completed.size() > 3 ? completed.size() - 3 : 0;
      for (std::size_t i = first; i < completed.size(); ++i) {
        const std::string description = completed[i]->description.value_or("");
        result += "\n  " + completed[i]->title + ": " +
                  (description.empty() ? "（无摘要）" : text::head(description, 100));
      }
    }
    return result;
  } catch (const std::exception& error) {
    VLOG_WARN(assembler_log(), "构建 Previously On 失败: {}", text::error_text(error));
    return "";
  }
}

}  // namespace vellumor::application::chapter_craft
