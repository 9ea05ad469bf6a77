/*
 * Renders story data as Chinese prompt text: foreshadowing entries, structure acts,
 * knowledge-graph triples and recalled passages each become a headed block, and a block with
 * nothing to show is an empty string. For the graph, outline_bracket_entities and
 * trigger_predicates draw search terms from the outline, rank_subnetwork merges and trims triple
 * lists, and format_subnetwork prints triples under group headings. The functions keep no mutable
 * state between calls and work only on their arguments. Item caps apply after sorting or
 * filtering, so input order and sort keys decide what the model gets to read.
 */
#include "application/chapter_craft/services/context/sources/story_slots.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/triple.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/ports/vector_store.h"
#include "domain/structure/story_node.h"

namespace vellumor::application::chapter_craft {

namespace {

// The match is exact and case-sensitive. Any other text, such as "High" or an empty string, ranks
// as medium, so an unknown level sorts between low and high.
int ledger_importance(const std::string& importance) {
  if (importance == "low") return 1;
  if (importance == "medium") return 2;
  if (importance == "high") return 3;
  if (importance == "critical") return 4;
  return 2;
}

// Overdue 0, due later 1, no suggestion 2.
int ledger_due_class(const std::optional<int>& suggested, int chapter_number) {
  if (!suggested) return 2;
  // The current chapter itself counts as overdue: in chapter 10 a suggestion of 10 gives 0 and 11
  // gives 1, the same boundary foreshadow_status_mark uses.
  return *suggested <= chapter_number ? 0 : 1;
}

std::string deferred_importance_name(domain::ImportanceLevel level) {
  switch (level) {
    case domain::ImportanceLevel::kLow:
      return "LOW";
    case domain::ImportanceLevel::kMedium:
      return "MEDIUM";
    case domain::ImportanceLevel::kHigh:
      return "HIGH";
    case domain::ImportanceLevel::kCritical:
      return "CRITICAL";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so this line
  // gives the function a result for it.
  return "MEDIUM";
}

// Joins whichever parts exist. First appearance "3" with related chapters 3, 5, 8 and 9 gives
// "首次出现:第3章 | 相关:第3,5,8章"; with neither, the note is empty and format_subnetwork drops the
// brackets.
std::string triple_chapter_note(const domain::bible::Triple& triple) {
  std::vector<std::string> notes;
  if (triple.first_appearance && !triple.first_appearance->empty()) {
    notes.push_back("首次出现:第" + *triple.first_appearance + "章");
  }
  if (!triple.related_chapters.empty()) {
    // The minimum keeps the end iterator inside the list when there are fewer than three chapters.
    std::vector<std::string> first(
        triple.related_chapters.begin(),
        triple.related_chapters.begin() + std::min<std::size_t>(3, triple.related_chapters.size()));
    notes.push_back("相关:第" + text::join(first, ",") + "章");
  }
  return text::join(notes, " | ");
}

// The separator is part of the result, so callers can append it unconditionally and a triple
// without a description leaves no dangling bar.
std::string description_tail(const domain::bible::Triple& triple, std::size_t limit) {
  const std::string description = triple.description.value_or("");
  return description.empty() ? "" : " | " + text::head(description, limit);
}

}  // namespace

std::string foreshadow_status_mark(const std::optional<int>& suggested, int chapter_number) {
  if (!suggested) return "";
  // This test must come before the distance test, because a past chapter gives a negative distance
  // that would also pass as 3 or less. In chapter 10, a suggestion of 10 is "已过期", 13 is "即将到期"
  // and 14 is "预期Ch14".
  if (*suggested <= chapter_number) return "已过期";
  if (*suggested - chapter_number <= 3) return "即将到期";
  return "预期Ch" + std::to_string(*suggested);
}

// Builds up to two sections. The registry itself selects the first one, at most
// kMaxT0ForeshadowingItems, and its order is kept; the ledger entries of the second are ranked
// here and cut to five.
std::string format_pending_foreshadowings(const domain::ForeshadowingRegistry& registry,
                                          int chapter_number) {
  std::vector<std::string> lines;
  const auto eligible =
      registry.get_t0_eligible_foreshadowings(chapter_number, kMaxT0ForeshadowingItems);
  if (!eligible.empty()) {
    lines.push_back("【待回收伏笔（爽文GC精选）】");
    for (const auto& item : eligible) {
      // Below the threshold the mark is empty but its place in the format stays, so such a line
      // has two spaces after the chapter number.
      const std::string importance = static_cast<int>(item.importance()) >= 3 ? "重要" : "";
      lines.push_back(
          fmt::format("- Ch{} {} {}: {}", item.planted_in_chapter(), importance,
                      foreshadow_status_mark(item.suggested_resolve_chapter(), chapter_number),
                      item.description()));
    }
  }
  // Held by value, so the sort below reorders a local list and leaves the const registry as it
  // was.
  auto pending = registry.get_pending_subtext_entries();
  if (!pending.empty()) {
    // Keys in order: priority for the chapter, due class, importance, then the earlier suggested
    // chapter. In chapter 10, among entries of equal priority, a low one due in 9 goes before a
    // critical one due in 12. Full ties keep the registry's order.
    std::stable_sort(
        pending.begin(), pending.end(), [chapter_number](const auto& a, const auto& b) {
          if (a.is_priority_for_chapter() != b.is_priority_for_chapter())
            return a.is_priority_for_chapter();
          const int due_a = ledger_due_class(a.suggested_resolve_chapter(), chapter_number);
          const int due_b = ledger_due_class(b.suggested_resolve_chapter(), chapter_number);
          if (due_a != due_b) return due_a < due_b;
          const int weight_a = ledger_importance(a.importance());
          const int weight_b = ledger_importance(b.importance());
          if (weight_a != weight_b) return weight_a > weight_b;
          // Both entries share a due class here, so either both have a suggestion or neither has.
          // The 9999 therefore only makes two entries without one compare equal.
          return a.suggested_resolve_chapter().value_or(9999) <
                 b.suggested_resolve_chapter().value_or(9999);
        });
    lines.push_back("");
    lines.push_back("【伏笔手账本·待兑现疑问】");
    for (std::size_t i = 0; i < pending.size() && i < 5; ++i) {
      const auto& entry = pending[i];
      lines.push_back(
          fmt::format("- Ch{} [{}] {}: {}", entry.chapter(), entry.character_id(),
                      foreshadow_status_mark(entry.suggested_resolve_chapter(), chapter_number),
                      entry.question()));
    }
  }
  return text::join(lines, "\n");
}

// Takes the first eight entries in the order the registry returns them, without sorting, and
// shortens each description to keep this low-urgency block small.
std::string format_deferred_foreshadowings(const domain::ForeshadowingRegistry& registry,
                                           int chapter_number) {
  const auto deferred = registry.get_deferred_foreshadowings(chapter_number);
  if (deferred.empty()) return "";
  std::vector<std::string> lines{"【冗余伏笔参考（爽文GC降级，非紧急）】"};
  for (std::size_t i = 0; i < deferred.size() && i < 8; ++i) {
    const auto& item = deferred[i];
    lines.push_back(fmt::format(
        "- Ch{} [age={}] {}: {}", item.planted_in_chapter(), item.age_at(chapter_number),
        deferred_importance_name(item.importance()), text::head(item.description(), 60)));
  }
  return text::join(lines, "\n");
}

std::string format_current_act(const std::vector<domain::StoryNode>& nodes, int chapter_number) {
  for (const auto& node : nodes) {
    // Acts lacking either bound are skipped, which also makes the two dereferences in the next
    // test valid.
    if (node.node_type != domain::NodeType::kAct || !node.chapter_start || !node.chapter_end)
      continue;
    // Both ends are inclusive: an act spanning 5 to 9 holds chapters 5 and 9. If spans overlap,
    // the first matching act in the list wins.
    if (*node.chapter_start > chapter_number || chapter_number > *node.chapter_end) continue;
    std::vector<std::string> lines{"【" + node.title + "】"};
    if (node.description && !node.description->empty()) lines.push_back(*node.description);
    if (node.narrative_arc && !node.narrative_arc->empty())
      lines.push_back("叙事弧线: " + *node.narrative_arc);
    return text::join(lines, "\n");
  }
  return "";
}

std::string format_recent_acts(const std::vector<domain::StoryNode>& nodes, int chapter_number) {
  // Pointers into the caller's list avoid copying nodes for the sort; they stay valid because the
  // list is not changed during the call.
  std::vector<const domain::StoryNode*> ended;
  for (const auto& node : nodes) {
    if (node.node_type == domain::NodeType::kAct && node.chapter_end &&
        *node.chapter_end < chapter_number) {
      ended.push_back(&node);
    }
  }
  if (ended.empty()) return "";
  std::stable_sort(ended.begin(), ended.end(),
                   [](const auto* a, const auto* b) { return a->number < b->number; });
  // Drops from the front, since the highest numbers are at the back: acts 1 to 5 leave 3, 4 and 5.
  if (ended.size() > 3) ended.erase(ended.begin(), ended.end() - 3);
  std::vector<std::string> lines{"【近期幕摘要】"};
  for (const auto* act : ended) {
    lines.push_back("");
    lines.push_back(act->title);
    if (act->description && !act->description->empty())
      lines.push_back("  " + text::head(*act->description, 200));
  }
  return text::join(lines, "\n");
}

// Scans the whole outline once per kind of mark, so results are grouped by mark and only then by
// position: "「甲」《乙》" gives 乙 before 甲.
std::vector<std::string> outline_bracket_entities(const std::string& outline) {
  static const std::pair<std::string_view, std::string_view> kMarks[] = {
      {"《", "》"}, {"「", "」"}, {"『", "』"}};
  std::vector<std::string> entities;
  for (const auto& [open, close] : kMarks) {
    std::size_t from = 0;
    while ((from = outline.find(open, from)) != std::string::npos) {
      // Offsets are in bytes and the marks are multi-byte in UTF-8, so each mark's own size is
      // used to step over it.
      const std::size_t start = from + open.size();
      const std::size_t end = outline.find(close, start);
      // An opening mark with no closing one after it ends the scan for this pair only; the other
      // pairs are still searched.
      if (end == std::string::npos) break;
      std::string entity = outline.substr(start, end - start);
      if (!entity.empty() &&
          std::find(entities.begin(), entities.end(), entity) == entities.end()) {
        entities.push_back(std::move(entity));
      }
      // Continuing after the closing mark means an inner opening mark of the same kind stays in
      // the text: "《a《b》" gives "a《b".
      from = end + close.size();
    }
  }
  return entities;
}

// Words are matched as plain substrings, and every row that hits adds its predicates in table
// order. "魔法修炼" hits the second and third rows: the six predicates of the second come first, then
// only 境界 is new from the third. No hit gives an empty list.
std::vector<std::string> trigger_predicates(const std::string& outline) {
  struct TriggerRow {
    std::vector<std::string_view> words;
    std::vector<std::string_view> predicates;
  };
  static const TriggerRow kTriggers[] = {
      {{"战斗", "打斗", "对决"}, {"使用", "装备", "拥有", "擅长", "技能", "武器"}},
      {{"魔法"}, {"修炼", "掌握", "领悟", "功法", "法术", "属性"}},
      {{"修炼"}, {"修炼", "掌握", "领悟", "功法", "法术", "境界"}},
      {{"潜入"}, {"位于", "通往", "隐藏", "暗道", "出口"}},
      {{"交易"}, {"拥有", "购买", "出售", "价值", "货币"}},
      {{"争吵", "冲突"}, {"关系", "敌对", "矛盾"}},
  };
  std::vector<std::string> predicates;
  for (const auto& row : kTriggers) {
    const bool hit = std::any_of(row.words.begin(), row.words.end(), [&](std::string_view word) {
      return outline.find(word) != std::string::npos;
    });
    if (!hit) continue;
    for (auto predicate : row.predicates) {
      if (std::find(predicates.begin(), predicates.end(), predicate) == predicates.end()) {
        predicates.emplace_back(predicate);
      }
    }
  }
  return predicates;
}

std::vector<domain::bible::Triple> rank_subnetwork(
    const std::vector<std::vector<domain::bible::Triple>>& lists,
    const std::set<std::string>& starred) {
  std::vector<domain::bible::Triple> merged;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& triple : list) {
      // insert reports false for an id already taken, so the copy from the earliest list stays
      // even when a later one has higher confidence.
      if (seen.insert(triple.id).second) merged.push_back(triple);
    }
  }
  // A star outranks confidence: a starred triple at 0.4 goes before an unstarred one at 0.9. The
  // number of related chapters breaks equal confidence, and remaining ties keep merge order.
  std::stable_sort(merged.begin(), merged.end(), [&starred](const auto& a, const auto& b) {
    const bool star_a = starred.count(a.id) != 0;
    const bool star_b = starred.count(b.id) != 0;
    if (star_a != star_b) return star_a;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.related_chapters.size() > b.related_chapters.size();
  });
  // The size test is required, as an iterator moved past the end of a shorter list would be
  // undefined behaviour.
  if (merged.size() > kMaxSubnetworkTriples)
    merged.erase(merged.begin() + kMaxSubnetworkTriples, merged.end());
  return merged;
}

