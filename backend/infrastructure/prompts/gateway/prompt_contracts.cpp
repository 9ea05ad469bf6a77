/*
 * Builds the fixed set of prompt contracts: for a library node, the schema its variables must
 * meet, a generation profile and, for some, target models and an output schema. Small schema
 * helpers feed make(), which fills a PromptContract held in a function-local static, so an
 * accessor builds its contract on the first call and returns the same reference afterwards.
 * builtin_prompt_contracts() gathers the addresses of these statics. When a contract is rendered,
 * PromptGateway checks the caller's variables against the schema and then looks the node up by its
 * key.
 */
#include <nlohmann/json.hpp>

#include "common/schema/schema_node.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"

namespace vellumor::infrastructure::prompts {

namespace {

using schema::Json;

// Refuses the empty string and sets no default that could stand in for a value left out.
schema::Schema required_text() { return schema::string().min_length(1); }
// The counterpart of required_text(): there is no length limit, so a caller may also send "" on
// purpose.
schema::Schema text_default(const char* value = "") {
  return schema::string().default_value(value);
}
// The minimum is inclusive: whole(1) takes 1 and refuses 0. No default is set, unlike the two
// integer fields below that are written out in full.
schema::Schema whole(int minimum) { return schema::integer().ge(minimum); }
// The default is an empty object rather than null, so it has the type the schema itself asks for.
schema::Schema empty_map() { return schema::dict().default_value(Json::object()); }

// Shared by the contracts that analyse or extract from text. The planning and writing contracts
// pass no list, which leaves their target_models empty.
const std::vector<std::string> kAnalysisModels = {"claude-3.5-sonnet", "gpt-4.1"};

// The version is not set here, so a contract keeps the one PromptContract starts with, and the
// gateway copies that into its spans and results. Without an output schema,
// PromptGateway::validate_output hands an answer back unchecked.
PromptContract make(const char* node_key, schema::Schema variables, const char* profile,
                    std::vector<std::string> models = {},
                    std::optional<schema::Schema> output = std::nullopt) {
  PromptContract contract;
  contract.node_key = node_key;
  contract.variables_schema = std::move(variables);
  contract.output_schema = std::move(output);
  contract.generation_profile = profile;
  contract.target_models = std::move(models);
  return contract;
}

// Maps whatever a model wrote for the tension to one of three words. Exact words are tried first
// on the trimmed, lower-cased text, then Chinese characters anywhere in it, and what matches
// nothing counts as medium. For example " Peak " becomes "peak" and gives high, and the integer 3
// is turned into text and gives high too. Null gives low, but an empty string falls through to
// medium.
std::string normalise_tension_level(const Json& value) {
  if (value.is_null()) return "low";
  const std::string text =
      text::to_lower(text::strip(value.is_string() ? value.get<std::string>() : text::str(value)));
  // Equality matters for the short forms: a substring search for "l" would read "level 3" as low,
  // while here it falls through to medium.
  for (const char* word : {"low", "l", "1"}) {
    if (text == word) return "low";
  }
  for (const char* word : {"medium", "mid", "m", "2"}) {
    if (text == word) return "medium";
  }
  for (const char* word : {"high", "h", "peak", "3", "4"}) {
    if (text == word) return "high";
  }
  // These search inside the text, so their order settles mixed answers: "中高" holds both characters
  // and gives medium, because 中 is tested before 高.
  if (text.find("低") != std::string::npos) return "low";
  if (text.find("中") != std::string::npos) return "medium";
  if (text.find("高") != std::string::npos || text.find("峰值") != std::string::npos) return "high";
  return "medium";
}

}  // namespace

// Empty when the contract has no schema; PromptGateway::render writes that case as null in its
// span metadata.
std::string PromptContract::variables_schema_name() const {
  return variables_schema ? variables_schema->node().title : std::string();
}

// The two lists may be left out of an answer and are then empty. The before hooks see the raw
// value ahead of the string check, which lets a null or a numeric tension level arrive there as
// text.
const schema::Schema& tension_diagnosis_llm_payload() {
  static const schema::Schema kSchema = schema::object(
      "TensionDiagnosisLlmPayload",
      {{"diagnosis", schema::string().before([](const Json& value) {
          // A null becomes an empty diagnosis instead of an error. A number or an object is passed
          // on as it is, for the string schema to judge.
          if (value.is_null()) return Json("");
          return value.is_string() ? Json(text::strip(value.get<std::string>())) : value;
        })},
       {"tension_level", schema::string().before([](const Json& value) {
          // The helper returns low, medium or high whatever it is given, so an odd level never
          // makes the answer fail.
          return Json(normalise_tension_level(value));
        })},
       {"missing_elements", schema::list(schema::string()).default_value(Json::array())},
       {"suggestions", schema::list(schema::string()).default_value(Json::array())}});
  return kSchema;
}

// max_length takes 1 to 5000, both included, and is 300 when left out; 0 or 5001 stops the render
// before the registry is asked.
const PromptContract& CHAPTER_SUMMARIZER_CONTRACT() {
  static const PromptContract kContract =
      make("chapter-summarizer",
           schema::object("ChapterSummarizerVariables",
                          {{"content", required_text()},
                           {"max_length", schema::integer().ge(1).le(5000).default_value(300)}}),
           "chapter_summarizer", kAnalysisModels);
  return kContract;
}

// The descriptive texts and the genre maps default to empty, while the chapter target and the rec_
// counts have no default and must be at least 1. planning_depth takes one of the three listed
// words and nothing else.
const PromptContract& PLANNING_QUICK_MACRO_CONTRACT() {
  static const PromptContract kContract = make(
      "planning-quick-macro",
      schema::object("PlanningQuickMacroVariables",
                     {{"premise", text_default()},
                      {"target_chapters", whole(1)},
                      {"worldview", text_default()},
                      {"characters", text_default()},
                      {"genre_opening_profile", empty_map()},
                      {"genre_reader_contract", empty_map()},
                      {"genre_rhythm_constraints", empty_map()},
                      {"planning_depth",
                       schema::literal({"framework", "partial", "full"}).default_value("full")},
                      {"rec_parts", whole(1)},
                      {"rec_volumes_per_part", whole(1)},
                      {"rec_acts_per_volume", whole(1)},
                      {"rec_chapters_per_act", whole(1)},
                      {"total_recommended_acts", whole(1)}}),
      "planning_macro");
  return kContract;
}

// Each count is bounded on its own and nothing relates them: parts 2, volumes_per_part 3,
// acts_per_volume 4 and total_acts 5 meet these bounds, so the caller must work out a total that
// fits.
const PromptContract& PLANNING_PRECISE_MACRO_CONTRACT() {
  static const PromptContract kContract =
      make("planning-precise-macro",
           schema::object("PlanningPreciseMacroVariables", {{"story_context", text_default()},
                                                            {"target_chapters", whole(1)},
                                                            {"parts", whole(1)},
                                                            {"volumes_per_part", whole(1)},
                                                            {"acts_per_volume", whole(1)},
                                                            {"total_acts", whole(1)},
                                                            {"avg_chapters_per_act", whole(1)},
                                                            {"pacing_guide", text_default()},
                                                            {"skeleton_block", text_default()}}),
           "planning_macro");
  return kContract;
}

// Takes the same structure counts as the precise macro contract except total_acts. It also shares
// the planning_macro profile with both macro contracts, so a change to that profile reaches three
// nodes.
const PromptContract& PLANNING_PRECISE_VOLUME_CONTRACT() {
  static const PromptContract kContract =
      make("planning-precise-volume",
           schema::object("PlanningPreciseVolumeVariables",
                          {{"story_context", text_default()},
                           {"target_chapters", whole(1)},
                           {"parts", whole(1)},
                           {"volumes_per_part", whole(1)},
                           {"acts_per_volume", whole(1)},
                           {"avg_chapters_per_act", whole(1)},
                           {"scope_block", text_default()},
                           {"example_node_id", text_default("A1_1_1")}}),
           "planning_macro");
  return kContract;
}

// Has the same counts as the volume contract, under a generation profile that no other contract
// here uses. incomplete_acts_block defaults to empty, so a caller that forgets it gets no
// validation error.
const PromptContract& PLANNING_PRECISE_REPAIR_CONTRACT() {
  static const PromptContract kContract = make(
      "planning-precise-repair",
      schema::object("PlanningPreciseRepairVariables", {{"story_context", text_default()},
                                                        {"target_chapters", whole(1)},
                                                        {"parts", whole(1)},
                                                        {"volumes_per_part", whole(1)},
                                                        {"acts_per_volume", whole(1)},
                                                        {"avg_chapters_per_act", whole(1)},
                                                        {"incomplete_acts_block", text_default()}}),
      "planning_repair");
  return kContract;
}

// Neither field has a default: an empty context or a chapter_count of 0 ends in a validation
// error.
const PromptContract& PLANNING_ACT_CONTRACT() {
  static const PromptContract kContract =
      make("planning-act",
           schema::object("PlanningActVariables",
                          {{"context", required_text()}, {"chapter_count", whole(1)}}),
           "planning_act");
  return kContract;
}

// The default of continuity_ledger is a sentence saying that there is no ledger of recent chapters
// yet, so the prompt states this rather than showing a blank. target_chapter_words is written out
// because it must admit 0, its own default, which whole(1) would refuse.
const PromptContract& PLANNING_CHAPTER_PREPLAN_CONTRACT() {
  static const PromptContract kContract =
      make("planning-chapter-preplan",
           schema::object("PlanningChapterPreplanVariables",
                          {{"chapter_number", whole(1)},
                           {"chapter_title", required_text()},
                           {"act_chapter_plan", required_text()},
                           {"continuity_ledger", text_default("暂无近章台账。")},
                           {"previous_ending", text_default()},
                           {"recent_chapters", text_default()},
                           {"character_state", text_default()},
                           {"unresolved_threads", text_default()},
                           {"legacy_chapter_plan", text_default()},
                           {"target_chapter_words", schema::integer().ge(0).default_value(0)}}),
           "planning_chapter_preplan");
  return kContract;
}

// current_act_number may be 0 while next_act_number starts at 1, so the pair 0 and 1 is valid
// before an act exists. Nothing here checks that the second follows the first. The default texts
// say that there is no earlier context, no act title and no description.
const PromptContract& CONTINUOUS_PLANNING_NEXT_ACT_CONTRACT() {
  static const PromptContract kContract =
      make("continuous-planning-next-act",
           schema::object("ContinuousPlanningNextActVariables",
                          {{"context_block", text_default("暂无前文上下文")},
                           {"current_act_title", text_default("未命名幕")},
                           {"current_act_description", text_default("无")},
                           {"current_act_number", whole(0)},
                           {"next_act_number", whole(1)}}),
           "planning_act");
  return kContract;
}

// The outline, the locked facts and the earlier summaries may be empty, so a chapter can be
// processed before anything has been recorded.
const PromptContract& MEMORY_EXTRACTION_CONTRACT() {
  static const PromptContract kContract = make(
      "memory-extraction",
      schema::object("MemoryExtractionVariables", {{"chapter_content", required_text()},
                                                   {"chapter_number", whole(1)},
                                                   {"outline", text_default()},
                                                   {"fact_lock_text", text_default()},
                                                   {"existing_beats_summary", text_default()},
                                                   {"existing_clues_summary", text_default()}}),
      "memory_extraction", kAnalysisModels);
  return kContract;
}

// target_words is text because its default is a range, which an integer field could not hold.
const PromptContract& PROSE_FROM_SCRIPT_CONTRACT() {
  static const PromptContract kContract = make(
      "prose-from-script",
      schema::object("ProseFromScriptVariables", {{"script", required_text()},
                                                  {"outline", required_text()},
                                                  {"context", text_default()},
                                                  {"target_words", text_default("3000-4000")}}),
      "prose_from_script");
  return kContract;
}

// context must not be empty here, whereas PROSE_FROM_SCRIPT_CONTRACT accepts an empty one.
const PromptContract& SCRIPT_GENERATION_CONTRACT() {
  static const PromptContract kContract = make(
      "script-generation",
      schema::object("ScriptGenerationVariables", {{"outline", required_text()},
                                                   {"context", required_text()},
                                                   {"storyline_context", text_default()},
                                                   {"plot_tension", text_default()},
                                                   {"style_summary", text_default()},
                                                   {"target_words", text_default("3000-4000")}}),
      "script_generation");
  return kContract;
}

// The profile name differs from the node key, so one cannot be derived from the other.
const PromptContract& STYLE_ANALYSIS_CONTRACT() {
  static const PromptContract kContract = make(
      "style-analysis", schema::object("StyleAnalysisVariables", {{"content", required_text()}}),
      "voice_style_analysis", kAnalysisModels);
  return kContract;
}

// The one contract here with an output schema, so validate_output puts its answers through the
// hooks of tension_diagnosis_llm_payload(). The shared schema is copied into the contract. Two
// defaults tell the model that no reason for being stuck was given and that there is no event
// data.
const PromptContract& TENSION_ANALYSIS_DIAGNOSIS_CONTRACT() {
  static const PromptContract kContract =
      make("tension-analysis-diagnosis",
           schema::object("TensionAnalysisDiagnosisVariables",
                          {{"novel_id", required_text()},
                           {"chapter_number", whole(1)},
                           {"stuck_reason_text", text_default("未提供")},
                           {"events_text", text_default("暂无事件数据")},
                           {"repository_context", text_default()},
                           {"stats_text", text_default()}}),
           "tension_diagnosis", kAnalysisModels, tension_diagnosis_llm_payload());
  return kContract;
}

// style_data is a text field, so structured figures have to be turned into text by the caller
// first.
const PromptContract& VOICE_BASELINE_ANALYSIS_CONTRACT() {
  static const PromptContract kContract =
      make("voice-baseline-analysis",
           schema::object("VoiceBaselineAnalysisVariables", {{"style_data", required_text()}}),
           "voice_baseline_analysis", kAnalysisModels);
  return kContract;
}

// The pointers lead to function-local statics: they stay valid until the program's statics are
// destroyed and must not be deleted. Each call returns a new vector holding the same addresses in
// this order, and the first call builds whatever contracts do not exist yet. A new contract stays
// out of the result until its accessor is added here.
std::vector<const PromptContract*> builtin_prompt_contracts() {
  return {&CHAPTER_SUMMARIZER_CONTRACT(),         &PLANNING_QUICK_MACRO_CONTRACT(),
          &PLANNING_PRECISE_MACRO_CONTRACT(),     &PLANNING_PRECISE_VOLUME_CONTRACT(),
          &PLANNING_PRECISE_REPAIR_CONTRACT(),    &PLANNING_ACT_CONTRACT(),
          &PLANNING_CHAPTER_PREPLAN_CONTRACT(),   &CONTINUOUS_PLANNING_NEXT_ACT_CONTRACT(),
          &MEMORY_EXTRACTION_CONTRACT(),          &PROSE_FROM_SCRIPT_CONTRACT(),
          &SCRIPT_GENERATION_CONTRACT(),          &STYLE_ANALYSIS_CONTRACT(),
          &TENSION_ANALYSIS_DIAGNOSIS_CONTRACT(), &VOICE_BASELINE_ANALYSIS_CONTRACT()};
}

}  // namespace vellumor::infrastructure::prompts
