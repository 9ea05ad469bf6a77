/*
 * Assembles the prompt's rule blocks from the constant protocol text, an allow-list manager and a
 * character state manager. The full build fetches the habit text first, because the protocol block
 * embeds it, and returns the parts as separate fields. The positive framing block stands apart
 * from that path and renders whatever rules it is given.
 */
#include "application/chapter_craft/rules/rule_parser.h"

#include "application/chapter_craft/rules/allowlist.h"
#include "application/chapter_craft/rules/character_state_vector_manager.h"
#include "application/chapter_craft/rules/core_protocol.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

RuleParser::RuleParser(const AllowlistManager& allowlist,
                       const CharacterStateVectorManager& state_vectors)
    : allowlist_(allowlist), state_vectors_(state_vectors) {}

std::string RuleParser::build_behavior_protocol_block(const std::string& nervous_habits,
                                                      const std::string& scene_type) const {
  // The laws and framing rules are constant; only the habit line and the
  // allow-list block (kept by the manager per scene type) vary.
  std::string block = core_protocol_head();
  // The head ends without a line feed, so each addition brings its own. Without habits the tail
  // follows directly, and one empty line still stands before P4.
  if (!nervous_habits.empty()) {
    block += '\n';
    block += nervous_habits_line(nervous_habits);
  }
  block += '\n';
  block += core_protocol_tail();
  // The default scene gets no allow-list inside the protocol, although the full build still fills
  // its separate field for that scene. For other scenes the text is in both places, so printing
  // both fields shows it twice.
  if (scene_type != "default") {
    block += "\n\n";
    block += allowlist_.generate_allowlist_block(scene_type);
  }
  return block;
}

std::string RuleParser::build_character_state_lock_block(
    const std::string& novel_id, const std::vector<std::string>& character_names) const {
  return state_vectors_.generate_lock_block(novel_id, character_names);
}

std::string RuleParser::build_nervous_habits_text(
    const std::string& novel_id, const std::vector<std::string>& character_names) const {
  return state_vectors_.get_nervous_habits_text(novel_id, character_names);
}

AntiAIBlocks RuleParser::build_full_anti_ai_block(const std::string& novel_id,
                                                  const std::vector<std::string>& character_names,
                                                  const std::string& scene_type) const {
  AntiAIBlocks blocks;
  blocks.nervous_habits = build_nervous_habits_text(novel_id, character_names);
  // Reads the field set just above; swapping the two lines would drop the habit line from the
  // protocol.
  blocks.behavior_protocol = build_behavior_protocol_block(blocks.nervous_habits, scene_type);
  blocks.character_state_lock = build_character_state_lock_block(novel_id, character_names);
  blocks.allowlist_block = allowlist_.generate_allowlist_block(scene_type);
  return blocks;
}

std::string RuleParser::build_positive_framing_block(const std::vector<FramingRule>& rules) const {
  std::vector<std::string> lines = {"【行为协议 — 当你遇到以下场景时，必须执行对应动作】", ""};
  // Unlike replacement_strategy_lines, this numbers nothing and skips nothing: a rule with an
  // empty action still yields a bare 动作 line.
  for (const auto& rule : rules) {
    lines.push_back("场景：" + rule.condition);
    lines.push_back("动作：" + rule.action);
    if (rule.examples.size() >= 2) {
      lines.push_back("  " + rule.examples[0]);
      lines.push_back("  " + rule.examples[1]);
    }
    lines.push_back("");
  }
  // The last element is an empty string, so the block ends with a line feed, even for an empty
  // rule list.
  return text::join(lines, "\n");
}

// The first call also fetches both shared managers; later calls return the same parser.
const RuleParser& get_rule_parser() {
  static const RuleParser parser(get_allowlist_manager(), get_character_state_vector_manager());
  return parser;
}

}  // namespace vellumor::application::chapter_craft::rules
