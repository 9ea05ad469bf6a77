// Fusion profiles: the data file's form, lazy loading that never caches a
// failure, the renderings, and the fusion axis the setup context copies.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/fusion_profile.h"
#include "application/planning/setup/setup_context_builder.h"
#include "application/taxonomy/taxonomy_errors.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "support/temp_dir.h"

namespace vellumor::application::chapter_craft {
namespace {

// The fixture holds the odd forms a profile file may take, and the tests read it through a store
// that loads on first need. They check how values are cleaned, how a profile is rendered as a
// contract block and when a load is repeated. The shipped data file is then checked for
// completeness, and one of its profiles is passed through the setup context builder to show which
// axis fields arrive there.
constexpr char kFixture[] = R"(profiles:
  " spaced ":
    label: "空格键"
    axis_lock:
      core_promise: "承诺"
      central_conflict: "冲突"
  7:
    label: null
    taboos: "一条文本而非列表"
    axis_lock: {}
  listed:
    label: "列表主轴"
    axis_lock: ["a"]
  twice:
    label: "第一次"
    axis_lock:
      core_promise: "一"
  no_axis:
    label: "无主轴"
  "":
    label: "空键"
    axis_lock:
      core_promise: "x"
  not_a_map: "文本"
  twice:
    label: "第二次"
    primary_theme_key: "dushi"
    secondary_theme_keys: ["xianxia", "", 0]
    market_track_label: false
    context_rules: "  规则一  "
    taboos: ["禁忌甲", "  ", "禁忌乙"]
    axis_lock:
      core_promise: "二"
      central_conflict: 0
      true_mystery: "真相"
      forbidden_mainline_competitors: ["支线"]
    character_locks:
      - name: "甲"
        faction: "宗门"
        narrative_function: "引路"
        relation_to_axis: "承载"
        forbidden_behavior: "背叛"
      - "不是映射"
)";

TEST(FusionProfileTest, ReadsTheDocumentAsThePartsSay) {
  TempDir dir;
  const FusionProfileStore store(dir.write("fusion.yaml", kFixture));
  // Both the key in the file and the key asked for are stripped, so different amounts of
  // surrounding space still meet at "spaced".
  EXPECT_EQ(store.get(std::string_view("  spaced  "))->label, "空格键");
  // The YAML key 7 is a number and is found by its text form. The null label becomes empty text,
  // and the taboos given as a single text become an empty list instead of a list of one.
  const auto numeric = store.get(std::string_view("7"));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->label, "");
  EXPECT_TRUE(numeric->taboos.empty());
  EXPECT_EQ(numeric->axis_lock.core_promise, "");
  // An axis_lock of the wrong type drops the whole profile, while a profile without an axis_lock
  // is kept.
  EXPECT_FALSE(store.get(std::string_view("listed")).has_value());
  EXPECT_TRUE(store.get(std::string_view("no_axis")).has_value());
  EXPECT_FALSE(store.get(std::string_view("not_a_map")).has_value());

  const auto twice = store.get(std::string_view("twice"));
  ASSERT_TRUE(twice.has_value());
  // The key occurs twice in the file and the later entry wins as a whole; nothing of the first one
  // is merged in.
  EXPECT_EQ(twice->label, "第二次");
  // Inside a list the number 0 is kept as the text "0" and only the empty entry goes. As a single
  // value, false or 0 becomes empty text, which the next two checks show.
  EXPECT_EQ(twice->secondary_theme_keys, (std::vector<std::string>{"xianxia", "0"}));
  EXPECT_EQ(twice->market_track_label, "");
  EXPECT_EQ(twice->axis_lock.central_conflict, "");
  // The second lock in the file is a plain text, not a map, and is skipped without losing the
  // profile.
  ASSERT_EQ(twice->character_locks.size(), 1u);

  std::vector<std::string> keys;
  for (const auto& profile : store.list()) keys.push_back(profile.key);
  // A repeated key keeps the place of its first occurrence, so twice comes before no_axis although
  // its values are from the end of the file. The entry with the empty key is not listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"spaced", "7", "twice", "no_axis"}));
}

