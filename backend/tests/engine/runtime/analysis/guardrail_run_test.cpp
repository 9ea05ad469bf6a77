// The guardrail run over a novel's cast: masks, names, scene context, modes.

#include "engine/runtime/analysis/guardrail_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/analysis/violation_severity.h"
#include "application/cast/cast_service.h"
#include "domain/bible/bible_entries.h"
#include "domain/knowledge/story_knowledge.h"
#include "engine/core/character/character_mask.h"
#include "engine/runtime/guardrails/quality_guardrail.h"

namespace vellumor::engine::analysis {
namespace {

using domain::knowledge::KnowledgeTriple;

// A cast of the given names (each a character fact), or a failing cast.
std::shared_ptr<application::CastService> cast_of(std::vector<std::string> names,
                                                  bool failing = false) {
  // The names are captured by value because the loader outlives this function. A failing cast
  // still yields a valid service, since the exception comes only when the facts are read.
  return std::make_shared<application::CastService>([names, failing](const std::string&) {
    if (failing) throw std::runtime_error("cast store down");
    std::vector<KnowledgeTriple> facts;
    for (const auto& name : names) {
      KnowledgeTriple fact;
      fact.id = "f-" + name;
      fact.subject = name;
      fact.predicate = "出场";
      fact.entity_type = "character";
      facts.push_back(fact);
    }
    return facts;
  });
}

// Passes no profile loader, so the masks in these tests can come from the cast names alone.
GuardrailRun run_over(std::shared_ptr<application::CastService> cast) {
  return GuardrailRun(std::move(cast),
                      [] { return std::make_shared<guardrails::QualityGuardrail>(); });
}

// Keeps report order and duplicates, so two findings on one name give that name twice. The field
// has to hold a string, as get<std::string>() throws on any other type.
std::vector<std::string> dimension(const nlohmann::ordered_json& result, const char* key,
                                   const char* field) {
  std::vector<std::string> values;
  for (const auto& violation : result["violations"]) {
    if (violation["dimension"] == key) values.push_back(violation[field].get<std::string>());
  }
  return values;
}

double score_of(const nlohmann::ordered_json& result, const char* key) {
  for (const auto& row : result["dimensions"]) {
    if (row["key"] == key) return row["score"].get<double>();
  }
  // No expected score is negative, so a missing row makes the comparison fail instead of passing
  // unnoticed.
  return -1;
}

TEST(GuardrailRun, EmptyTextAnswersSixRowsAndPasses) {
  auto result = run_over(cast_of({})).run_guardrail_advise_sync("n1", "", "");
  // Scores are compared exactly, without a tolerance, so a change in weights or rounding shows up
  // here.
  EXPECT_EQ(result["overall_score"], 0.883);
  EXPECT_EQ(result["passed"], true);
  ASSERT_EQ(result["dimensions"].size(), 6u);
  // Equality of ordered_json objects depends on key order as well, so this also fixes the order of
  // the four fields within a row.
  EXPECT_EQ(result["dimensions"][1], nlohmann::ordered_json({{"name", "角色一致性"},
                                                             {"key", "character_consistency"},
                                                             {"score", 0.73},
                                                             {"weight", 0.25}}));
  EXPECT_EQ(score_of(result, "plot_density"), 0.875);
  EXPECT_EQ(score_of(result, "naming"), 0.82);
  EXPECT_EQ(score_of(result, "viewpoint"), 0.77);
  EXPECT_TRUE(result["violations"].empty());

  auto named = run_over(cast_of({}))
                   .run_guardrail_advise_sync("n1", "", "", std::vector<std::string>{"李逸"});
  // A name handed in directly is checked even though the text is empty: the score moves from 0.82
  // to 0.95 and the one name yields two findings.
  EXPECT_EQ(score_of(named, "naming"), 0.95);
  EXPECT_EQ(dimension(named, "naming", "severity"), (std::vector<std::string>{"info", "info"}));
  EXPECT_EQ(dimension(named, "naming", "character"), (std::vector<std::string>{"李逸", "李逸"}));
}

TEST(GuardrailRun, CastNamesFeedMasksNamesAndScene) {
  // 林舟 opens the text; 林舟舟 contains it and is listed first by length.
  const std::string text = "林舟回头，林舟舟站在门口。沈青，一二三心想。";
  auto result = run_over(cast_of({"林舟", "沈青", "林舟舟", "无名"}))
                    .run_guardrail_advise_sync("n1", text, "");
  // Names-only masks: the thin profile finding instead of the 0.73 default.
  EXPECT_EQ(score_of(result, "character_consistency"), 0.876);
  // Names found in the text: 林舟舟, 林舟, 沈青 (three naming checks ran).
  auto named = dimension(result, "naming", "character");
  // Looks for single names instead of comparing the whole list, so the number of findings per name
  // is left open here.
  EXPECT_NE(std::find(named.begin(), named.end(), "沈青"), named.end());
  EXPECT_NE(std::find(named.begin(), named.end(), "林舟"), named.end());
  // Scene context with 林舟 as viewpoint: 沈青's thoughts leak.
  EXPECT_EQ(dimension(result, "viewpoint", "type"), (std::vector<std::string>{"视角泄露"}));

  // One cast name only: names but no scene.
  auto single =
      run_over(cast_of({"林舟", "沈青"})).run_guardrail_advise_sync("n1", "林舟走了。", "");
  // 沈青 is in the cast but not in this text, so one name is found. The viewpoint score then equals
  // the 0.77 of an empty text.
  EXPECT_EQ(score_of(single, "viewpoint"), 0.77);
  EXPECT_EQ(dimension(single, "naming", "character"), (std::vector<std::string>{"林舟", "林舟"}));
}

TEST(GuardrailRun, CastNamesAreOrderedByCharactersNotBytes) {
  // Names found in the text were ordered by their UTF-8 byte length, so a
  // three-character Chinese name went before a five-character mixed one.
  const std::string text = "王伟国与林Anna同行。";
  // 王伟国 has 3 characters in 9 bytes and 林Anna has 5 characters in 7 bytes. Longest first by
  // characters puts 林Anna ahead, while sorting by bytes would reverse the two.
  auto result = run_over(cast_of({"王伟国", "林Anna"})).run_guardrail_advise_sync("n1", text, "");
  EXPECT_EQ(dimension(result, "naming", "character"),
            (std::vector<std::string>{"林Anna", "王伟国", "王伟国"}));
}

TEST(GuardrailRun, UnreadableCastRunsWithoutMasksOrNames) {
  // The text does contain 林舟, yet both scores equal those of an empty cast. The store's exception
  // must not reach the caller.
  auto result = run_over(cast_of({"林舟"}, true)).run_guardrail_advise_sync("n1", "林舟走了。", "");
  EXPECT_EQ(score_of(result, "character_consistency"), 0.73);
  EXPECT_EQ(score_of(result, "naming"), 0.82);
}

// A bible character as the wizard writes one: the profile fields the
// character check reads, each alone enough to count as a real profile.
domain::bible::Character profiled_character(const std::string& field) {
  // A field name that matches no branch, such as "none", leaves the profile empty, and that is the
  // thin case.
  domain::bible::CharacterProfile profile;
  if (field == "core_belief") profile.core_belief = "凡事靠自己";
  if (field == "moral_taboos") profile.moral_taboos = {"不杀降卒"};
  if (field == "voice_style") profile.voice_profile = {{"voice_style", "惜字如金"}};
  // The voice text may sit under either of two keys, voice_style or style, and each has to count
  // as a profile.
  if (field == "style") profile.voice_profile = {{"style", "话多"}};
  if (field == "active_wounds")
    profile.active_wounds = {{{"description", "灭门"}, {"trigger", "火光"}, {"effect", "僵住"}}};
  return domain::bible::Character(domain::CharacterId("c1"), "林舟", "主角", {},
                                  std::move(profile));
}

TEST(GuardrailRun, BibleProfilesAreNotCalledPlaceholders) {
  struct Case {
    const char* field;
    bool thin;
  };
  const Case kCases[] = {{"core_belief", false}, {"moral_taboos", false},  {"voice_style", false},
                         {"style", false},       {"active_wounds", false}, {"none", true}};
  for (const auto& item : kCases) {
    const domain::bible::Character character = profiled_character(item.field);
    // The loader captures the character by reference, which holds because the run ends within the
    // same loop pass. It returns a mask for 林舟 alone, although 沈青 is also in the cast and in the
    // text.
    GuardrailRun run(
        cast_of({"林舟", "沈青"}), [] { return std::make_shared<guardrails::QualityGuardrail>(); },
        [&](const std::string&) {
          return std::vector<CharacterMask>{mask_of_bible_character(character)};
        });
    auto result = run.run_guardrail_advise_sync("n1", "林舟与沈青并肩走过长街。", "");
    // The placeholder verdict is the one finding about the whole cast.
    const auto types = dimension(result, "character_consistency", "type");
    EXPECT_EQ(std::count(types.begin(), types.end(), "人设信息不足（专业向）"), item.thin ? 1 : 0)
        << item.field;
    // With any one profile field filled the score is a full 1.0. An empty profile gives 0.876, the
    // same as masks made from names only.
    EXPECT_EQ(score_of(result, "character_consistency"), item.thin ? 0.876 : 1.0) << item.field;
  }

  const CharacterMask mask = mask_of_bible_character(profiled_character("voice_style"));
  EXPECT_EQ(mask.name, "林舟");
  EXPECT_EQ(mask.character_id, "c1");
  EXPECT_EQ(mask.voice_style, "惜字如金");
  // The wound's three values must land in the mask as description, trigger and effect, in that
  // order.
  EXPECT_EQ(mask_of_bible_character(profiled_character("active_wounds")).active_wounds,
            (std::vector<MaskWound>{{"灭门", "火光", "僵住"}}));
}

TEST(GuardrailRun, UnreadableProfilesFallBackToTheCastNames) {
  GuardrailRun run(
      cast_of({"林舟"}), [] { return std::make_shared<guardrails::QualityGuardrail>(); },
      [](const std::string&) -> std::vector<CharacterMask> {
        throw std::runtime_error("bible store down");
      });
  auto result = run.run_guardrail_advise_sync("n1", "林舟走了。", "");
  // 0.876 is the score of names-only masks. Had the failing loader left no masks at all, it would
  // be the default 0.73.
  EXPECT_EQ(score_of(result, "character_consistency"), 0.876);
}

TEST(GuardrailRun, EnforceBelowThePassMarkAnswersNoDimensions) {
  std::string text;
  // Ten identical paragraphs, separated by blank lines, bring the overall score down to 0.562,
  // which does not pass.
  for (int index = 0; index < 10; ++index)
    text += (index ? "\n\n" : "") + std::string("首先天色渐暗，其次雾气弥漫，最后一片寂静。");
  auto runner = run_over(cast_of({}));
  auto advised =
      runner.run_guardrail_sync({"n1", text, "", std::nullopt, "ancient", "auto", "advise"});
  EXPECT_EQ(advised["passed"], false);
  EXPECT_EQ(advised["dimensions"].size(), 6u);
  auto enforced =
      runner.run_guardrail_sync({"n1", text, "", std::nullopt, "ancient", "auto", "enforce"});
  EXPECT_EQ(enforced["passed"], false);
  // Enforce empties the dimension rows of a failed result but still returns the overall score and
  // the violations. Advise keeps all six rows for the same text.
  EXPECT_TRUE(enforced["dimensions"].empty());
  EXPECT_EQ(enforced["overall_score"], 0.562);
  // 0.7 lies between the 0.45 and 0.75 marks checked in the severity test below, so the label is
  // warning and not error.
  EXPECT_EQ(enforced["violations"][0]["severity"], "warning");  // 0.7
  // Any mode but "enforce" advises.
  EXPECT_EQ(runner
                .run_guardrail_sync(
                    {"n1", text, "", std::nullopt, "ancient", "auto", "ENFORCE"})["dimensions"]
                .size(),
            6u);
}

TEST(GuardrailRun, MissingGuardrailFails) {
  // The runner is built outside EXPECT_THROW, so a factory that yields null is reported when a
  // check runs, not at construction.
  GuardrailRun runner(cast_of({}), [] { return std::shared_ptr<guardrails::QualityGuardrail>(); });
  EXPECT_THROW(runner.run_guardrail_advise_sync("n1", "", ""), std::runtime_error);
}

TEST(ViolationSeverity, LabelsNumbersAndTrimsText) {
  struct Case {
    nlohmann::json value;
    const char* label;
  };
  // Both marks are inclusive: 0.75 is already an error while 0.7499 is a warning, and 0.45 is
  // still a warning. Whole numbers count as scores too, text loses its surrounding spaces, and an
  // empty text or null becomes info.
  const std::vector<Case> cases = {
      {0.75, "error"},          {0.7499, "warning"}, {0.45, "warning"}, {0.2, "info"},
      {" warning ", "warning"}, {"", "info"},        {nullptr, "info"}, {1, "error"}};
  for (const auto& c : cases)
    EXPECT_EQ(application::normalize_violation_severity_for_api(c.value), c.label) << c.value;
}

}  // namespace
}  // namespace vellumor::engine::analysis
