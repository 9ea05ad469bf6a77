#include "application/taxonomy/opening_profile.h"

#include <gtest/gtest.h>

#include "application/taxonomy/taxonomy_errors.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;

// A document in the file's own form; each profile names itself in
// `opening_mechanism.name`, so a test sees which one was chosen.
ordered_json document(std::string_view yaml) { return yaml::parse_yaml_document(yaml); }

constexpr std::string_view kBundle = R"(
profiles:
  东方玄幻:
    仙侠: {opening_mechanism: {name: 东方玄幻/仙侠}, reader_promise: [升级, 打脸], rhythm_constraints: {first_hook_within_chars: 300}}
  玄幻:
    东方玄幻: {opening_mechanism: {name: 玄幻/东方玄幻}}
    高武世界: {opening_mechanism: {name: 玄幻/高武世界}}
  都市:
    高武世界: {opening_mechanism: {name: 都市/高武世界}}
    都市生活: not a profile
primary_defaults:
  玄幻: {opening_mechanism: {name: 玄幻默认}}
  高武世界: {opening_mechanism: {name: 高武世界默认}}
  都市: {opening_mechanism: {name: 都市默认}}
  仙道: {opening_mechanism: {name: 仙道默认}}
primary_aliases:
  修真: 仙道
  仙道: 玄幻
  现实: "  "
)";

struct Resolved {
  std::string name, major, theme, level;
};

Resolved resolve(std::string_view label, const ordered_json& bundle) {
  auto profile = resolve_opening_profile(label, &bundle);
  EXPECT_TRUE(profile.has_value());
  if (!profile) return {};
  return {profile->opening_profile()["opening_mechanism"].value("name", ""), profile->genre_major(),
          profile->genre_theme(), profile->source_level()};
}

TEST(ResolveOpeningProfileTest, PicksTheProfileInResolutionOrder) {
  const ordered_json bundle = document(kBundle);
  struct Row {
    const char* label;
    Resolved expected;
  };
  const Row kRows[] = {
      {"东方玄幻/仙侠", {"东方玄幻/仙侠", "东方玄幻", "仙侠", "secondary"}},
      {"玄幻 / 东方玄幻", {"玄幻/东方玄幻", "玄幻", "东方玄幻", "secondary"}},
      // A bare second-level name that one first level claims.
      {"仙侠", {"东方玄幻/仙侠", "东方玄幻", "仙侠", "secondary_alias"}},
      {"东方玄幻", {"玄幻/东方玄幻", "玄幻", "东方玄幻", "secondary_alias"}},
      // Claimed by two first levels: falls through to the defaults.
      {"高武世界", {"高武世界默认", "高武世界", "", "primary_default"}},
      // Unknown second level: the default keeps the given name.
      {"玄幻/异世大陆", {"玄幻默认", "玄幻", "异世大陆", "primary_default"}},
      // An entry that is not a map is no profile.
      {"都市/都市生活", {"都市默认", "都市", "都市生活", "primary_default"}},
      // 修真 → 仙道 once; the alias 仙道 → 玄幻 is not followed again.
      {"修真", {"仙道默认", "仙道", "", "primary_default"}},
      {"仙道/东方玄幻", {"玄幻/东方玄幻", "玄幻", "东方玄幻", "secondary"}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    Resolved got = resolve(row.label, bundle);
    EXPECT_EQ(got.name, row.expected.name);
    EXPECT_EQ(got.major, row.expected.major);
    EXPECT_EQ(got.theme, row.expected.theme);
    EXPECT_EQ(got.level, row.expected.level);
  }
}

TEST(ResolveOpeningProfileTest, NoProfileBlocksUnderStrictAndAnswersNothingOtherwise) {
  const ordered_json bundle = document(kBundle);
  struct Row {
    const char* label;
    const char* message;
  };
  const Row kRows[] = {
      {"", "类型开篇画像缺失，已阻塞生成: (空)"},
      {"  ", "类型开篇画像缺失，已阻塞生成: (空)"},
      {"/", "类型开篇画像缺失，已阻塞生成: /"},
      {"言情/古风言情", "类型开篇画像缺失，已阻塞生成: 言情/古风言情"},
      // An alias whose target is blank keeps the name, which has no profile.
      {"现实", "类型开篇画像缺失，已阻塞生成: 现实"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    try {
      resolve_opening_profile(row.label, &bundle);
      ADD_FAILURE() << "no error";
    } catch (const OpeningProfileError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
    EXPECT_FALSE(resolve_opening_profile(row.label, &bundle, /*strict=*/false).has_value());
  }
  // Any document shape reads as empty sections rather than failing.
  const ordered_json not_a_map = ordered_json::array({1, 2});
  EXPECT_FALSE(resolve_opening_profile("玄幻", &not_a_map, /*strict=*/false).has_value());
}

TEST(ResolveOpeningProfileTest, BuildsTheRecordAndItsPromptVariables) {
  const ordered_json bundle = document(kBundle);
  auto profile = resolve_opening_profile("东方玄幻/仙侠", &bundle);
  ASSERT_TRUE(profile);
  EXPECT_EQ(
      profile->opening_profile().dump(),
      R"({"reader_promise":["升级","打脸"],"opening_mechanism":{"name":"东方玄幻/仙侠"},"metric_snapshot":{},)"
      R"("genre_major":"东方玄幻","genre_theme":"仙侠","source_level":"secondary"})");
  EXPECT_EQ(
      profile->reader_contract().dump(),
      R"({"first_screen_hook":"第一屏必须让读者看到主角处境、异常点或待解决问题。",)"
      R"("chapter_1_payoff":"第一章必须兑现一个与分类承诺一致的收益、反转或追问。",)"
      R"("chapter_3_lock":"前三章需要锁定主线问题、能力机制或关系张力。",)"
      R"("chapter_10_loop":"十章内形成可重复的期待循环。","reader_promise":["升级","打脸"]})");
  EXPECT_EQ(profile->rhythm_constraints().dump(), R"({"first_hook_within_chars":300})");

  ordered_json variables = profile->as_variables();
  EXPECT_EQ(variables.size(), 3u);
  EXPECT_EQ(variables["genre_opening_profile"], profile->opening_profile());
  EXPECT_EQ(variables["genre_reader_contract"], profile->reader_contract());
  EXPECT_EQ(variables["genre_rhythm_constraints"], profile->rhythm_constraints());
}

TEST(ResolveOpeningProfileTest, ReadsDamagedProfileSectionsAsEmpty) {
  // A lone promise text stays one promise instead of being taken apart.
  const ordered_json bundle = document(R"(
primary_defaults:
  悬疑: {reader_promise: 真相大白, opening_mechanism: [a], metric_snapshot: 3, rhythm_constraints: null}
  灵异: {reader_promise: 7}
)");
  auto suspense = resolve_opening_profile("悬疑", &bundle);
  ASSERT_TRUE(suspense);
  EXPECT_EQ(suspense->reader_contract()["reader_promise"].dump(), R"(["真相大白"])");
  EXPECT_EQ(suspense->opening_profile()["opening_mechanism"].dump(), "{}");
  EXPECT_EQ(suspense->opening_profile()["metric_snapshot"].dump(), "{}");
  EXPECT_EQ(suspense->rhythm_constraints().dump(), "{}");
  auto ghost = resolve_opening_profile("灵异", &bundle);
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->opening_profile()["reader_promise"].dump(), "[]");
}

}  // namespace
}  // namespace vellumor::application
