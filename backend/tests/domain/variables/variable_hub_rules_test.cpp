/*
 * Pins down the pure rules for variable keys and values: how a context key widens to broader
 * contexts, how a key finds its alias, scope and stage, and how values are cleaned or picked out
 * by path. Most checks are tables in which a row gives an input and its exact result. Order
 * matters in the expected lists, since the more specific context or the key as asked for comes
 * first.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/variables/variable_keys.h"
#include "domain/variables/variable_value_rules.h"

using namespace vellumor::domain;
using Json = nlohmann::ordered_json;

namespace {

TEST(ContextKeyTest, ExpandsFromMostSpecificToGlobal) {
  struct Case {
    const char* key;
    std::vector<std::string> expected;
  };
  // A context key is cut from the right one segment at a time and ends with "global". Three
  // segments therefore give four entries. Blank input gives just "global", "global" itself is not
  // repeated, and an empty segment between two bars is dropped before the prefixes are built.
  const Case kCases[] = {
      {"", {"global"}},
      {"   ", {"global"}},
      {"global", {"global"}},
      {"novel_id:n1", {"novel_id:n1", "global"}},
      {"novel_id:n1|chapter_number:3|beat_index:2",
       {"novel_id:n1|chapter_number:3|beat_index:2", "novel_id:n1|chapter_number:3", "novel_id:n1",
        "global"}},
      {"novel_id:n1||chapter_number:0", {"novel_id:n1|chapter_number:0", "novel_id:n1", "global"}},
  };
  for (const auto& [key, expected] : kCases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(expand_context_keys(key), expected);
  }
  EXPECT_EQ(scope_level_for_context("global"), "global");
  // The chapter segment does not narrow the level: a context that starts with a novel still
  // reports "novel".
  EXPECT_EQ(scope_level_for_context("novel_id:n1|chapter_number:3"), "novel");
}

TEST(VariableKeyTest, AliasPairsReadBothWays) {
  // Surrounding spaces are trimmed, then the requested key comes first and its alias second. The
  // next check asks from the other side and gets the reverse order.
  EXPECT_EQ(variable_key_candidates(" novel.title "),
            (std::vector<std::string>{"novel.title", "novel.setup.title"}));
  EXPECT_EQ(variable_key_candidates("novel.setup.title"),
            (std::vector<std::string>{"novel.setup.title", "novel.title"}));
  EXPECT_EQ(variable_key_candidates("worldbuilding.content"),
            (std::vector<std::string>{"worldbuilding.content", "novel.worldbuilding"}));
  // A key with no alias yields itself alone.
  EXPECT_EQ(variable_key_candidates("chapter.outline"),
            (std::vector<std::string>{"chapter.outline"}));
}

TEST(VariableKeyTest, HubScopeAndStageFollowTheKeyFamily) {
  struct Case {
    const char* key;
    const char* scope;
    const char* stage;
  };
  // Scope and stage are decided separately. "plot.outline" has novel scope but the planning stage,
  // and "chapter.review.notes" takes its stage from the middle segment. The bare word "novel",
  // with no dot after it, falls to runtime for both.
  const Case kCases[] = {
      {"novel.title", "novel", "runtime"},
      {"novel.setup.premise", "novel", "setup"},
      {"novel.style.guide", "novel", "runtime"},
      {"chapter.outline", "chapter", "runtime"},
      {"beat.current", "beat", "runtime"},
      {"plot.outline", "novel", "planning"},
      {"characters.list", "novel", "characters"},
      {"novel", "runtime", "runtime"},
      {"global.tone", "global", "runtime"},
      {"novel.worldbuilding.society", "novel", "worldbuilding"},
      {"chapter.review.notes", "chapter", "review"},
      {"scene.writing.draft", "scene", "writing"},
  };
  for (const auto& [key, scope, stage] : kCases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(hub_variable_scope(key), scope);
    EXPECT_EQ(hub_variable_stage(key), stage);
  }
}

TEST(VariableValueRulesTest, PremiseLosesGeneratedPrefixesOnly) {
  const Json premise =
      "【系统内部·叙事结构规划】\n规划内容\n\n【类型：仙侠；世界观基调：冷峻】\n\n少年入山。";
  // Both bracketed lead-ins and the planning text between them are removed, leaving the last
  // paragraph.
  EXPECT_EQ(sanitize_variable_value("novel.setup.premise", premise), "少年入山。");
  EXPECT_EQ(sanitize_variable_value("novel.premise", premise), "少年入山。");
  // The same text under a title key passes through unchanged, as does a non-string value under a
  // premise key.
  EXPECT_EQ(sanitize_variable_value("novel.title", premise), premise);
  EXPECT_EQ(sanitize_variable_value("novel.premise", Json::array({1})), Json::array({1}));
}

TEST(VariableValueRulesTest, WorldbuildingAggregateKeepsObjectDimensionsInOrder) {
  const Json source =
      Json::parse(R"({"society": {"a": "1"}, "culture": "text", "core_rules": {}, "extra": {}})");
  // Comparing the dumped text checks order too: core_rules comes out before society although the
  // source lists them the other way round. "culture" is dropped because it is text and "extra"
  // because it is not a known dimension, while the empty core_rules object is kept.
  EXPECT_EQ(compose_worldbuilding_dimensions(source).dump(),
            R"({"core_rules":{},"society":{"a":"1"}})");
  EXPECT_EQ(compose_worldbuilding_dimensions(Json::array()), Json::object());
}

TEST(ExtractPathValueTest, WalksObjectsAndLists) {
  const Json source =
      Json::parse(R"({"characters": [{"name": "A"}, {"name": "B", "tags": ["x", "y"]}],
                                      "worldbuilding": {"core_rules": {"magic": "无"}}})");
  struct Case {
    const char* path;
    std::optional<Json> expected;
  };
  // An index of -1 counts from the end, so it picks B. Out-of-range, non-numeric and malformed
  // brackets give no value instead of throwing, as does an index applied to an object. A wildcard,
  // or a plain name applied to a list, collects from its elements: "characters.tags" skips A,
  // which has no tags, and keeps B's list nested as [["x","y"]].
  const std::vector<Case> kCases = {
      {"", source},
      {"$", source},
      {"worldbuilding.core_rules", Json::parse(R"({"magic": "无"})")},
      {"characters[0].name", Json("A")},
      {"characters[-1].name", Json("B")},
      {"characters[5]", std::nullopt},
      {"characters[x]", std::nullopt},
      {"characters[0", std::nullopt},
      {"characters[0]x", std::nullopt},
      {"characters[].name", Json::array({"A", "B"})},
      {"characters[*].name", Json::array({"A", "B"})},
      {"characters.*.name", Json::array({"A", "B"})},
      {"$.characters[].name", Json::array({"A", "B"})},
      {"$characters[1].tags[1]", Json("y")},
      {"characters.tags", Json::array({Json::array({"x", "y"})})},
      {"missing.name", std::nullopt},
      {"worldbuilding[0]", std::nullopt},
  };
  for (const auto& [path, expected] : kCases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(extract_path_value(source, path), expected);
  }
  // The root may itself be a list, in which case the path starts with a bracket.
  EXPECT_EQ(extract_path_value(Json::parse(R"([{"name": "A"}])"), "[0].name"), Json("A"));
}

}  // namespace
