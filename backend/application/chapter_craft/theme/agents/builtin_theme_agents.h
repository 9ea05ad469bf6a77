#pragma once

#include <string>

#include "application/chapter_craft/theme/agents/genre_agent_table.h"
#include "application/chapter_craft/theme/keyword_index.h"
#include "application/chapter_craft/theme/theme_agent.h"

// The eleven built-in genre agents: each answers the contract from its fixed
// table. Their runtime persona, rules and directives come from the prompt
// library through the contract's effective operations; no built-in agent
// uses skills.
namespace vellumor::application::chapter_craft {

class BuiltinThemeAgent : public ThemeAgent {
 public:
  // `table` is a process-lifetime constant.
  BuiltinThemeAgent(const GenreAgentTable& table, ThemeTextReader reader);

  std::string genre_key() const override { return table_.key; }
  std::string genre_name() const override { return table_.name; }
  std::string description() const override { return table_.description; }
  std::string class_name() const override { return table_.class_name; }

  std::string get_system_persona() const override { return table_.persona; }
  std::vector<std::string> get_writing_rules() const override { return table_.writing_rules; }
  ThemeDirectives get_context_directives(const std::string&, int,
                                         const std::string&) const override {
    return table_.directives;
  }
  std::vector<BeatTemplate> get_beat_templates() const override { return table_.beat_templates; }
  FocusInstructions get_custom_focus_instructions() const override {
    return table_.focus_instructions;
  }
  // "【缓冲章：label】" + the outline unchanged + the closing text.
  std::string get_buffer_chapter_template(const std::string& outline) const override;
  // Decided by the outline alone (plain, case-sensitive substrings).
  ThemeAuditCriteria get_audit_criteria(int chapter_number,
                                        const std::string& outline) const override;
  std::optional<std::vector<TemplateBeat>> get_opening_beats(int chapter_number) const override;

 private:
  const GenreAgentTable& table_;
  // Every trigger keyword once, with the trigger row each belongs to.
  KeywordIndex audit_keywords_;
  std::vector<std::size_t> audit_row_of_keyword_;
};

#define VELLUMOR_BUILTIN_THEME_AGENT(ClassName, table_function)     \
  class ClassName final : public BuiltinThemeAgent {                \
   public:                                                          \
    explicit ClassName(ThemeTextReader reader = {})                 \
        : BuiltinThemeAgent(table_function(), std::move(reader)) {} \
  };

VELLUMOR_BUILTIN_THEME_AGENT(XuanhuanThemeAgent, xuanhuan_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(XianxiaThemeAgent, xianxia_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(WuxiaThemeAgent, wuxia_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(DushiThemeAgent, dushi_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(FantasyThemeAgent, fantasy_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(HistoryThemeAgent, history_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(GameThemeAgent, game_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(ScifiThemeAgent, scifi_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(SuspenseThemeAgent, suspense_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(RomanceThemeAgent, romance_agent_table)
VELLUMOR_BUILTIN_THEME_AGENT(OtherThemeAgent, other_agent_table)

#undef VELLUMOR_BUILTIN_THEME_AGENT

}  // namespace vellumor::application::chapter_craft
