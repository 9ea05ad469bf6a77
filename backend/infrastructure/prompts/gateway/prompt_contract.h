#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/schema/schema.h"

// The contracts of the AI capabilities with a fixed input: which prompt node
// they render, the schema of their variables and, where the answer is
// structured, the schema of the answer.
namespace vellumor::infrastructure::prompts {

struct PromptContract {
  std::string node_key;
  std::string version = "1.0.0";
  std::optional<schema::Schema> variables_schema;  // nullopt: variables pass unvalidated
  std::optional<schema::Schema> output_schema;     // nullopt: answers pass unchanged
  std::string generation_profile;
  std::string fallback_policy = "package_file";
  std::vector<std::string> target_models;

  // The variable schema's record name, or "" without one.
  std::string variables_schema_name() const;
};

// The fourteen built-in contracts (all version "1.0.0").
const PromptContract& CHAPTER_SUMMARIZER_CONTRACT();
const PromptContract& PLANNING_QUICK_MACRO_CONTRACT();
const PromptContract& PLANNING_PRECISE_MACRO_CONTRACT();
const PromptContract& PLANNING_PRECISE_VOLUME_CONTRACT();
const PromptContract& PLANNING_PRECISE_REPAIR_CONTRACT();
const PromptContract& PLANNING_ACT_CONTRACT();
const PromptContract& PLANNING_CHAPTER_PREPLAN_CONTRACT();
const PromptContract& CONTINUOUS_PLANNING_NEXT_ACT_CONTRACT();
const PromptContract& MEMORY_EXTRACTION_CONTRACT();
const PromptContract& PROSE_FROM_SCRIPT_CONTRACT();
const PromptContract& SCRIPT_GENERATION_CONTRACT();
const PromptContract& STYLE_ANALYSIS_CONTRACT();
const PromptContract& TENSION_ANALYSIS_DIAGNOSIS_CONTRACT();
const PromptContract& VOICE_BASELINE_ANALYSIS_CONTRACT();

// All fourteen, in the order above.
std::vector<const PromptContract*> builtin_prompt_contracts();

// The answer of the tension diagnosis: diagnosis, tension_level ("low",
// "medium" or "high", normalised from looser words), missing_elements,
// suggestions.
const schema::Schema& tension_diagnosis_llm_payload();

}  // namespace vellumor::infrastructure::prompts
