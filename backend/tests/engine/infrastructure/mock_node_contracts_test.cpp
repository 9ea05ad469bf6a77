// The keyless mock answered by intent words, not by the node asking, so
// "bible-all" got no cast, scenes got a character list as prose and chapter
// prose nodes got a JSON blob. Here every built-in node's mock answer goes
// through the parser or check its caller applies.

#include <gtest/gtest.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "application/ai/chapter_state_contract.h"
#include "application/ai/initial_knowledge_contract.h"
#include "application/audit/chapter_ai_review_service.h"
#include "application/bible/bible_json_repair.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "application/chapter_craft/services/director/scene_director_service.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/planning/beat_sheet_service.h"
#include "application/planning/chapter_planning_policy.h"
#include "application/planning/planning_json.h"
#include "application/planning/precise_skeleton.h"
#include "application/world/worldbuilding_contract.h"
#include "common/schema/validation.h"
#include "common/text/code_points.h"
#include "engine/infrastructure/emotion_ledger_extractor.h"
#include "engine/pipeline/tension_answer.h"
#include "infrastructure/llm/providers/mock_node_answers.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"

namespace vellumor::engine {
namespace {

using domain::Prompt;
using nlohmann::ordered_json;

// Turns the prompt folders on disk into prompts, lets the mock answer them, and hands each answer
// to the check registered under the folder's name. The checks reuse the application's own parsers
// and validators, so a change in what a caller accepts shows up here as a failing node. Because
// the mock chooses its answer from the prompt text, some checks first fill in the placeholders
// that a real call would have filled. The table and the folders must match in both directions, and
// a separate test varies the number of chapters that act planning asks for.
std::string read(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string and raises no error. The failure then
  // shows later, when the node is not recognised from its prompt.
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to find must not be empty: an empty one matches at every position
// and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A parse error is recorded as a failure but does not stop the check, which goes on with an empty
// object. Looking up a missing key with [] then gives null, so a following is_array() fails
// cleanly instead of throwing.
ordered_json object_of(const std::string& answer) {
  const auto parsed = llm_json::parse_llm_json_to_dict(answer);
  EXPECT_TRUE(parsed.errors.empty()) << answer;
  return parsed.value.value_or(ordered_json::object());
}

// Plain prose: not JSON, Chinese, marked as a sample, ending in "。".
void expect_sample_prose(const std::string& answer) {
  // The third argument turns exceptions off, so text that is not JSON comes back as a discarded
  // value, which is the wanted result here.
  EXPECT_TRUE(ordered_json::parse(answer, nullptr, false).is_discarded()) << answer;
  EXPECT_NE(answer.find("示例"), std::string::npos) << answer;
  // The full stop takes three bytes in UTF-8. The size test comes first because size() - 3 would
  // wrap around on a shorter answer.
  EXPECT_TRUE(answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "。") == 0) << answer;
}

// Chapter-sized prose is long enough for the after-chapter steps (the
// emotion ledger skips chapters under 100 characters).
void expect_chapter_prose(const std::string& answer) {
  expect_sample_prose(answer);
  // The limit is the extractor's own constant, so raising it there also raises what the mock has
  // to deliver. Length is counted in code points; Chinese text has about three times as many
  // bytes.
  EXPECT_GE(text::code_point_length(answer), EmotionLedgerExtractor::kMinChapterChars);
}

// Tests presence only: a key holding null or an empty list passes. On a value that is not an
// object, contains() is false, so every key is reported.
void expect_keys(const ordered_json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys) EXPECT_TRUE(value.contains(key)) << key << " in " << value.dump();
}

void expect_complete_worldbuilding(const ordered_json& worldbuilding) {
  // Static, so the YAML file is read once, at the first call, and shared by both bible nodes that
  // check a world.
  static const auto contract = application::world::load_worldbuilding_contract(
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" / "taxonomy" /
      "worldbuilding_contract_cn_v1.yaml");
  for (const char* dimension : {"core_rules", "geography", "society", "culture", "daily_life"}) {
    ASSERT_TRUE(worldbuilding.contains(dimension)) << dimension;
    // A non-empty result is the pass here. This is the reverse of validate_lightweight_act_plan
    // further down, where an empty list means that no problem was found.
    EXPECT_FALSE(application::world::validate_complete_dimension_fields(
                     dimension, worldbuilding[dimension], contract)
                     .empty())
        << dimension;
  }
}

// The ASSERT lines leave this helper only; the calling check carries on. A reply without the key
// arrives as null and fails at the first line.
void expect_cast(const ordered_json& characters) {
  ASSERT_TRUE(characters.is_array());
  ASSERT_GE(characters.size(), 2u);
  for (const auto& character : characters)
    expect_keys(character, {"name", "role", "description", "relationships"});
}

// One place is enough. parent_id must be present, but its value is not looked at, so null would
// pass.
void expect_places(const ordered_json& locations) {
  ASSERT_TRUE(locations.is_array());
  ASSERT_GE(locations.size(), 1u);
  for (const auto& location : locations)
    expect_keys(location, {"id", "name", "type", "description", "parent_id"});
}

// The skeleton the precise planners fill, as its user text lists it.
ordered_json skeleton() { return application::build_precise_skeleton({1, 1, 2}, 6); }

// The whole-plan and the volume template name their placeholder differently, so the caller passes
// the name while the inserted block is the same. The structure numbers must equal those in
// skeleton(), or the answer would be merged into a skeleton it was not written for.
std::string skeleton_user(const std::string& user_template, const char* block_variable) {
  const auto variables = application::precise_macro_variables({1, 1, 2}, 6, "");
  return replaced(user_template, block_variable, variables["skeleton_block"].get<std::string>());
}

using Check = std::function<void(const std::string& system, const std::string& user)>;

// Builds a new factory per call, so no answer can depend on an earlier one. The node test asks
// twice for the same prompt and relies on this.
std::string answer_to(const std::string& system, const std::string& user) {
  return llm::MockResponseFactory().build(Prompt(system, user));
}

// The skeleton after the answer to `user` is merged in: every act complete
// and every title marked as a sample.
void expect_filled_skeleton(const std::string& system, const std::string& user) {
  // A copy of its own for each check, because the merge writes into its first argument.
  ordered_json filled = skeleton();
  application::merge_precise_structure_updates(
      filled, application::parse_planning_reply(answer_to(system, user)));
  EXPECT_TRUE(application::find_incomplete_precise_acts(filled).empty());
  EXPECT_NE(filled["parts"][0]["title"].get<std::string>().find("示例"), std::string::npos);
}

// One row per built-in node. A new node adds its row: the check its caller
// applies to the answer.
const std::map<std::string, Check>& checks() {
  // Built once, at the first call. The lambdas take auto&, and the Check type fixes both
  // parameters as const strings, so a row has to make its own copy to change the prompt.
  static const std::map<std::string, Check> kChecks = {
      {"anti-ai-chapter-audit",
       [](auto& s, auto& u) {
         const auto audit = object_of(answer_to(s, u));
         expect_keys(audit, {"overall_risk", "summary", "risk_flags", "rewrite_priorities"});
         EXPECT_EQ(audit["overall_risk"], "low");
       }},
      {"autopilot-stream-beat", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"chapter-bridge-extract",
       [](auto& s, auto& u) {
         // Empty dimensions: a keyless run stores no invented hook.
         const auto answer = nlohmann::json::parse(answer_to(s, u));
         // at() throws on a missing key, so leaving a dimension out fails the test, while an empty
         // string passes.
         for (const char* key : {"suspense_hook", "emotional_residue", "scene_state", "character_positions",
                                 "unfinished_actions"}) {
           EXPECT_EQ(answer.at(key), "") << key;
         }
         EXPECT_EQ(answer.at("emotional_intensity"), 5);
       }},
      {"chapter-bridge-check",
       [](auto& s, auto& u) {
         const auto answer = nlohmann::json::parse(answer_to(s, u));
         EXPECT_EQ(answer.at("score"), 1.0);
         EXPECT_EQ(answer.at("issues"), nlohmann::json::array());
       }},
      {"chapter-bridge-fix",
       [](auto& s, auto& u) {
         // Too short to replace an opening (fewer than 50 characters).
         const std::string answer = answer_to(s, u);
         EXPECT_NE(answer.find("示例"), std::string::npos);
         EXPECT_LT(vellumor::text::code_point_length(answer), 50u);
       }},
      {"workflow-chapter-generation", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      // No rewrite keyless: the voice loop stops on an empty answer.
      {"voice-rewrite", [](auto& s, auto& u) { EXPECT_EQ(answer_to(s, u), ""); }},
      {"beat-cot-bridge",
       [](auto& s, auto& u) {
         // Every part empty: the bridge block is its heading alone.
         const auto bridge = application::chapter_craft::parse_beat_bridge(answer_to(s, u));
         // Must hold before the next line dereferences the bridge.
         ASSERT_TRUE(bridge.has_value());
         EXPECT_EQ(bridge->to_prompt_block(), "【叙事衔接指令（承接上一节拍）】");
       }},
      {"beat-focus-instructions", [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u)).is_object()); }},
      {"beat-sheet-decomposition",
       [](auto& s, auto& u) {
         // Goes through the service's own scene parser, so scenes that the parser rejects do not
         // count towards the three.
         const auto scenes = application::BeatSheetService::parse_scenes(answer_to(s, u));
         EXPECT_GE(scenes.size(), 3u);
       }},
      {"bible-all",
       [](auto& s, auto& u) {
         // The bible nodes are read with the bible's own JSON parser and not with object_of. The
         // helpers below also serve the nodes that ask for one section alone, so the combined and
         // the single answers must have the same shape.
         const auto bible = application::bible_json::parse_llm_json_to_dict(answer_to(s, u));
         expect_complete_worldbuilding(bible["worldbuilding"]);
         expect_cast(bible["characters"]);
         expect_places(bible["locations"]);
         // value() gives the empty default for a missing key, so a missing style and an empty one
         // fail alike.
         EXPECT_FALSE(bible.value("style", "").empty());
       }},
      {"bible-characters",
       [](auto& s, auto& u) { expect_cast(application::bible_json::parse_llm_json_to_dict(answer_to(s, u))["characters"]); }},
      {"bible-locations",
       [](auto& s, auto& u) { expect_places(application::bible_json::parse_llm_json_to_dict(answer_to(s, u))["locations"]); }},
      {"bible-style-convention",
       [](auto& s, auto& u) {
         const std::string style = answer_to(s, u);
         expect_sample_prose(style);
         // Both limits count code points: 200 Chinese characters are 600 bytes, so a byte count
         // would reject a fitting answer.
         EXPECT_GE(text::code_point_length(style), 80u);
         EXPECT_LE(text::code_point_length(style), 200u);
       }},
      {"bible-worldbuilding",
       [](auto& s, auto& u) {
         const auto answer = application::bible_json::parse_llm_json_to_dict(answer_to(s, u));
         expect_complete_worldbuilding(answer["worldbuilding"]);
       }},
      {"chapter-aftermath",
       [](auto& s, auto& u) {
         const auto aftermath = object_of(answer_to(s, u));
         expect_keys(aftermath, {"summary", "events", "state_delta", "foreshadow_updates", "triples", "causal_edges"});
         EXPECT_TRUE(aftermath["state_delta"].is_object());
       }},
      // Keyless, the extraction must fail rather than report a made-up state.
      {"chapter-state-extraction",
       [](auto& s, auto& u) {
         // An answer that does parse would be stored as the state of a chapter, so this row passes
         // only if there is no payload and at least one error gives the reason.
         const auto parsed = ai::parse_chapter_state_llm_response(answer_to(s, u));
         EXPECT_FALSE(parsed.payload.has_value());
         ASSERT_FALSE(parsed.errors.empty());
       }},
      {"chapter-ai-review",
       [](auto& s, auto& u) {
         // The answer is normalised before it is checked, so the status and the suggestions are
         // tested as they stand after normalisation.
         const auto review = application::audit::normalize_ai_review(object_of(answer_to(s, u)));
         EXPECT_EQ(review.status, "reviewed");
         EXPECT_FALSE(review.suggestions.empty());
       }},
      {"chapter-generation-main", [](auto& s, auto& u) { expect_chapter_prose(answer_to(s, u)); }},
      {"chapter-generation-basic", [](auto& s, auto& u) { expect_chapter_prose(answer_to(s, u)); }},
      {"anti-ai-behavior-protocol", [](auto& s, auto& u) { EXPECT_FALSE(answer_to(s, u).empty()); }},
      {"anti-ai-allowlist-explain", [](auto& s, auto& u) { EXPECT_FALSE(answer_to(s, u).empty()); }},
      {"anti-ai-character-state-lock", [](auto& s, auto& u) { EXPECT_FALSE(answer_to(s, u).empty()); }},
      {"anti-ai-mid-generation-refresh", [](auto& s, auto& u) { EXPECT_FALSE(answer_to(s, u).empty()); }},
      {"anti-ai-finale-enhancement", [](auto& s, auto& u) { EXPECT_FALSE(answer_to(s, u).empty()); }},
      {"chapter-prose-generation", [](auto& s, auto& u) { expect_chapter_prose(answer_to(s, u)); }},
      {"chapter-summarizer", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"continuous-planning-next-act",
       [](auto& s, auto& u) {
         const auto act = object_of(answer_to(s, u));
         expect_keys(act, {"title", "description", "suggested_chapter_count", "key_events", "narrative_arc", "conflicts"});
         // A number in quotes would pass the key check above but fails here.
         EXPECT_TRUE(act["suggested_chapter_count"].is_number_integer());
       }},
      {"dialogue-generation",
       [](auto& s, auto& u) {
         // One neutral line of dialogue: the sandbox cleans it and shows it as is.
         const std::string line = answer_to(s, u);
         expect_sample_prose(line);
         EXPECT_EQ(line.find('\n'), std::string::npos) << line;
       }},
      {"emotion-ledger-extraction",
       [](auto& s, auto& u) {
         const auto deltas = object_of(answer_to(s, u));
         // Merging into an empty ledger shows that the sample passes the same cleaning as a real
         // answer: a wound without a description, for instance, would be dropped and the count
         // below would be 0.
         const EmotionLedger ledger = EmotionLedgerExtractor::merge_ledger(EmotionLedger(), deltas, 3);
         ASSERT_EQ(ledger.wounds().size(), 1u);
         EXPECT_NE(ledger.wounds()[0].description.find("示例"), std::string::npos);
         EXPECT_EQ(ledger.boons().size(), 1u);
         EXPECT_EQ(ledger.power_shifts().size(), 1u);
       }},
      {"knowledge-initial",
       [](auto& s, auto& u) {
         // The errors are printed on failure, since the missing payload alone would not say which
         // rule was broken.
         const auto parsed = ai::parse_initial_knowledge_llm_response(answer_to(s, u));
         EXPECT_TRUE(parsed.payload.has_value()) << testing::PrintToString(parsed.errors);
       }},
      {"lifecycle-phase-directives", [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u)).is_object()); }},
      // Keyless, the sync gets an object without a summary: a draft entry, no items.
      {"chapter-narrative-sync",
       [](auto& s, auto& u) {
         const auto answer = object_of(answer_to(s, u));
         // Both keys have to be absent, not just empty.
         EXPECT_FALSE(answer.contains("summary"));
         EXPECT_FALSE(answer.contains("score"));
         // The list itself must be there: a missing key would read as null, and null also counts
         // as empty in the next line.
         ASSERT_TRUE(answer["relation_triples"].is_array());
         EXPECT_TRUE(answer["relation_triples"].empty());
       }},
      // Keyless, a valid memory delta with nothing in it: nothing is remembered
      // of a chapter no model read.
      {"memory-extraction",
       [](auto& s, auto& u) {
         nlohmann::ordered_json validated;
         // The validator fills its second argument. The loop below reads that object and not the
         // raw answer, so it checks what is left after validation.
         const auto problems = application::chapter_craft::validate_memory_delta(object_of(answer_to(s, u)), validated);
         EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
         for (const char* key : {"completed_beats", "revealed_clues", "fact_violations"}) {
           EXPECT_TRUE(validated[key].empty()) << key;
         }
       }},
      {"outline-beat-partition",
       [](auto& s, auto& u) {
         // The autopilot's split (the node as rendered): four neutral atoms,
         // each with an intent the adopted plan keeps and its share fields.
         const auto partition = object_of(answer_to(s, u));
         ASSERT_TRUE(partition["atoms"].is_array());
         // Must be exact: the loop below would pass without a single test on an empty list.
         ASSERT_EQ(partition["atoms"].size(), 4u);
         for (const auto& atom : partition["atoms"]) {
           EXPECT_FALSE(atom.value("intent", "").empty()) << atom.dump();
           for (const char* key : {"goal", "beat", "target_words"}) EXPECT_TRUE(atom.contains(key)) << key;
         }
         // The workflow graph's planner adds the director-contract fields: no
         // atoms, so it falls back to the whole outline as one atom.
         const auto graph = object_of(answer_to(s, u + "\n\n### 运行时导演合同字段（必须输出）\n"));
         ASSERT_TRUE(graph["atoms"].is_array());
         EXPECT_TRUE(graph["atoms"].empty());
       }},
      {"planning-act",
       [](auto& s, auto& u) {
         // As rendered: the prompt asks for exactly four chapters.
         const auto reply = application::parse_planning_reply(answer_to(s, replaced(u, "{{ chapter_count }}", "4")));
         // The list holds the problems found, so comparing it with an empty one prints them when
         // the check fails.
         EXPECT_EQ(application::validate_lightweight_act_plan(reply["chapters"], 4), std::vector<std::string>{});
       }},
      {"planning-chapter-preplan",
       [](auto& s, auto& u) {
         const auto reply = application::parse_planning_reply(answer_to(s, u));
         // Checks that the sections carry text; the key list that follows would accept empty ones.
         EXPECT_TRUE(application::chapter_plan_has_section_content(reply["chapter_plan"]));
         expect_keys(reply["chapter_plan"], {"opening_entry", "scene_transitions", "key_dialogues", "event_chain",
                                             "character_decisions", "payoff_reversals", "protagonist_state_change"});
         EXPECT_FALSE(reply.value("outline", "").empty());
       }},
      {"planning-main-plot-option",
       [](auto& s, auto& u) {
         const auto options = object_of(answer_to(s, u))["plot_options"];
         // Guards the loop, which would have no option to test if the key were missing.
         ASSERT_GE(options.size(), 3u);
         for (const auto& option : options) expect_keys(option, {"id", "type", "title", "logline", "core_conflict"});
       }},
      {"planning-plot-outline",
       [](auto& s, auto& u) {
         const auto outline = object_of(answer_to(s, u))["plot_outline"];
         expect_keys(outline, {"main_story_overview", "stage_plan", "expected_ending", "core_conflict"});
         EXPECT_EQ(outline["stage_plan"].size(), 5u);
       }},
      {"planning-precise-macro",
       [](auto& s, auto& u) { expect_filled_skeleton(s, skeleton_user(u, "{{ skeleton_block }}")); }},
      {"planning-precise-repair",
       [](auto& s, auto& u) {
         // Starts from the unfilled skeleton, so the list of incomplete acts taken from it is the
         // work the repair prompt describes. The merge then has to leave no act incomplete.
         ordered_json filled = skeleton();
         const auto incomplete = application::find_incomplete_precise_acts(filled);
         const auto variables = application::precise_repair_variables({1, 1, 2}, 6, "", incomplete);
         // The block comes from the same function that a repair uses to build its variables, so
         // the mock reads the acts in the form it would get in a real call.
         const std::string user =
             replaced(u, "{{ incomplete_acts_block }}", variables["incomplete_acts_block"].get<std::string>());
         application::merge_precise_structure_updates(filled, application::parse_planning_reply(answer_to(s, user)));
         EXPECT_TRUE(application::find_incomplete_precise_acts(filled).empty());
       }},
      {"planning-precise-volume",
       [](auto& s, auto& u) { expect_filled_skeleton(s, skeleton_user(u, "{{ scope_block }}")); }},
      {"planning-quick-macro",
       [](auto& s, auto& u) {
         const auto plan = application::parse_planning_reply(answer_to(s, u));
         // Emptiness is ruled out at each level before going down. Without this, a plan with no
         // parts, or a volume with no acts, would pass because the inner loops had nothing to run
         // over.
         ASSERT_FALSE(plan["parts"].empty());
         for (const auto& part : plan["parts"]) {
           ASSERT_FALSE(part["volumes"].empty());
           for (const auto& volume : part["volumes"]) {
             ASSERT_FALSE(volume["acts"].empty());
             for (const auto& act : volume["acts"]) {
               expect_keys(act, {"title", "description", "estimated_chapters", "narrative_goal", "core_conflict",
                                 "emotional_turn", "plot_points"});
             }
           }
         }
       }},
      {"prop-event-extraction",
       [](auto& s, auto& u) {
         // Uses the parser that accepts any top-level value, because this node answers with an
         // array. The array may be empty.
         const auto parsed = llm_json::parse_llm_json_to_any(answer_to(s, u));
         ASSERT_TRUE(parsed.value.has_value());
         EXPECT_TRUE(parsed.value->is_array());
       }},
      {"prose-from-script", [](auto& s, auto& u) { expect_chapter_prose(answer_to(s, u)); }},
      {"refactor-proposal-macro",
       [](auto& s, auto& u) {
         expect_keys(object_of(answer_to(s, u)),
                     {"natural_language_suggestion", "suggested_mutations", "suggested_tags", "reasoning"});
       }},
      {"review-character-consistency",
       [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u))["inconsistencies"].is_array()); }},
      {"workflow-dialogue-scene", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"workflow-review-improvement",
       [](auto& s, auto& u) {
         const auto answer = object_of(answer_to(s, u));
         EXPECT_FALSE(answer["suggestions"].empty());
         EXPECT_EQ(answer["priority"], "normal");
       }},
      {"review-foreshadowing-usage",
       [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u))["missed_opportunities"].is_array()); }},
      {"review-improvement-suggestions",
       [](auto& s, auto& u) { EXPECT_FALSE(object_of(answer_to(s, u))["suggestions"].empty()); }},
      {"review-storyline-consistency",
       [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u))["gaps"].is_array()); }},
      {"review-timeline-consistency",
       [](auto& s, auto& u) { EXPECT_TRUE(object_of(answer_to(s, u))["conflicts"].is_array()); }},
      {"scene-director",
       [](auto& s, auto& u) {
         // The keyless analysis is empty: every list empty, no graph.
         const auto analysis = application::chapter_craft::parse_scene_director_reply(answer_to(s, u));
         // Compares the whole JSON form with that of a default analysis, so a field added to the
         // type later is covered without a change here.
         EXPECT_EQ(analysis.to_json(), application::chapter_craft::SceneDirectorAnalysis().to_json());
       }},
      {"scene-generation", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"script-generation", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"style-analysis", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"summary-act", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"summary-checkpoint", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"summary-part", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"summary-volume", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
      {"tension-analysis-diagnosis",
       [](auto& s, auto& u) {
         // Validates against the schema that the prompt contract publishes, so the sample and the
         // contract cannot drift apart unnoticed.
         const auto outcome = schema::validate(infrastructure::prompts::tension_diagnosis_llm_payload(),
                                               object_of(answer_to(s, u)));
         EXPECT_TRUE(outcome.ok());
       }},
      {"tension-scoring",
       [](auto& s, auto& u) {
         const std::string answer = answer_to(s, u);
         // A sample carries no figure: the chapter stays unscored.
         EXPECT_EQ(pipeline::tension_from_answer(answer), std::nullopt);
         EXPECT_NE(answer.find("示例"), std::string::npos);
       }},
      {"voice-baseline-analysis", [](auto& s, auto& u) { expect_sample_prose(answer_to(s, u)); }},
  };
  return kChecks;
}

