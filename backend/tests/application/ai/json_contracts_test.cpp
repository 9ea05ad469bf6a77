/*
 * Checks the contracts that turn a model's JSON answer into typed payloads for chapter state,
 * initial knowledge and tension scores. Answers go in as text, and a parse gives back either a
 * payload or error texts, which the tables compare through outcome(). Valid payloads are then
 * converted to domain values or to an update map. The schemas offered to the model are tested next
 * to the parsers, because limits and required members have to agree on both sides. The first two
 * contracts refuse unknown members, while the scoring contract ignores them.
 */
#include <gtest/gtest.h>

#include <string>

#include "application/ai/chapter_state_contract.h"
#include "application/ai/initial_knowledge_contract.h"
#include "application/ai/tension_scoring_contract.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

// One score is deliberately given as text, so converting this answer also depends on "80" being
// coerced to a number.
constexpr char kValidScoresAnswer[] =
    R"({"plot_tension": "80", "emotional_tension": 60, "pacing_tension": 50})";

// Repeats one element count times, with a comma before each but the first; a count of 0 gives an
// empty array. This lets a test land exactly on a size limit.
std::string events_answer(int count, const std::string& element = "{\"e\": 1}") {
  std::string answer = "{\"events\": [";
  for (int index = 0; index < count; ++index) answer += (index ? ", " : "") + element;
  return answer + "]}";
}

// Gives each fact its own id (f0, f1, ...), so the number of facts is the only thing that varies
// between the limit rows.
std::string facts_answer(int count) {
  std::string answer = "{\"premise_lock\": \"锁\", \"facts\": [";
  for (int index = 0; index < count; ++index) {
    answer += (index ? ", " : "") + ("{\"id\": \"f" + std::to_string(index) + "\"}");
  }
  return answer + "]}";
}

// Errors of a contract parse, or "" when it passed.
template <class Payload>
std::string outcome(const ContractParse<Payload>& parsed) {
  if (parsed.payload) return "";
  // A failed parse without error texts gets a marker, since returning "" would make it look like a
  // pass. Only the first error is returned.
  return parsed.errors.empty() ? "<no error text>" : parsed.errors.front();
}