// Sorts triples into groups by the types of their two ends, or by predicate. Input order is kept
// within a group, so with ranked input each group's limit cuts the weakest lines.
std::string format_subnetwork(const std::vector<domain::bible::Triple>& triples) {
  if (triples.empty()) return "";
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& triple : triples) {
    const std::string& subject = triple.subject_id;
    const std::string& object = triple.object_id;
    const std::string arrow = "- " + subject + " —" + triple.predicate + "→ " + object;
    const std::string note = triple_chapter_note(triple);
    const std::string with_note = arrow + (note.empty() ? "" : " (" + note + ")");
    const std::string with_description = arrow + description_tail(triple, 50);
    const std::string& from = triple.subject_type;
    const std::string& to = triple.object_type;
    // The first matching branch wins, so types go before predicates: a "状态" triple between two
    // characters is listed under 人物关系, not 人物状态.
    if (from == "character" && to == "character") {
      groups["人物关系"].push_back(with_note);
    } else if (from == "character" && to == "location") {
      groups["地点信息"].push_back(with_description);
    } else if (from == "character" && to == "item") {
      groups["道具/技能"].push_back(with_description);
    } else if (from == "location") {
      groups["地点信息"].push_back(with_description);
    } else if (triple.predicate == "状态" || triple.predicate == "心理" ||
               triple.predicate == "当前状态") {
      groups["人物状态"].push_back("- " + subject + ": " + triple.predicate + "(" + object + ")" +
                                   description_tail(triple, 30));
    } else {
      groups["其他设定"].push_back(with_note);
    }
  }
  std::vector<std::string> lines{"【图谱子网】"};
  // This list, not the map, sets the order of the headings. A group name used above must appear
  // here with the same spelling, or its lines would never be printed.
  for (const auto& [group, limit] : std::vector<std::pair<std::string, std::size_t>>{
           {"人物关系", 10}, {"人物状态", 5}, {"地点信息", 5}, {"道具/技能", 5}, {"其他设定", 5}}) {
    // Looked up with find so that a group without lines is skipped and gets no heading.
    const auto found = groups.find(group);
    if (found == groups.end()) continue;
    lines.push_back("");
    lines.push_back("[" + group + "]");
    for (std::size_t i = 0; i < found->second.size() && i < limit; ++i)
      lines.push_back(found->second[i]);
  }
  return text::join(lines, "\n");
}