TEST(MockNodeContractsTest, EveryBuiltInNodeIsAnsweredInItsOwnShape) {
  // Read from the source tree, so a newly added folder is picked up without being listed here.
  const auto nodes =
      std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" / "nodes";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(nodes)) {
    const std::string key = entry.path().filename().string();
    // Theme nodes are context texts the genre pipeline appends to a chapter
    // context; they are never sent to a model alone, so no answer shape.
    if (key.rfind("theme-", 0) == 0) continue;
    SCOPED_TRACE(key);
    // Counted after the theme folders are skipped, so the total at the end can be compared with
    // the table.
    ++seen;
    const std::string system = read(entry.path() / "system.md");
    const std::string user = read(entry.path() / "user.md");
    // The templates are used as they are on disk, with their placeholders unfilled, so the node
    // must be recognisable from its fixed wording. A prompt that is not recognised is reported as
    // "(none)".
    EXPECT_EQ(llm::mock_node_of(Prompt(system, user)).value_or("(none)"), key);
    const auto check = checks().find(key);
    // Stops the test here, because the next line would dereference the end iterator.
    ASSERT_NE(check, checks().end()) << "add the node's row to the mock and to this table";
    check->second(system, user);
    // Every answer is recognisably a sample; only an empty one (an empty
    // list, or an object of empty lists whose contract admits no other key)
    // holds nothing to mark.
    const std::string answer = answer_to(system, user);
    // Prose comes back as a discarded value, which is neither array nor object. It therefore
    // counts as not empty and must carry the mark.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    // Three forms count as empty: no text, an empty array, and an object whose values are all
    // empty arrays, which includes {}. So {"relation_triples": []} needs no mark, while {"score":
    // 1.0, "issues": []} does, because a number is not an empty array.
    const bool empty =
        answer.empty() ||
        (parsed.is_array() ? parsed.empty()
                           : parsed.is_object() &&
                                 std::all_of(parsed.begin(), parsed.end(), [](const auto& value) {
                                   return value.is_array() && value.empty();
                                 }));
    if (!empty) {
      EXPECT_NE(answer.find("示例"), std::string::npos) << answer;
    }
  }
  // Catches the opposite mismatch to the lookup above: a row whose folder was removed or renamed
  // leaves the table larger than the count.
  EXPECT_EQ(seen, checks().size());
}

// Keyless act planning: as many chapters as the prompt asks for, numbered
// from 1, each with the fields the planner requires.
TEST(MockNodeContractsTest, ActPlanningGetsTheChaptersItAsksFor) {
  const auto node = std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages" /
                    "nodes" / "planning-act";
  const std::string system = read(node / "system.md");
  // Different from the four chapters used in the table, so a mock with a fixed number of chapters
  // would fail. 1 is the smallest plan, and 12 brings chapter numbers with two digits.
  for (int count : {1, 7, 12}) {
    // The count reaches the mock through the user text alone; the system text is the same in all
    // three rounds.
    const std::string user =
        replaced(read(node / "user.md"), "{{ chapter_count }}", std::to_string(count));
    const auto reply = application::parse_planning_reply(answer_to(system, user));
    // The validator gets the requested count as well, so a plan with too few or too many chapters
    // is reported as a problem.
    EXPECT_EQ(application::validate_lightweight_act_plan(reply["chapters"], count),
              std::vector<std::string>{})
        << count;
  }
}

}  // namespace
}  // namespace vellumor::engine
