// The engine character: its change log folded into masks, the two fact
// locks, the profile firewall, behaviour checks and the stored map form.

#include "engine/core/character/character.h"

#include <gtest/gtest.h>

#include "engine/core/character/character_mask.h"

namespace vellumor::engine {
namespace {

using Json = nlohmann::ordered_json;

// The id is derived from the name, so two characters with the same name also share an id.
Character named(const std::string& name) {
  return Character(domain::CharacterId("c-" + name), name);
}

// No chapter means the current state instead of a fold up to some chapter.
std::string belief_at(const Character& character, std::optional<int> chapter) {
  return character.compute_mask(chapter)["core_belief"].get<std::string>();
}

TEST(CharacterTest, FoldStopsAtTheFirstLaterPatchInLogOrder) {
  Character in_order = named("林");
  in_order.core_belief = "当前";
  in_order.apply_trauma(3, "背叛", "不信任任何人");
  in_order.apply_trauma(10, "获救", "信任同伴");
  // Same two events, logged in the opposite order. Since each one overwrites the current belief,
  // this character ends with 不信任任何人, while in_order ends with 信任同伴.
  Character out_of_order = named("林");
  out_of_order.apply_trauma(10, "获救", "信任同伴");
  out_of_order.apply_trauma(3, "背叛", "不信任任何人");

  struct Row {
    const Character* character;
    std::optional<int> chapter;
    const char* belief;
  };
  // The last row matches the chapter-3 belief only through the fallback: the fold stops at the
  // chapter-10 patch, so nothing is folded and the current belief is used. At chapter 0 in_order
  // takes the same route and gives 信任同伴, not the initial 当前, which the traumas have overwritten.
  const Row rows[] = {
      {&in_order, 5, "不信任任何人"},  // only the chapter-3 patch
      {&in_order, 10, "信任同伴"},
      {&in_order, std::nullopt, "信任同伴"},  // the current state
      {&in_order, 0, "信任同伴"},             // nothing folded: current belief
      {&out_of_order, 5, "不信任任何人"},     // stops at 10: falls back to current
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chapter ? std::to_string(*row.chapter) : "none");
    EXPECT_EQ(belief_at(*row.character, row.chapter), row.belief);
  }
  // A fold that meets no patch still carries the default voice.
  Character voiced = named("周");
  // This style is set directly on the profile and so is not in the change log from which a mask is
  // folded.
  voiced.voice_profile.style = "惜字如金";
  voiced.apply_trauma(1, "初见");
  EXPECT_EQ(voiced.compute_mask(0)["voice_profile"], (Json{{"style", "default"},
                                                           {"sentence_pattern", "mixed"},
                                                           {"punctuation", Json::array()},
                                                           {"metaphors", Json::array()}}));
}

TEST(CharacterTest, TraumaChangesStateAndKeepsUnknownVoiceKeysInThePatchOnly) {
  Character character = named("林");
  // An event that changes nothing still goes into the log, which is why two patches are counted at
  // the end.
  const CharacterPatch empty = character.apply_trauma(2, "只是经过");
  EXPECT_TRUE(empty.changes.empty());
  const CharacterPatch patch =
      character.apply_trauma(4, "失去师父", "", "背弃承诺", Wound{"断臂", "刀光", "下意识后退"},
                             Json{{"style", "惜字如金"}, {"mood", "冷"}});
  EXPECT_EQ(character.voice_profile.style, "惜字如金");
  // The empty belief argument adds no entry. The patch keeps the unknown "mood" key, and it
  // records the wound by its description alone, without trigger or reaction.
  EXPECT_EQ(patch.changes, (Json{{"moral_taboos", "背弃承诺"},
                                 {"active_wounds", "断臂"},
                                 {"voice_profile", {{"style", "惜字如金"}, {"mood", "冷"}}}}));
  EXPECT_EQ(character.evolution_patches.size(), 2u);
}

TEST(CharacterTest, FactLocksOfCharacterAndMaskDifferAsDesigned) {
  Character character = named("林");
  character.core_belief = "只信自己";
  character.apply_trauma(3, "背叛", "", "出卖同伴", Wound{"旧伤", "雨夜", "沉默"});
  // The character reads its live wound, so trigger and reaction are printed, and it writes the
  // voice line even for the default style. The mask checked next leaves that line out.
  EXPECT_EQ(character.to_t0_fact_lock(7),
            "[角色状态锁定 - "
            "林（第7章当前阶段）]\n当前核心信念：只信自己\n当前语言指纹：语言风格：default\n"
            "身上带着的旧伤：旧伤：旧伤（触发条件：雨夜 → 沉默）\n绝对禁忌：出卖同伴");

  // A folded wound has only its description.
  const CharacterMask folded = CharacterMask::from_character_dict(character.compute_mask(5), 5);
  EXPECT_EQ(folded.to_t0_fact_lock(),
            "[角色状态锁定 - "
            "林（第5章当前阶段）]\n当前核心信念：只信自己\n身上带着的旧伤：旧伤（触发： → ）\n"
            "绝对禁忌：出卖同伴");

  CharacterMask voiced = folded;
  voiced.voice_style = "冷硬";
  // Four metaphors go in but the text names only the first three. Clearing the wounds and taboos
  // removes their lines entirely.
  voiced.metaphors = {"刀", "霜", "铁", "石"};
  voiced.active_wounds.clear();
  voiced.moral_taboos.clear();
  EXPECT_EQ(
      voiced.to_t0_fact_lock(),
      "[角色状态锁定 - "
      "林（第5章当前阶段）]\n当前核心信念：只信自己\n当前语言指纹：风格：冷硬；隐喻：刀、霜、铁");
}

TEST(CharacterTest, HiddenProfileShowsFromTheRevealChapter) {
  Character character(domain::CharacterId("c1"), "林", 10);
  character.public_profile = "镖师";
  character.hidden_profile = "前朝皇子";
  // The call returns the text visible at that chapter, not a flag. From chapter 10 on, the hidden
  // part is added below the public one.
  EXPECT_EQ(character.is_profile_visible(9), "镖师");
  EXPECT_EQ(character.is_profile_visible(10), "镖师\n前朝皇子");
  EXPECT_THROW(Character(domain::CharacterId("c1"), "林", 0), std::invalid_argument);
}

TEST(CharacterTest, BehaviourLimitsAndBeliefChecks) {
  struct Row {
    const char* style;
    std::size_t length;
    bool warns;
  };
  // The pairs sit on either side of each limit: the terse style warns above 200 characters, the
  // talkative one below 20.
  const Row rows[] = {
      {"惜字如金", 201, true}, {"惜字如金", 200, false}, {"话多", 19, true}, {"话多", 20, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.style) + " " + std::to_string(row.length));
    CharacterMask mask{"c1", "林", ""};
    mask.voice_style = row.style;
    std::string action;
    // Length is counted in characters, not bytes. In UTF-8 this one takes three bytes, so a byte
    // count would already make 200 of them 600.
    for (std::size_t i = 0; i < row.length; ++i) action += "走";
    EXPECT_EQ(mask.validate_behavior(action).valid, !row.warns);
  }

