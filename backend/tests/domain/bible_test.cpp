/*
 * Checks the story bible, its entries and the rule that locations form a forest. The bible tests
 * add, change and remove entries, and confirm that a refused call leaves the lists as they were.
 * The entry tests cover what constructors and setters refuse and which defaults they fill in. The
 * forest test feeds raw JSON to validate_location_forest, which reports a fault by throwing.
 * Messages are compared in full, so changing a text in the domain code means changing it here.
 */
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/bible/bible.h"
#include "domain/bible/location_forest.h"
#include "domain/shared/errors.h"

namespace vellumor::domain::bible {
namespace {

using json = nlohmann::ordered_json;

// Builds a character with a fixed description, so that tests vary just the id and the name.
Character character(const std::string& id, const std::string& name) {
  return Character(CharacterId(id), name, "描述");
}

// Returns the message of whatever standard exception the call throws. The type is not checked, so
// a test that cares about it needs its own EXPECT_THROW.
template <class Call>
std::string error_of(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  // Cannot be mistaken for a real message, so a call that is wrongly accepted fails the
  // comparison.
  return "(no error)";
}

TEST(BibleTest, AddsEntriesInOrderAndRefusesDuplicatesUnchanged) {
  Bible bible("b1", NovelId("n1"));
  bible.add_character(character("c1", "林羽"));
  bible.add_character(character("c2", "苏晴"));
  // The id decides what is a duplicate: c1 is refused although the name differs. This line checks
  // the type of the error, the next one its text.
  EXPECT_THROW(bible.add_character(character("c1", "别人")), InvalidOperationError);
  EXPECT_EQ(error_of([&] { bible.add_character(character("c1", "别人")); }),
            "角色“c1”已存在，请换一个编号");
  // The two refused additions must neither append an entry nor overwrite the first one's name.
  ASSERT_EQ(bible.characters().size(), 2u);
  EXPECT_EQ(bible.characters()[0].name, "林羽");
  EXPECT_EQ(bible.characters()[1].name, "苏晴");
}

TEST(BibleTest, MissingAndDuplicateEntriesUseTheirKindsMessages) {
  Bible bible("b1", NovelId("n1"));
  bible.add_location(Location("l1", "青云山"));
  bible.add_world_setting(WorldSetting("w1", "灵气", "", "rule"));
  bible.add_timeline_note(TimelineNote("t1", "开宗"));
  bible.add_style_note(StyleNote("s1", "语气", "冷峻"));
  // The calls share one bible and run in table order. Since each of them is refused, no case
  // changes what the next one finds.
  const std::pair<std::function<void()>, std::string> kCases[] = {
      {[&] { bible.remove_location("zz"); }, "地点“zz”不存在，可能已被删除，请刷新后重试"},
      {[&] { bible.remove_character(CharacterId("zz")); },
       "角色“zz”不存在，可能已被删除，请刷新后重试"},
      {[&] { bible.remove_world_setting("zz"); },
       "世界观设定“zz”不存在，可能已被删除，请刷新后重试"},
      {[&] { bible.remove_timeline_note("zz"); },
       "时间线条目“zz”不存在，可能已被删除，请刷新后重试"},
      {[&] { bible.remove_style_note("zz"); }, "文风条目“zz”不存在，可能已被删除，请刷新后重试"},
      {[&] { bible.add_location(Location("l1", "别处")); }, "地点“l1”已存在，请换一个编号"},
      {[&] { bible.add_world_setting(WorldSetting("w1", "x", "", "item")); },
       "世界观设定“w1”已存在，请换一个编号"},
      {[&] { bible.add_timeline_note(TimelineNote("t1", "x")); },
       "时间线条目“t1”已存在，请换一个编号"},
      {[&] { bible.add_style_note(StyleNote("s1", "x", "y")); },
       "文风条目“s1”已存在，请换一个编号"},
      {[&] { bible.update_character(character("zz", "x")); },
       "角色“zz”不存在，可能已被删除，请刷新后重试"},
  };
  for (const auto& [call, message] : kCases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error_of(call), message);
  }
  // Location l1 was offered a second time in the table, and its refusal must leave the single
  // entry.
  EXPECT_EQ(bible.locations().size(), 1u);
}

// The entries a list hands out are read-only; the bible's own character is
// reached through get_character, and changes made there are the bible's.
TEST(BibleTest, CharacterChangesGoThroughTheBiblesOwnEntry) {
  Bible bible("b1", NovelId("n1"));
  bible.add_character(character("c1", "林羽"));
  // Taken by value with plain auto, so the push and the rename below touch a copy of the list.
  auto copies = bible.characters();
  copies.push_back(character("c9", "外人"));
  copies[0].name = "改名";
  EXPECT_EQ(bible.characters().size(), 1u);
  EXPECT_EQ(bible.characters()[0].name, "林羽");

  // Returns a pointer into the bible, so this write is seen by the next characters() call.
  bible.get_character(CharacterId("c1"))->name = "林羽生";
  EXPECT_EQ(bible.characters()[0].name, "林羽生");
  // An unknown id gives a null pointer here, while update and remove throw for one; callers have
  // to test the result before using it.
  EXPECT_EQ(bible.get_character(CharacterId("c2")), nullptr);

  Character replaced = character("c1", "新名");
  // The replacement is found by its id c1, so a character under a new id could not be stored this
  // way.
  bible.update_character(replaced);
  EXPECT_EQ(bible.characters()[0].name, "新名");
}

TEST(BibleEntriesTest, ConstructionChecksUseTheirMessages) {
  // Held outside the table because the profile needs a field set first; the lambda that uses it
  // captures by reference.
  CharacterProfile bad_reveal;
  bad_reveal.reveal_chapter = 0;
  // Blank means empty or whitespace alone: two spaces, one space and a tab are refused like an
  // empty string.
  const std::pair<std::function<void()>, std::string> kCases[] = {
      {[] { Location("  ", "x"); }, "地点编号不能为空，请填写编号"},
      {[] { Location("l", ""); }, "地点名称不能为空，请写上名称"},
      {[] { TimelineNote("", "e"); }, "时间线条目的编号不能为空，请填写编号"},
      {[] { TimelineNote("t", " "); }, "时间线条目的事件不能为空，请写明发生了什么"},
      {[] { StyleNote("", "c", "x"); }, "文风条目的编号不能为空，请填写编号"},
      {[] { StyleNote("s", "", "x"); }, "文风条目的类别不能为空，请写上类别"},
      {[] { StyleNote("s", "c", "\t"); }, "文风条目的内容不能为空，请写上内容"},
      {[] { WorldSetting("w", "  ", "", "faction"); }, "设定名称不能为空，请写上名称"},
      {[] { WorldSetting("w", "x", "", "faction"); },
       "设定类型只能是 item（物品）、rule（规则）或 location（地点），请改用其中之一"},
      {[&] { Character(CharacterId("c"), "x", "", {}, bad_reveal); },
       "揭示章节（reveal_chapter）须为 1 或更大的章节号，收到 0，请改为从第 1 章起的章节号"},
  };
  for (const auto& [call, message] : kCases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(error_of(call), message);
  }
}

TEST(BibleEntriesTest, CharacterDefaultsAndDescriptionAndRelationshipRules) {
  CharacterProfile profile;
  // An empty state is replaced by NORMAL on construction, so readers of the profile do not meet an
  // empty one.
  profile.mental_state = "";
  Character hero(CharacterId("c1"), "林羽", "少年", {}, profile);
  EXPECT_EQ(hero.profile.mental_state, "NORMAL");
  EXPECT_FALSE(hero.profile.reveal_chapter.has_value());
  EXPECT_EQ(hero.id(), "c1");

  EXPECT_EQ(error_of([&] { hero.update_description("   "); }), "描述不能为空，请写上描述后再保存");
  // The check comes before the assignment, so a refused update keeps the old text.
  EXPECT_EQ(hero.description, "少年");

  hero.add_relationship("师父");
  EXPECT_EQ(error_of([&] { hero.add_relationship("师父"); }), "人物关系“师父”已存在，无需重复添加");
  // A relationship may be a plain text or a JSON object, and both kinds live in the same list.
  hero.add_relationship(json{{"target", "苏晴"}, {"relation", "同门"}});
  hero.remove_relationship("师父");
  EXPECT_EQ(error_of([&] { hero.remove_relationship("师父"); }),
            "人物关系“师父”不存在，可能已被删除，请刷新后重试");
  // Two were added and the text one removed, which leaves the object; the refused second add and
  // second removal count for nothing.
  EXPECT_EQ(hero.relationships().size(), 1u);

  WorldSetting setting("w1", "灵气", "旧", "rule");
  EXPECT_EQ(error_of([&] { setting.update_description(" "); }), "描述不能为空，请写上描述后再保存");
  EXPECT_EQ(setting.description(), "旧");
}

TEST(LocationForestTest, AcceptsForestsAndRefusesBrokenOnes) {
  struct Case {
    const char* name;
    json locations;
    std::string error;  // empty: valid
  };
  // Ids are compared after trimming but with their case kept, so " a " equals "a" while "A" is a
  // different place. In both loop cases the parent does exist, so looking for missing parents
  // would not find them.
  const Case kCases[] = {
      {"empty", json::array(), ""},
      {"two trees",
       json::parse(
           R"([{"id":"a"},{"id":"b","parent_id":"a"},{"id":"c"},{"id":"d","parent_id":"c"}])"),
       ""},
      {"blank parent is a root", json::parse(R"([{"id":"a","parent_id":"   "}])"), ""},
      {"null parent is a root", json::parse(R"([{"id":"a","parent_id":null}])"), ""},
      {"duplicate after trim", json::parse(R"([{"id":" a "},{"id":"a"}])"),
       "地点 id“a”重复，请为每个地点取不同的 id"},
      {"missing id", json::parse(R"([{"id":"a"},{"name":"x"}])"),
       "有地点缺少 id，请为每个地点填写 id"},
      {"orphan", json::parse(R"([{"id":"a","parent_id":"zz"}])"),
       "上级地点“zz”不在地点列表中，请先添加该地点或改选上级"},
      {"two-cycle", json::parse(R"([{"id":"a","parent_id":"b"},{"id":"b","parent_id":"a"}])"),
       "地点的上级关系构成了循环，请调整上级地点，使每个地点都能追溯到顶层"},
      {"self parent", json::parse(R"([{"id":"a","parent_id":"a"}])"),
       "地点的上级关系构成了循环，请调整上级地点，使每个地点都能追溯到顶层"},
      {"case matters", json::parse(R"([{"id":"a","parent_id":"A"}])"),
       "上级地点“A”不在地点列表中，请先添加该地点或改选上级"},
  };
  for (const Case& item : kCases) {
    SCOPED_TRACE(item.name);
    // Stays empty when nothing is thrown, which is how the table marks a valid forest.
    std::string error;
    try {
      validate_location_forest(item.locations);
    } catch (const std::invalid_argument& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, item.error);
  }
}

}  // namespace
}  // namespace vellumor::domain::bible
