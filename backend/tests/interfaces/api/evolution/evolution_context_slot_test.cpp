// The evolution state reaches the chapter prompt: two chapters go through the
// after-chapter pipeline on a real database file, and the context builder the
// chapter workflow uses renders the latest active snapshot before the chapter
// into its "叙事状态锁" slot, cut to the presenter's 28 lines.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "application/novels/novel_service.h"
#include "application/ports/analysis_services.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"
#include "common/text/unicode.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces::providers {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNovel = "evo-ctx";
constexpr const char* kSlotHeading = "=== 叙事状态锁(EVOLUTION_STATE) ===\n";
constexpr const char* kHeader = "【叙事状态锁】以下为跨章连续性硬约束，优先级高于普通召回。";

// The body of the evolution slot in a built context, or nullopt without one.
std::optional<std::string> evolution_slot_of(const std::string& context) {
  const auto at = context.find(kSlotHeading);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + std::string(kSlotHeading).size();
  const auto end = context.find("\n\n=== ", begin);
  return context.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<std::string> lines_of(const std::string& text) { return text::split(text, "\n"); }

// One book for the suite, in a data folder that outlives each test: the
// process's database handle keeps the path it was first opened at.
class EvolutionContextSlotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    env_ = new ScopedEnv();
    env_->set("VELLUMOR_PROD_DATA_DIR", (dir_->path() / "data").string())
        .set("VELLUMOR_ALLOW_DIRECT_SQLITE_WRITES", "1")
        .set("VECTOR_STORE_ENABLED", std::nullopt);
    paths::reset_data_dir_for_test();
    reset_container();
    application::CreateNovelInput input;
    input.novel_id = kNovel;
    input.title = "剑与门";
    input.author = "作者";
    input.target_chapters = 10;
    manuscript().novels().create_novel(input);
    // Chapter 1 ends in the sect hall with a sword drawn at a door; chapter 2
    // at the door, in silence.
    save_chapter(1, "夜色沉沉。他回到宗门大殿中。他拔剑冲向门口，正要推开那扇门？");
    save_chapter(2, "风停了。她站在门前，沉默");
  }
  static void TearDownTestSuite() {
    reset_container();
    delete env_;
    env_ = nullptr;
    paths::reset_data_dir_for_test();
    delete dir_;
    dir_ = nullptr;
  }

  // Stores the chapter row and runs the after-chapter pipeline on it, as a
  // save does once the answer is sent.
  static void save_chapter(int number, const std::string& content) {
    get_database().execute_and_wait(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count) "
        "VALUES (?, ?, ?, ?, ?, 'completed', ?)",
        nlohmann::json::array({std::string(kNovel) + "-c" + std::to_string(number), kNovel, number,
                               "第" + std::to_string(number) + "章", content, 20}));
    const auto pipeline = get_chapter_aftermath_pipeline();
    ASSERT_NE(pipeline, nullptr);
    const Json flags = pipeline->run_after_chapter_saved(kNovel, number, content, nullptr);
    ASSERT_EQ(flags.value("evolution_snapshot_ok", false), true) << flags.dump();
  }

  static std::string context_for(int chapter) {
    return get_context_builder()->build_context(kNovel, chapter,
                                                "第" + std::to_string(chapter) + "章：众人再聚");
  }

  static inline TempDir* dir_ = nullptr;
  static inline ScopedEnv* env_ = nullptr;
};

// Each chapter's prompt carries the ending state of the chapter before it, and
// the first chapter's none.
TEST_F(EvolutionContextSlotTest, EachChapterReadsTheStateThePreviousChapterLeft) {
  struct Case {
    int chapter;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> kCases = {
      {2,
       {"- 当前时空：chapter:1；主要场景：宗门大殿中。", "- 动作承接：本章开篇必须处理「"},
       {"门前", "沉默"}},
      {3,
       {"- 当前时空：chapter:2；主要场景：门前。", "- 情绪余波：章末残留情绪/张力：沉默"},
       {"动作承接"}},
  };
  EXPECT_EQ(evolution_slot_of(context_for(1)), std::nullopt)
      << "no snapshot before the first chapter";
  for (const Case& row : kCases) {
    const auto slot = evolution_slot_of(context_for(row.chapter));
    ASSERT_TRUE(slot) << "chapter " << row.chapter;
    EXPECT_EQ(lines_of(*slot).front(), kHeader) << "chapter " << row.chapter;
    for (const auto& text : row.holds)
      EXPECT_NE(slot->find(text), std::string::npos) << row.chapter << ": " << text;
    for (const auto& text : row.lacks)
      EXPECT_EQ(slot->find(text), std::string::npos) << row.chapter << ": " << text;
  }
}

// A rich state is cut to the header and 27 more lines, exactly the
// presenter's block of the stored ending state; a replay from chapter 2 makes
// chapter 3 read chapter 1's state again.
TEST_F(EvolutionContextSlotTest, ARichStateIsCutToTwentyEightLinesAndAReplayFallsBack) {
  Json patches = Json::array();
  for (int index = 0; index < 14; ++index) {
    const std::string id = "角色" + std::to_string(index);
    patches.push_back(
        {{"op", "add"},
         {"path", "/characters/" + id},
         {"value", {{"status", "alive"}, {"location", "门前"}, {"inventory", {"剑", "灯"}}}}});
  }
  for (int index = 0; index < 3; ++index) {
    patches.push_back({{"op", "add"},
                       {"path", "/items/玉佩" + std::to_string(index)},
                       {"value", {{"owner_id", "角色0"}, {"location", "门前"}}}});
  }
  get_evolution_override_service()->apply_overrides(kNovel, 2, patches, "main");

  const auto slot = evolution_slot_of(context_for(3));
  ASSERT_TRUE(slot);
  const auto lines = lines_of(*slot);
  ASSERT_EQ(lines.size(), 28u) << *slot;
  EXPECT_EQ(lines.front(), kHeader);
  const auto snapshot = get_evolution_repository()->get_latest_active_before(kNovel, "main", 3);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*slot, get_context_presenter()->present(snapshot->ending_state));
  EXPECT_GT(lines_of(get_context_presenter()->present(snapshot->ending_state, 100)).size(), 28u);

  get_evolution_snapshot_service()->replay_from(kNovel, 2, "main");
  const auto after_replay = evolution_slot_of(context_for(3));
  ASSERT_TRUE(after_replay);
  EXPECT_NE(after_replay->find("主要场景：宗门大殿中"), std::string::npos) << *after_replay;
}

}  // namespace
}  // namespace vellumor::interfaces::providers