std::string format_vector_recall(const std::vector<domain::VectorSearchHit>& hits,
                                 int chapter_number) {
  std::vector<std::string> lines{"【相关上下文（向量召回）】"};
  std::size_t shown = 0;
  for (const auto& hit : hits) {
    const auto chapter = hit.payload.find("chapter_number");
    const bool known = chapter != hit.payload.end() && !chapter->is_null();
    // The integer test runs before get<int>, so a chapter stored as text or missing is never
    // converted, and such a hit is kept. Skipped hits do not count towards the three shown.
    if (known && chapter->is_number_integer() && chapter->get<int>() == chapter_number) continue;
    if (shown == 3) break;
    // Text is taken as it is because dump would put quotes around it; a missing or null chapter
    // shows as "?".
    const std::string number = !known                 ? "?"
                               : chapter->is_string() ? chapter->get<std::string>()
                                                      : chapter->dump();
    const auto body = hit.payload.find("text");
    const std::string passage =
        body != hit.payload.end() && body->is_string() ? body->get<std::string>() : "";
    lines.push_back("");
    lines.push_back("[第 " + number + " 章] " + passage);
    ++shown;
  }
  // The heading is already in the list, so the counter, not the list's size, tells whether there
  // is anything to show.
  return shown == 0 ? "" : text::join(lines, "\n");
}

}  // namespace vellumor::application::chapter_craft