TEST(ChapterStateContractTest, AcceptsOnlyTheNineArrays) {
  // An empty error means the answer must pass. 500 and 501 events sit on either side of the limit,
  // and element paths count from zero, so the fourth element is reported as events/3.
  const struct {
    const char* name;
    std::string answer;
    const char* error;
  } kCases[] = {
      {"empty object", "{}", ""},
      {"fenced answer",
       "```json\n{\"events\": [{\"what\": \"相遇\"}], \"new_storylines\": []}\n```", ""},
      {"500 events", events_answer(500), ""},
      {"501 events", events_answer(501),
       "events: List should have at most 500 items after validation, not 501"},
      {"string element", "{\"events\": [{}, {}, {}, \"x\"]}",
       "events/3: Input should be a valid dictionary"},
      {"extra member", "{\"events\": [], \"summary\": \"多余\"}",
       "summary: Extra inputs are not permitted"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    const ContractParse<ChapterStateLlmPayload> parsed =
        parse_chapter_state_llm_response(row.answer);
    EXPECT_EQ(outcome(parsed), row.error);
    // A payload and error texts must not appear together, so callers can rely on the payload
    // alone.
    if (parsed.payload) {
      EXPECT_TRUE(parsed.errors.empty());
    }
  }
  const ContractParse<ChapterStateLlmPayload> parsed = parse_chapter_state_llm_response(
      R"({"events": [{"what": "相遇", "at": 3}], "new_storylines": [{"name": "寻父"}]})");
  ASSERT_TRUE(parsed.payload.has_value());
  const domain::ChapterState state = chapter_state_payload_to_domain(*parsed.payload);
  // Events are free-form objects that must arrive unchanged. ordered_json also compares member
  // order, so "what" has to stay ahead of "at".
  EXPECT_EQ(state.events,
            std::vector<ordered_json>{ordered_json::parse(R"({"what":"相遇","at":3})")});
  EXPECT_EQ(state.new_storylines.front()["name"], "寻父");
  EXPECT_TRUE(state.new_characters.empty());

  // An empty object is a valid answer: every array is optional, and the resulting state reports no
  // activity of any kind.
  const ContractParse<ChapterStateLlmPayload> empty = parse_chapter_state_llm_response("{}");
  ASSERT_TRUE(empty.payload.has_value());
  const domain::ChapterState empty_state = chapter_state_payload_to_domain(*empty.payload);
  // The conditions are joined with "or", so a single non-empty list is enough to fail the check.
  EXPECT_FALSE(empty_state.has_new_characters() || empty_state.has_storyline_activity() ||
               empty_state.has_timeline_events() || !empty_state.events.empty());
  EXPECT_TRUE(empty_chapter_state().events.empty());

  // Empty text is a failure with exactly one error, unlike "{}", which passes.
  EXPECT_EQ(parse_chapter_state_llm_response("").errors.size(), 1u);
}

TEST(ChapterStateContractTest, FunctionToolForbidsExtraMembers) {
  const ordered_json tool = chapter_state_openai_function_tool();
  EXPECT_EQ(tool["type"], "function");
  EXPECT_EQ(tool["function"]["name"], "submit_chapter_state_extraction");
  const ordered_json& parameters = tool["function"]["parameters"];
  // This mirrors the parser, which refuses a member such as "summary".
  EXPECT_EQ(parameters["additionalProperties"], false);
  ASSERT_EQ(parameters["properties"].size(), 9u);
  EXPECT_EQ(parameters["properties"].begin().key(), "new_characters");
  // The same limit of 500 that the parser enforces. If one side changes alone, the model is told a
  // different rule from the one its answer is checked against.
  EXPECT_EQ(parameters["properties"]["events"]["maxItems"], 500);
  EXPECT_EQ(parameters["properties"]["events"]["default"], ordered_json::array());
}

TEST(InitialKnowledgeContractTest, ChecksFactsAndTheirAlias) {
  // Paths name the fact by its zero-based position. Text fields are not coerced here, so the
  // number 3 is refused as a string. The last row has two faults, and outcome() returns only the
  // first error, so the parser must join both into one text with "; ".
  const struct {
    const char* name;
    std::string answer;
    const char* error;
  } kCases[] = {
      {"50 facts", facts_answer(50), ""},
      {"51 facts", facts_answer(51),
       "facts: List should have at most 50 items after validation, not 51"},
      {"fact without id", R"({"facts": [{"subject": "甲"}]})", "facts/0/id: Field required"},
      {"empty id", R"({"facts": [{"id": ""}]})",
       "facts/0/id: String should have at least 1 character"},
      {"source_type on a fact", R"({"facts": [{"id": "a", "source_type": "x"}]})",
       "facts/0/source_type: Extra inputs are not permitted"},
      {"number as text", R"({"premise_lock": 3})", "premise_lock: Input should be a valid string"},
      {"two problems in one text", R"({"facts": [{"id": 1}], "provenance": "x"})",
       "facts/0/id: Input should be a valid string; provenance: Extra inputs are not permitted"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(parse_initial_knowledge_llm_response(row.answer)), row.error);
  }
}

TEST(InitialKnowledgeContractTest, UpdateMapTakesProvenanceFromTheCaller) {
  const ContractParse<LlmInitialKnowledgePayload> parsed = parse_initial_knowledge_llm_response(
      R"({"premise_lock": "少年寻父", "facts": [{"id": "k1", "subject": "林", "predicate": "是", "obj": "剑客"}]})");
  ASSERT_TRUE(parsed.payload.has_value()) << outcome(parsed);
  EXPECT_EQ(parsed.payload->facts.front().obj, "剑客");
  // Compares the dumped text, so member order counts as well as values. The payload's obj comes
  // out as "object", the absent chapter_id becomes null and the absent note an empty string, while
  // version 3 and "manual" come from the call.
  EXPECT_EQ(
      to_knowledge_service_update_dict(*parsed.payload, 3, "manual").dump(),
      R"({"version":3,"premise_lock":"少年寻父","chapters":[],"facts":[{"id":"k1","subject":"林",)"
      R"("predicate":"是","object":"剑客","chapter_id":null,"note":"","source_type":"manual"}]})");
  // With the optional arguments left out, facts are marked "ai_generated".
  EXPECT_EQ(to_knowledge_service_update_dict(*parsed.payload)["facts"][0]["source_type"],
            "ai_generated");

  const ordered_json tool = initial_knowledge_openai_function_tool();
  EXPECT_EQ(tool["function"]["name"], "submit_initial_knowledge");
  const ordered_json& fact = tool["function"]["parameters"]["properties"]["facts"]["items"];
  // Only id is required, which matches the parser's "Field required" row in the test above.
  EXPECT_EQ(fact["required"], ordered_json::array({"id"}));
  EXPECT_EQ(fact["properties"]["predicate"]["maxLength"], 512);
  EXPECT_EQ(fact["additionalProperties"], false);
}

TEST(TensionScoringContractTest, CoercesScoresBeforeTheRangeCheck) {
  // Text that is a number as a whole is converted and then range-checked, so "150" fails just like
  // 150. When a number has to be picked out of surrounding text it is clamped instead: "张力150，很高"
  // gives 100. Blank text counts as 0, and text without digits gets the middle value 50.
  const struct {
    const char* name;
    ordered_json plot;
    double expected;  // -1: the answer must fail
  } kCases[] = {
      {"text number", "75", 75},
      {"digits among Chinese", "约75分", 75},
      {"fraction among text", "评分：62.5 左右", 62.5},
      {"150 inside text clamps", "张力150，很高", 100},
      {"minus sign not taken", "大约-20", 20},
      {"full-width digits", "８０分", 80},
      {"plain 150 fails", 150, -1},
      {"text 150 fails", "150", -1},
      {"exponent text", "7e1", 70},
      {"infinity word fails", "inf", -1},
      {"empty text", "", 0},
      {"blank text", "  ", 0},
      {"no digits", "很高", 50},
      {"true", true, 1},
      {"null fails", nullptr, -1},
      {"list fails", ordered_json::array({1}), -1},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    // The other two scores are valid in each row, so a failure can come only from plot_tension.
    // Pacing is sent as "10" to show that coercion covers another field too.
    ordered_json answer = {
        {"plot_tension", row.plot}, {"emotional_tension", 10}, {"pacing_tension", "10"}};
    const ContractParse<TensionScoringLlmPayload> parsed =
        parse_tension_scoring_llm_response(answer.dump());
    // -1 can mark failure because a valid score lies between 0 and 100. Only the path prefix is
    // compared, as the failing rows break different rules.
    if (row.expected < 0) {
      EXPECT_FALSE(parsed.payload.has_value());
      EXPECT_TRUE(outcome(parsed).starts_with("plot_tension: ")) << outcome(parsed);
    } else {
      ASSERT_TRUE(parsed.payload.has_value()) << outcome(parsed);
      EXPECT_EQ(parsed.payload->plot_tension, row.expected);
      EXPECT_EQ(parsed.payload->pacing_tension, 10);
    }
  }
}

TEST(TensionScoringContractTest, IgnoresExtrasAndLimitsJustifications) {
  // composite_score is not a member of this contract, yet the answer passes: the scoring parser
  // drops extras that the other two contracts would refuse. A justification left out becomes an
  // empty string.
  const ContractParse<TensionScoringLlmPayload> with_composite = parse_tension_scoring_llm_response(
      R"({"plot_tension": 80, "emotional_tension": 60, "pacing_tension": 50, "composite_score": 99,
          "plot_justification": "冲突升级"})");
  ASSERT_TRUE(with_composite.payload.has_value());
  EXPECT_EQ(with_composite.payload->plot_justification, "冲突升级");
  EXPECT_EQ(with_composite.payload->pacing_justification, "");

  // 501 ASCII characters are one over the limit, so this fails by length alone.
  ordered_json answer = {{"plot_tension", 1},
                         {"emotional_tension", 1},
                         {"pacing_tension", 1},
                         {"emotional_justification", std::string(501, 'a')}};
  EXPECT_EQ(outcome(parse_tension_scoring_llm_response(answer.dump())),
            "emotional_justification: String should have at most 500 characters");
  // Characters, not bytes: 500 Chinese characters pass.
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text is 1500 bytes long; a byte
  // count would refuse it.
  for (int index = 0; index < 500; ++index) chinese += "字";
  answer["emotional_justification"] = chinese;
  EXPECT_EQ(outcome(parse_tension_scoring_llm_response(answer.dump())), "");
}

