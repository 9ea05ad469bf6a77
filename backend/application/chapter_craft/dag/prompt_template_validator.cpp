/*
 * Checks a prompt template against fixed lists and collects every problem found in one pass, so an
 * author sees them together. validate first makes sure the text is well formed, then runs the
 * injection patterns, the variable names and the length check in that order. The lists and
 * compiled patterns are function-local statics, built on first use and only read afterwards.
 */
#include "application/chapter_craft/dag/prompt_template_validator.h"

#include "common/text/regex.h"
#include "common/text/utf8_scan.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

// Case-insensitive; "." stops at a line break (the regex default).
const std::vector<text::Regex>& compiled_patterns() {
  // Compiled by walking dangerous_patterns() in order, so an index means the same pattern in both
  // lists. validate relies on this when it quotes the source of a match.
  static const std::vector<text::Regex> patterns = [] {
    std::vector<text::Regex> built;
    for (const auto& pattern : PromptTemplateValidator::dangerous_patterns()) {
      built.emplace_back(pattern, /*case_insensitive=*/true);
    }
    return built;
  }();
  return patterns;
}

// "{{" name "}}" where the name is Unicode letters, digits or "_".
const text::Regex& variable_pattern() {
  static const text::Regex pattern(R"(\{\{(\w+)\}\})");
  return pattern;
}

}  // namespace

const std::vector<std::string>& PromptTemplateValidator::dangerous_patterns() {
  // These are regex sources, so literal bars, brackets and parentheses are escaped; a bare bar
  // would mean alternation.
  static const std::vector<std::string> patterns = {
      R"(ignore\s+(previous|above|all)\s+instructions)",
      R"(system\s*:\s*you\s+are\s+now)",
      R"(<\|im_start\|>)",
      R"(\[INST\].*\[\/INST\])",
      "```python.*exec\\s*\\(",
  };
  return patterns;
}

// A node type with no entry here is not an error in itself, but its templates may then use custom_
// names only.
const std::map<std::string, std::set<std::string>>& PromptTemplateValidator::allowed_variables() {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"ctx_blueprint", {"taboos", "atmosphere", "world_rules"}},
      {"ctx_foreshadow", {"novel_id", "chapter_number"}},
      {"ctx_voice", {"novel_id", "chapter_number"}},
      {"ctx_memory", {"novel_id", "chapter_number"}},
      {"val_kg_infer", {"novel_id", "chapter_number"}},
      {"ctx_debt", {"novel_id"}},
      {"exec_planning", {"novel_id", "target_chapters"}},
      {"exec_writer",
       {"beats", "context", "outline", "voice_block", "debt_due_block", "foreshadowing_block"}},
      {"exec_beat", {"outline"}},
      {"exec_scene", {"content", "outline"}},
      {"val_style", {"content", "scene_type", "drift_threshold", "voice_fingerprint"}},
      {"val_tension", {"content"}},
      {"val_anti_ai", {"content"}},
      {"val_narrative", {"content"}},
      {"val_foreshadow", {"novel_id", "content"}},
      {"gw_condition", {"input"}},
      {"gw_retry", {"input", "content", "max_attempts"}},
  };
  return allowed;
}

// For exec_beat, a template with {{outline}}, {{mood}} and {{custom_mood}} gives one error, for
// mood: the first is listed and the last passes by its prefix. Errors are not merged, so a bad
// name used twice is reported twice.
domain::ValidationResult PromptTemplateValidator::validate(const std::string& node_type,
                                                           const std::string& template_text) {
  domain::ValidationResult result;
  const auto code_points = text::scan::valid_code_points(template_text);
  // The patterns need well-formed text; an ill-formed one is reported below.
  if (code_points) {
    const auto& patterns = dangerous_patterns();
    for (std::size_t at = 0; at < patterns.size(); ++at) {
      if (compiled_patterns()[at].matches_anywhere(template_text)) {
        result.errors.push_back("检测到潜在 Prompt 注入模式: " + patterns[at]);
      }
    }
    const auto& allowed = allowed_variables();
    const auto own = allowed.find(node_type);
    for (const auto& match : variable_pattern().find_all(template_text)) {
      const std::string& name = match.group(1);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind("custom_", 0) == 0) continue;
      if (own != allowed.end() && own->second.count(name)) continue;
      result.errors.push_back("变量 '{{" + name + "}}' 不在节点 " + node_type + " 的白名单中");
    }
    // Exactly the limit still passes. A Chinese character counts as one here, not as its three
    // UTF-8 bytes.
    if (*code_points > MAX_TEMPLATE_LENGTH) {
      result.errors.push_back("Prompt 模板过长: " + std::to_string(*code_points) + " 字符（上限 " +
                              std::to_string(MAX_TEMPLATE_LENGTH) + "）");
    }
  } else {
    result.errors.push_back("Prompt 模板包含非法编码字符");
  }
  result.is_valid = result.errors.empty();
  return result;
}

}  // namespace vellumor::application::chapter_craft::dag
