#pragma once

#include <array>
#include <string>
#include <vector>

#include "application/chapter_craft/theme/theme_agent.h"

// The fixed data of one built-in genre agent. Each genre's table lives in its
// own file (`<genre>_agent_table.cpp`); the agent class only reads it.
namespace vellumor::application::chapter_craft {

// One audit trigger: when any keyword occurs in the outline, the element is
// required and the check is asked.
struct AuditTrigger {
  std::vector<std::string> keywords;
  std::string required_element;
  std::string quality_check;
};

struct GenreAgentTable {
  std::string class_name;
  std::string key;
  std::string name;
  std::string description;
  std::string persona;
  std::vector<std::string> writing_rules;
  ThemeDirectives directives;
  std::vector<BeatTemplate> beat_templates;
  FocusInstructions focus_instructions;
  std::string buffer_label;                                // "【缓冲章：" + label + "】"
  std::string buffer_closing;                              // begins with "。"
  std::array<std::vector<TemplateBeat>, 3> opening_beats;  // chapters 1..3
  std::vector<AuditTrigger> audit_triggers;
  std::vector<std::string> fixed_quality_checks;  // asked for every outline
  std::string tension_guidance;
};

// The opening beats of chapters 1 to 3 from their twelve descriptions, in
// chapter and beat order, with the target words and focuses every genre
// shares; the reveal beats (chapter 1 beat 3, chapter 2 beat 2, chapter 3
// beat 3) take `reveal_focus`.
std::array<std::vector<TemplateBeat>, 3> opening_beats(
    const std::array<std::string, 12>& descriptions, const std::string& reveal_focus);

// A heading line, then "- " + scene classes + " → " + band for the bands
// 8-10, 6-8, 5-7, 3-5 and 2-4.
std::string tension_guidance(const std::string& heading,
                             const std::array<std::string, 5>& scene_classes);

// The tables of the eleven built-in genres.
const GenreAgentTable& xuanhuan_agent_table();
const GenreAgentTable& xianxia_agent_table();
const GenreAgentTable& wuxia_agent_table();
const GenreAgentTable& dushi_agent_table();
const GenreAgentTable& fantasy_agent_table();
const GenreAgentTable& history_agent_table();
const GenreAgentTable& game_agent_table();
const GenreAgentTable& scifi_agent_table();
const GenreAgentTable& suspense_agent_table();
const GenreAgentTable& romance_agent_table();
const GenreAgentTable& other_agent_table();

}  // namespace vellumor::application::chapter_craft