TEST(TensionScoringContractTest, ConvertsToDomainScores) {
  const ContractParse<TensionScoringLlmPayload> parsed =
      parse_tension_scoring_llm_response(kValidScoresAnswer);
  ASSERT_TRUE(parsed.payload.has_value());
  const domain::TensionDimensions scores = tension_scoring_payload_to_domain(*parsed.payload);
  // The model sends three scores and the fourth value is derived from them. It is not the plain
  // mean: (80 + 60 + 50) / 3 is about 63.3, whereas 65 is expected.
  EXPECT_EQ(scores, domain::TensionDimensions(80, 60, 50, 65.0));
}

TEST(TensionScoringContractTest, ResponseFormatIsStrictJsonSchema) {
  const ordered_json format = tension_scoring_response_format();
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "tension_scoring");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  // Both ways of asking for scores must carry the same description, so an edit to one has to reach
  // the other.
  EXPECT_EQ(format["json_schema"]["description"],
            tension_scoring_openai_function_tool()["function"]["description"]);
  const ordered_json& schema = format["json_schema"]["schema"];
  // The justifications are left out of the required list, in line with the parser that fills them
  // with empty strings.
  EXPECT_EQ(schema["required"],
            ordered_json::array({"plot_tension", "emotional_tension", "pacing_tension"}));
  EXPECT_EQ(schema["properties"]["plot_tension"],
            ordered_json::parse(
                R"({"type":"number","minimum":0,"maximum":100,"description":"情节张力 0-100"})"));
  // The schema does not forbid extra members, which agrees with the parser ignoring
  // composite_score.
  EXPECT_FALSE(schema.contains("additionalProperties"));
}

}  // namespace
}  // namespace vellumor::ai