TEST(FusionProfileTest, RendersTheContractBlock) {
  TempDir dir;
  const FusionProfileStore store(dir.write("fusion.yaml", kFixture));
  const auto twice = store.get(std::string_view("twice"));
  // The market and theme lines are printed even when empty, as is 中心冲突. The rule text is trimmed
  // and the blank taboo leaves no bullet.
  EXPECT_EQ(twice->to_context_text(),
            "【融合题材合同：第二次】\n市场定位：\n主题材：dushi\n副题材：xianxia、0\n规则一\n"
            "【叙事主轴锁】\n核心承诺：二\n中心冲突：\n真实谜团：真相\n不得抬成第一主线：支线\n"
            "【角色功能锁】\n甲：阵营=宗门；功能=引路；主轴关系=承载；禁止=背叛\n"
            "【融合题材禁忌】\n- 禁忌甲\n- 禁忌乙");
  const auto spaced = store.get(std::string_view("spaced"));
  // The lines for the mystery and the barred competitors appear only if they are set, unlike the
  // promise and the conflict.
  EXPECT_EQ(spaced->axis_lock.to_prompt_text(), "【叙事主轴锁】\n核心承诺：承诺\n中心冲突：冲突");
  // Character locks and taboos are empty here, so their headings are left out along with their
  // content.
  EXPECT_EQ(spaced->to_context_text(),
            "【融合题材合同：空格键】\n市场定位：\n主题材：\n副题材：\n【叙事主轴锁】\n核心承诺：承"
            "诺\n中心冲突：冲突");
}

TEST(FusionProfileTest, AnEmptyKeyNeverReadsAndAFailedLoadIsNotCached) {
  TempDir dir;
  const auto path = dir / "missing.yaml";
  const FusionProfileStore store(path);
  // The file does not exist yet, so a read would throw. Returning no value shows that a missing or
  // blank key is answered before any loading.
  EXPECT_FALSE(store.get(std::nullopt).has_value());
  EXPECT_FALSE(store.get(std::string_view("  ")).has_value());
  EXPECT_THROW(store.get(std::string_view("twice")), application::TaxonomyFileNotFoundError);
  // The unclosed bracket makes the file unparsable. The same store is used throughout, so the
  // later success proves that neither failure was remembered.
  dir.write("missing.yaml", "profiles: [broken");
  EXPECT_THROW(store.get(std::string_view("twice")), std::runtime_error);
  dir.write("missing.yaml", kFixture);
  EXPECT_EQ(store.get(std::string_view("twice"))->label, "第二次");
  // Loaded once: later edits of the file are not seen.
  dir.write("missing.yaml", "profiles: {}");
  EXPECT_TRUE(store.get(std::string_view("twice")).has_value());
}

TEST(FusionProfileTest, TheShippedFileLoadsWithAxisLocksForEveryProfile) {
  // VELLUMOR_SOURCE_DIR has to be defined by the build, so that the test finds the data file from
  // any working directory.
  const FusionProfileStore store(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" /
                                 "taxonomy" / "fusion_profiles_cn_v1.yaml");
  const auto profiles = store.list();
  // A lower bound lets new profiles be added without touching the test, while an empty list cannot
  // slip through the loop unchecked.
  ASSERT_GE(profiles.size(), 3u);
  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.key);
    EXPECT_FALSE(profile.label.empty());
    EXPECT_FALSE(profile.axis_lock.core_promise.empty());
    EXPECT_FALSE(profile.axis_lock.central_conflict.empty());
    EXPECT_FALSE(profile.taboos.empty());
    EXPECT_FALSE(profile.character_locks.empty());
  }
  EXPECT_EQ(store.get(std::string_view("dushi_xiuxian"))->secondary_theme_keys,
            (std::vector<std::string>{"xianxia"}));
}

// Derives from the database fixture because the setup context builder needs db_.
class FusionAxisSetupTest : public DatabaseTest {};

TEST_F(FusionAxisSetupTest, TheSetupContextCopiesTheProfilesAxis) {
  // The novel record carries no fusion profile key yet, so the lookup is
  // handed the key itself.
  const FusionProfileStore store(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" /
                                 "taxonomy" / "fusion_profiles_cn_v1.yaml");
  // The lookup lambda captures the store by reference, so the store must outlive the builder;
  // declaring it first ensures that.
  const planning::setup::SetupContextBuilder builder(
      [](const std::string&) { return std::nullopt; }, db_.get(),
      [&](const std::string&) -> std::optional<nlohmann::ordered_json> {
        return store.get(std::string_view("xuanyi_yanqing"))->to_setup_view();
      });
  // The axis is copied out by value, because the context it is taken from is a temporary that ends
  // with this statement.
  const auto axis = builder.build_context("n1")["fusion_axis"];
  EXPECT_EQ(axis["label"], "悬疑言情");
  EXPECT_EQ(axis["core_promise"], "两个各怀秘密的人在追查真相的过程中学会彼此信任");
  EXPECT_EQ(axis["true_mystery"], "旧案中两人家庭之间被掩盖的关联");
  EXPECT_EQ(axis["forbidden_mainline_competitors"],
            nlohmann::ordered_json::array({"三角恋争夺线"}));
  EXPECT_EQ(axis["taboos"].size(), 3u);

  // Without the profile lookup argument the context still has a fusion_axis entry, but an empty
  // one.
  const planning::setup::SetupContextBuilder without(
      [](const std::string&) { return std::nullopt; }, db_.get());
  EXPECT_TRUE(without.build_context("n1")["fusion_axis"].empty());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
