#pragma once

#include <string>
#include <vector>

#include "application/chapter_craft/rules/positive_framing.h"

namespace vellumor::application::chapter_craft::rules {

class AllowlistManager;
class CharacterStateVectorManager;

// The four texts of the full rule block set of a chapter.
struct AntiAIBlocks {
  std::string behavior_protocol;     // built with the characters' nervous-habit text
  std::string character_state_lock;  // the characters' state locks
  std::string nervous_habits;
  std::string allowlist_block;  // built for "default" too
};

// Renders the first four rule layers into prompt text: framing rules and
// laws (constant), the scene allow-list and the character state locks.
// Holds no state of its own; what it renders of the two managers is their
// state at the moment of the call. Thread-safe.
class RuleParser {
 public:
  // Both managers must outlive the parser.
  RuleParser(const AllowlistManager& allowlist, const CharacterStateVectorManager& state_vectors);

  // L1 and L2, with the P3 habit line when `nervous_habits` is not empty and,
  // for a scene type other than "default", the scene's allow-list block (an
  // unknown type renders its raw name with the default rule).
  std::string build_behavior_protocol_block(const std::string& nervous_habits = "",
                                            const std::string& scene_type = "default") const;
  std::string build_character_state_lock_block(
      const std::string& novel_id, const std::vector<std::string>& character_names) const;
  std::string build_nervous_habits_text(const std::string& novel_id,
                                        const std::vector<std::string>& character_names) const;
  AntiAIBlocks build_full_anti_ai_block(const std::string& novel_id,
                                        const std::vector<std::string>& character_names,
                                        const std::string& scene_type = "default") const;
  // A stand-alone L1 block of `rules`.
  std::string build_positive_framing_block(
      const std::vector<FramingRule>& rules = positive_framing_map()) const;

 private:
  const AllowlistManager& allowlist_;
  const CharacterStateVectorManager& state_vectors_;
};

// The process-wide parser over the process-wide managers, created on first use.
const RuleParser& get_rule_parser();

}  // namespace vellumor::application::chapter_craft::rules
