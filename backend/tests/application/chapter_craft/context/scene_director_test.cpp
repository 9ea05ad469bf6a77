// The scene director's reading of model replies, its input coercion and the
// graph conversion.

#include "application/chapter_craft/services/director/scene_director_service.h"

#include <gtest/gtest.h>

#include "application/chapter_craft/dtos/scene_director_dtos.h"

namespace {

using namespace vellumor::application::chapter_craft;
using Json = nlohmann::ordered_json;

// Feeds single-field replies to the parser and compares the whole analysis, so a field that
// changes when it should not also fails the row.
TEST(SceneDirectorTest, ReplyFieldsAreCoercedOneByOne) {
  struct Row {
    const char* reply;
    Json expected;  // the analysis keys that differ from the empty analysis
  };
  // The rows fix these rules: a lone string becomes a list of one; null items are dropped and
  // numbers become text; an object where a list belongs is kept as one JSON string; blank text
  // counts as absent; a reply that is not JSON gives the empty analysis; an object wrapped in an
  // array is unwrapped. An empty performance_notes list is kept as a list.
  const Row kRows[] = {
      {R"({"characters": "阿青"})", {{"characters", {"阿青"}}}},
      {R"({"characters": null, "locations": ["码头", null, 3]})", {{"locations", {"码头", "3"}}}},
      {R"({"action_types": {"a": 1}})", {{"action_types", {R"({"a":1})"}}}},
      {R"({"emotional_state": 3})", {{"emotional_state", "3"}}},
      {R"({"emotional_state": "  紧张 "})", {{"emotional_state", "紧张"}}},
      {R"({"pov": "  "})", Json::object()},
      {R"({"pov": " 阿青 "})", {{"pov", "阿青"}}},
      {R"({"performance_notes": "皱眉"})", {{"performance_notes", {"皱眉"}}}},
      {R"({"performance_notes": []})", {{"performance_notes", Json::array()}}},
      {"这不是 JSON", Json::object()},
      {R"([{"trigger_keywords": ["潮汐"]}])", {{"trigger_keywords", {"潮汐"}}}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.reply);
    // Starts from the empty analysis and overlays the row's keys, so each row lists only what
    // differs.
    Json expected = SceneDirectorAnalysis().to_json();
    for (const auto& [key, value] : row.expected.items()) expected[key] = value;
    EXPECT_EQ(parse_scene_director_reply(row.reply).to_json(), expected);
  }
}

TEST(SceneDirectorTest, GraphIsReadFromAtgFirstAndDroppedAloneWhenMalformed) {
  // With both keys present, atg wins and the longer name is ignored.
  const auto both = parse_scene_director_reply(
      R"({"atg": {"visit_sequence": ["甲"]}, "action_transition_graph": {"visit_sequence": ["乙"]}})");
  ASSERT_TRUE(both.action_transition_graph);
  EXPECT_EQ(both.action_transition_graph->visit_sequence, std::vector<std::string>{"甲"});

  // An atg that is a list cannot be a graph, so the reader goes on to the second key instead of
  // giving up.
  const auto list_atg = parse_scene_director_reply(
      R"({"atg": ["甲"], "action_transition_graph": {"visit_sequence": ["乙"]}})");
  ASSERT_TRUE(list_atg.action_transition_graph);
  EXPECT_EQ(list_atg.action_transition_graph->visit_sequence, std::vector<std::string>{"乙"});

  // 也许 is no boolean, which costs the reply its graph but not its characters.
  const auto bad_flag = parse_scene_director_reply(
      R"({"characters": ["阿青"], "atg": {"nodes": [{"location_id": "码头", "is_entry_point": "也许"}]}})");
  EXPECT_FALSE(bad_flag.action_transition_graph);
  EXPECT_EQ(bad_flag.characters, std::vector<std::string>{"阿青"});
}

TEST(SceneDirectorTest, GraphConvertsToTheDomainWithTrimmedIds) {
  ActionTransitionGraphPayload payload;
  // The first and third ids are equal once trimmed, so they fall on one node and the later props,
  // 灯, win. The blank id makes no node.
  payload.nodes = {{" 码头 ", {"缆绳"}, true}, {"  ", {}, false}, {"码头", {"灯"}, false}};
  // The second transition is dropped because its target is blank; the first keeps its trimmed
  // action and loses the empty trigger name.
  payload.transitions = {{" 码头", "仓库 ", " 推门 ", {"阿青", ""}}, {"码头", " ", "走", {}}};
  payload.visit_sequence = {" 码头", "", "仓库"};
  const auto graph = payload.to_domain();
  // Asserted before the lookups below, which need the node and the transition to exist.
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes.at("码头").initial_props, std::vector<std::string>{"灯"});
  ASSERT_EQ(graph.transitions.size(), 1u);
  EXPECT_EQ(graph.transitions[0].required_action, "推门");
  EXPECT_EQ(graph.transitions[0].trigger_characters, std::vector<std::string>{"阿青"});
  EXPECT_EQ(graph.visit_sequence, (std::vector<std::string>{"码头", "仓库"}));
}

TEST(SceneDirectorTest, InputCoercionKeepsMapsAndRefusesOtherKinds) {
  // No input and a JSON null both count as no director, not as an error.
  EXPECT_FALSE(coerce_scene_director(std::monostate{}));
  EXPECT_FALSE(coerce_scene_director(Json(nullptr)));
  const Json map = {{"anything", 1}};
  // A map passes through unchanged, even with keys the analysis does not know.
  EXPECT_EQ(*coerce_scene_director(map), map);
  SceneDirectorAnalysis analysis;
  analysis.characters = {"阿青"};
  EXPECT_EQ((*coerce_scene_director(analysis))["characters"], Json::array({"阿青"}));
  EXPECT_THROW(coerce_scene_director(Json("文本")), std::invalid_argument);
}

}  // namespace
