// Scene rhythm and macro pacing.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "engine/runtime/guardrails/rhythm_guardrail.h"

namespace vellumor::engine::guardrails {
namespace {

// Adds 80 filler characters so that a short sample is long enough to be judged; the unpadded
// "short text" row below shows that without them 终于 goes unpunished.
std::string padded(std::string text) { return text + std::string(80, 'x'); }

TEST(RhythmGuardrail, ScoresEachSceneKind) {
  // The same 800-character block as in the surface audit tests, where three of them cost 0.38.
  const std::string block(800, 'x');
  struct Case {
    const char* name;
    std::string text;
    const char* scene_type;
    double score;
    std::vector<std::string> types;
  };
  // In the keyword row 秘密 stands at offset 10 and 真相 at offset 100 of 102 characters. The score of
  // 1.0 shows that the late 真相 sets the position, although 秘密 comes earlier in the text. The fight
  // sentence has 52 characters and is a finding under "auto", but not when the caller names the
  // scene a reveal. The pacing row works out as 1 - 0.15 × 0.38 × 3.15 = 0.82045.
  const std::vector<Case> cases = {
      {"plain text", "他们慢慢走回家。", "auto", 1.0, {}},
      {"reveal too early", "真相就是这样。", "auto", 0.895, {"reveal_rush"}},
      {"first keyword in list order decides",
       std::string(10, 'x') + "秘密" + std::string(88, 'x') + "真相",
       "reveal",
       1.0,
       {}},
      {"daily life in a major event", "决战前夕他们在喝茶。", "auto", 0.925, {"event_detour"}},
      {"long fight sentence", "出剑" + std::string(50, 'x'), "auto", 0.91, {"action_bloat"}},
      {"caller's type wins", "出剑" + std::string(50, 'x'), "reveal", 1.0, {}},
      {"general pacing floor",
       block + "\n\n" + block + "\n\n" + block,
       "auto",
       1 - 0.15 * 0.38 * 3.15,
       {"general_pacing"}},
      {"single line breaks", block + "\n" + block + "\n" + block, "auto", 1.0, {}},
  };
  RhythmGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text, c.scene_type);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.violation_type);
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(MacroPacingGuardrail, ScoresEarlyAndLateChapters) {
  const std::string three_resolutions = padded("他终于站了起来。她终于笑了。众人终于散去。");
  const std::string backstory = padded("三年前他终于平反。三年前她终于笑了。三年前众人终于散去。");
  const std::string everything =
      padded("终于平反。终于昭雪。当场认罪。真凶身份幕后。敌人逃走。对手跪下。");
  std::string congestion;
  // Six sentences, each with a 终于 and an unmasking, pile up enough payoffs for the late-chapter
  // finding.
  for (int index = 0; index < 6; ++index) congestion += "终于查明幕后真凶。";
  congestion = padded(congestion);
  struct Case {
    const char* name;
    std::string text;
    nlohmann::json scene;
    double score;
    std::vector<std::string> types;
  };
  // The same three resolutions cost 0.22 in chapter 5 and nothing in chapter 13, so the chapter
  // number decides. Opening each sentence with 三年前 marks it as past and takes it out of the count.
  // The row with three findings stops at a total loss of 0.36, which gives 0.64; its chapter
  // arrives as the string "2" under another key.
  const std::vector<Case> cases = {
      {"chapter 5", three_resolutions, {{"chapter_number", 5}}, 0.78, {"early_full_resolution"}},
      {"chapter 13", three_resolutions, {{"chapter_number", 13}}, 1.0, {}},
      {"backstory does not count", backstory, {{"chapter_number", 5}}, 1.0, {}},
      {"capped at 0.36",
       everything,
       {{"chapter", "2"}},
       0.64,
       {"early_full_resolution", "reveal_overload", "antagonist_exits_too_cleanly"}},
      {"late congestion", congestion, {{"chapter_number", 40}}, 0.88, {"macro_payoff_congestion"}},
      {"short text", "终于终于终于", {{"chapter_number", 1}}, 1.0, {}},
  };
  MacroPacingGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text, "", c.scene);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.violation_type);
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(MacroPacingGuardrail, ReadsTheChapterNumber) {
  struct Case {
    const char* goal;
    nlohmann::json scene;
    std::optional<long long> number;
  };
  // A number in the goal wins over the scene, so 第9章 beats a scene that says 7. Chinese numerals
  // such as 十二 are not read. In the scene, "第7章" is not a plain number, so the search goes on to
  // "number" and finds 3; " 7 " is trimmed, and 4.9 is cut to 4. Too many digits give the largest
  // long long instead of an overflow.
  const std::vector<Case> cases = {
      {"第 12 章 风起", nullptr, 12},
      {"第十二章", nullptr, std::nullopt},
      {"第１２章", nullptr, 12},  // full-width digits
      {"", {{"chapter", " 7 "}}, 7},
      {"第9章", {{"chapter_number", "第7章"}}, 9},
      {"", {{"chapter_number", "第7章"}, {"number", 3}}, 3},
      {"", {{"chapter_number", 4.9}}, 4},
      {"第99999999999999999999999999章", nullptr, std::numeric_limits<long long>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MacroPacingGuardrail::chapter_number(c.goal, c.scene), c.number) << c.goal;
}

}  // namespace
}  // namespace vellumor::engine::guardrails
