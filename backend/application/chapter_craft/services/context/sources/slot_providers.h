#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumor::domain {
class Chapter;
class Storyline;
class ConfluencePoint;
class StorylineRepository;
class ConfluencePointRepository;
namespace bible {
struct Worldbuilding;
}
}  // namespace vellumor::domain
namespace vellumor::persistence {
struct PropContextRow;
}

// Small functions that turn one story source each into the text of a context
// slot; "" means an empty slot. The texts are prompt text the model reads.
namespace vellumor::application::chapter_craft {

// The previous chapter's bridge into this one.
struct ChapterBridgeHint {
  std::string suspense_hook;
  std::string emotional_residue;
  std::string scene_state;
  std::string unfinished_actions;
};

// The active storylines (estimated span holds the chapter, weight above
// 0.05), main, sub, dark, each as its block. Throws what the stores throw.
std::string build_storyline_slot_content(domain::StorylineRepository* storylines,
                                         domain::ConfluencePointRepository* points,
                                         const std::string& novel_id, int chapter_number);
std::string format_storyline_context_block(const domain::Storyline& storyline,
                                           const std::vector<domain::ConfluencePoint>& points,
                                           int chapter_number);

// "=== 世界规则 ===" / "=== 世界沉浸感细节 ===" and one "【label】value" line
// per filled field of the contract dimension, in its order; "" when none.
std::string format_worldbuilding_core(const domain::bible::Worldbuilding& worldbuilding);
std::string format_immersion_details(const domain::bible::Worldbuilding& worldbuilding);

// "=== 本章关键道具 ===" and the first 8 rows whose attributes mark
// `key_context` with a truthy value; "" when none.
std::string format_key_props(const std::vector<persistence::PropContextRow>& rows);

// How the editor's note reaches its sources; any may be empty.
struct ContextBriefSources {
  std::function<std::string()> generation_hint;              // the author's instruction, raw
  std::function<std::optional<ChapterBridgeHint>()> bridge;  // the previous chapter's bridge
  std::function<std::string()> scars_and_motivations;        // the assembler's text
  std::function<std::string()> debt_due;                     // the assembler's text
};
// "【编辑手记】" and the instruction, bridge (from chapter 2 on), character and
// debt lines that are not empty; "" when none is.
std::string build_context_brief(int chapter_number, const ContextBriefSources& sources);
std::string build_bridge_line(const ChapterBridgeHint& bridge);
std::string build_character_state_hint(const std::string& scars_text);
std::string build_debt_hint(const std::string& debt_text);

// The chapters before `chapter_number` (the last `limit`, ascending) under
// "【最近章节】"; with a beat index above 0 the current chapter's own text as
// the resumption context. `chapters` may hold any chapters of the book.
std::string build_recent_chapters_context(const std::vector<domain::Chapter>& chapters,
                                          int chapter_number, int limit = 5,
                                          int current_beat_index = 0, int previous_head = 300,
                                          int previous_tail = 2000, int older_head = 500);
std::string excerpt_immediate_previous_chapter(const std::string& content, int head_chars = 300,
                                               int tail_chars = 2000);

}  // namespace vellumor::application::chapter_craft
