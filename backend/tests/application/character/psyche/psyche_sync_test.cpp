// Extract and auto-fill over the bible service: what is written, what is
// reported, and that one failing character does not stop the others.

#include <gtest/gtest.h>

#include <map>

#include "application/bible/bible_service.h"
#include "application/character/psyche/psyche_sync.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"

namespace vellumor::application::psyche {
namespace {

using nlohmann::ordered_json;

// Bibles in memory; a save whose bible has a character named `refuse_name`
// with a filled belief fails, as a full disk would.
class MemoryBibles : public domain::bible::BibleRepository {
 public:
  // The refusal is checked before anything changes, so a failed save leaves both the stored bible
  // and the counter as they were.
  void save(const domain::bible::Bible& bible) override {
    for (const auto& character : bible.characters()) {
      if (character.name == refuse_name && !character.profile.core_belief.empty()) {
        throw std::runtime_error("database or disk is full");
      }
    }
    ++saves;
    bibles_.insert_or_assign(bible.novel_id().value(), bible);
  }
  std::optional<domain::bible::Bible> get_by_id(std::string_view) override { return std::nullopt; }
  // Returns a copy, so changes made to a loaded bible reach the store by way of save.
  std::optional<domain::bible::Bible> get_by_novel_id(const domain::NovelId& novel_id) override {
    const auto found = bibles_.find(novel_id.value());
    if (found == bibles_.end()) return std::nullopt;
    return found->second;
  }
  void delete_(std::string_view) override {}
  bool exists(std::string_view) override { return false; }

  // Empty during SetUp, so the first save passes; a test sets it afterwards to make later writes
  // fail.
  std::string refuse_name;
  // Counts the saves that succeeded; a refused one throws before the increment.
  int saves = 0;

 private:
  std::map<std::string, domain::bible::Bible> bibles_;
};

class PsycheSyncTest : public ::testing::Test {
 protected:
  // Three characters cover the cases: 甲 yields a belief and taboos, 丙 a belief alone, and 丁
  // already has its anchors filled.
  void SetUp() override {
    domain::bible::Bible bible("b1", domain::NovelId("n1"));
    bible.add_character(domain::bible::Character(domain::CharacterId("c1"), "甲",
                                                 "他坚信正义终将胜利，绝不背叛朋友。"));
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c2"), "丙", "他深信天道酬勤。"));
    // verbal_tic stays unset, yet idle_behavior fills the habit part, so gaps mode takes 丁 as
    // complete.
    domain::bible::CharacterProfile full;
    full.core_belief = "守诺";
    full.core_motivation = "复仇";
    full.inner_lack = "信任";
    full.moral_taboos = {"说谎"};
    full.voice_profile = {{"style", "冷峻"}};
    full.idle_behavior = "摸剑";
    full.active_wounds = {{{"trigger", "火"}, {"effect", ""}}};
    // The description holds a belief other than the stored 守诺, so an overwrite would show.
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c3"), "丁", "他坚信人定胜天。", {}, full));
    bibles_.save(bible);
    // The set-up save is taken out of the count, so tests see their own writes alone.
    bibles_.saves = 0;
  }
  // Reads back through the service rather than from a call's answer, so the checks see what was
  // really stored. An unknown name gives JSON null.
  ordered_json character(const std::string& name) {
    const auto bible = service_.get_bible_by_novel("n1");
    for (const auto& item : bible->at("characters")) {
      if (item["name"] == name) return item;
    }
    return nullptr;
  }