  CharacterMask wary{"c1", "林", "绝不轻信他人"};
  const BehaviorCheck trusting = wary.validate_behavior("林毫不犹豫地相信了来人。");
  ASSERT_EQ(trusting.warnings.size(), 1u);
  EXPECT_EQ(trusting.warnings[0], "行为与核心信念冲突：绝不轻信他人，但出现了轻易信任的描写");
  // A line break between the name and the trusting phrase stops the match, whereas the next check
  // matches with another wording on one line.
  EXPECT_TRUE(wary.validate_behavior("林\n毫不犹豫地相信了来人。").valid);
  EXPECT_FALSE(wary.validate_behavior("林轻易就相信了陌生的来客").valid);

  // The name is literal text: pattern characters in it match only themselves.
  CharacterMask odd{"c2", "A.*", "谨慎"};
  EXPECT_TRUE(odd.validate_behavior("AB完全信任他").valid);
  EXPECT_FALSE(odd.validate_behavior("A.*完全信任他").valid);

  CharacterMask strong{"c3", "岳", "弱肉强食"};
  // The action contains the taboo word, the scene 雨夜 contains the wound's trigger 雨, and begging
  // contradicts the belief. Warnings come in that order, taboo, wound, belief, and there are three
  // suggestions to go with them.
  strong.moral_taboos = {"弑师"};
  strong.active_wounds = {{"旧伤", "雨", "发抖"}};
  const BehaviorCheck weak = strong.validate_behavior("岳跪地求饶，弑师之心已死", "雨夜");
  EXPECT_EQ(weak.warnings,
            (std::vector<std::string>{"行为触碰绝对禁忌：弑师", "触发旧伤反应：旧伤",
                                      "行为与核心信念冲突：弱肉强食，但出现了软弱行为"}));
  EXPECT_EQ(weak.suggestions.size(), 3u);
}

TEST(CharacterTest, MapFormRoundTripsAndRefusesBadIds) {
  Character character = named("林");
  character.core_belief = "守约";
  character.moral_taboos = {"背信"};
  character.voice_profile.catchphrases = {"罢了"};
  character.active_wounds = {{"旧伤", "雨", "沉默"}};
  character.apply_trauma(3, "背叛", "不信人");
  character.reveal_chapter = 12;
  character.aliases = {"小林"};
  character.role = "主角";
  // Comparing whole characters covers the change log and the nested voice and wound data as well
  // as the plain fields, so a new member needs to be stored to keep this equality.
  const Character restored = Character::from_dict(character.to_dict());
  EXPECT_EQ(restored, character);

  EXPECT_THROW(Character::from_dict(Json{{"character_id", ""}}), std::invalid_argument);
  EXPECT_THROW(Character::from_dict(Json{{"character_id", "c"}, {"reveal_chapter", 0}}),
               std::invalid_argument);
  // A stored chapter past the int range is clamped, not wrapped.
  const Character huge =
      Character::from_dict(Json{{"character_id", "c"}, {"reveal_chapter", 1e300}});
  EXPECT_GT(*huge.reveal_chapter, 0);
}

}  // namespace
}  // namespace vellumor::engine