  // Must stay declared before service_, which is built from it: members are constructed in the
  // order of declaration.
  MemoryBibles bibles_;
  BibleService service_{BibleService::Collaborators{bibles_}};
};

TEST_F(PsycheSyncTest, ExtractFillsEmptyAnchorsOnceAndNeverOverwrites) {
  auto first = extract_character_psyche(service_, "n1", "甲");
  EXPECT_EQ(first.applied_keys, (std::vector<std::string>{"core_belief", "moral_taboos"}));
  EXPECT_EQ(character("甲")["core_belief"], "坚信正义终将胜利");
  EXPECT_EQ(character("甲")["moral_taboos"], ordered_json({"绝不背叛朋友", "绝不背叛朋友"}));
  // Both anchors go out in a single save.
  EXPECT_EQ(bibles_.saves, 1);

  // The first call filled what the description offers, so the second seed is empty. That is a
  // warning, not a refusal, and nothing is written.
  auto again = extract_character_psyche(service_, "n1", "甲");
  EXPECT_TRUE(again.applied_keys.empty());
  EXPECT_EQ(again.warnings, std::vector<std::string>{kEmptySeedWarning});
  EXPECT_EQ(bibles_.saves, 1);

  // 丁's stored belief stays though the description holds another.
  extract_character_psyche(service_, "n1", "丁");
  EXPECT_EQ(character("丁")["core_belief"], "守诺");

  // A missing character and a missing bible are told apart, so the caller can report which one it
  // was.
  EXPECT_EQ(extract_character_psyche(service_, "n1", "无名").refusal,
            ExtractRefusal::kCharacterNotFound);
  EXPECT_EQ(extract_character_psyche(service_, "n2", "甲").refusal, ExtractRefusal::kBibleNotFound);
}

TEST_F(PsycheSyncTest, AutoFillReportsStagesAndGoesOnAfterAFailedWrite) {
  // 甲's save is refused once its belief is filled in. 丙's later save passes only if the bible it
  // writes still has 甲's belief empty, so the failed change must not be carried over to the next
  // character.
  bibles_.refuse_name = "甲";
  const auto answer = auto_fill_character_psyches(service_, true, "n1", AutoFillRequest{});
  ASSERT_EQ(answer["design_phases"].size(), 5u);
  std::vector<std::string> ids;
  for (const auto& stage : answer["stages"]) ids.push_back(stage["id"]);
  // One p4 stage per character, in bible order, sits between the three opening stages and p5.
  // Indexes 3, 4 and 5 below are therefore 甲, 丙 and 丁.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "p3", "p4_extract_甲", "p4_extract_丙",
                                           "p4_extract_丁", "p5"}));
  EXPECT_EQ(answer["stages"][1]["detail"], "共 3 位角色");
  EXPECT_EQ(answer["stages"][2]["label"], "阶段3·定界（mode=all）");
  EXPECT_EQ(answer["stages"][2]["detail"], "将抽取 3 人，跳过 0 人");
  EXPECT_EQ(answer["stages"][3]["status"], "error");
  // The exception's own text becomes the stage detail.
  EXPECT_EQ(answer["stages"][3]["detail"], "database or disk is full");
  EXPECT_EQ(answer["characters"][0]["ok"], false);
  EXPECT_EQ(answer["stages"][4]["status"], "ok");
  EXPECT_EQ(answer["stages"][4]["detail"], "core_belief");
  // 丁 has nothing left to fill, and its stage says so in place of a list of keys.
  EXPECT_EQ(answer["stages"][5]["detail"], "无字段变更");
  // 丙's write landed, 甲's did not.
  EXPECT_EQ(character("丙")["core_belief"], "深信天道酬勤");
  EXPECT_EQ(character("甲")["core_belief"], "");
}

TEST_F(PsycheSyncTest, AutoFillFiltersNamesAndSkipsCompleteCharactersInGapsMode) {
  AutoFillRequest named;
  // Names are trimmed and blank ones ignored: " 甲 " is found, 乙 is reported as missing, and the
  // empty entry appears in neither part.
  named.character_names = std::vector<std::string>{" 甲 ", "乙", ""};
  auto answer = auto_fill_character_psyches(service_, true, "n1", named);
  EXPECT_EQ(answer["stages"][1]["detail"], "1 人命中名单；未找到：乙");
  EXPECT_EQ(answer["characters"].size(), 1u);

  AutoFillRequest gaps;
  gaps.mode = "gaps";
  // The call before gave 甲 a belief and taboos, but it still has no motivation, so 甲 and 丙 are
  // extracted and 丁 alone is skipped.
  answer = auto_fill_character_psyches(service_, true, "n1", gaps);
  EXPECT_EQ(answer["skipped_names"], ordered_json({"丁"}));
  EXPECT_EQ(answer["stages"][2]["detail"], "将抽取 2 人，跳过 1 人");

  // The second argument says whether the novel exists. With false the run ends after p1, but the
  // list of design phases is still returned.
  answer = auto_fill_character_psyches(service_, false, "n1", AutoFillRequest{});
  ASSERT_EQ(answer["stages"].size(), 1u);
  EXPECT_EQ(answer["stages"][0], ordered_json({{"id", "p1"},
                                               {"label", "阶段1·书目校验"},
                                               {"status", "error"},
                                               {"detail", "novel 不存在"}}));
  EXPECT_EQ(answer["design_phases"].size(), 5u);

  // Here the novel is said to exist but has no bible, so the failure shows one stage later.
  answer = auto_fill_character_psyches(service_, true, "n2", AutoFillRequest{});
  EXPECT_EQ(answer["stages"][1]["detail"], "Bible 不存在");
}

}  // namespace
}  // namespace vellumor::application::psyche
