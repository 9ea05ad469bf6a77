/*
 * Covers the stored forms of story nodes, chapter scenes and chapter elements, and the tree built
 * from a flat list of nodes. Most record tests send a map through from_dict and to_dict and back,
 * to show that optional fields get their defaults and that a second trip changes nothing. The tree
 * tests give nodes linked by parent_id and check ordering, nesting and how broken links are
 * handled.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/structure/chapter_element.h"
#include "domain/structure/chapter_scene.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_tree.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the map's own key order, so the expected strings fix both the set of fields and their
// sequence.
std::string keys_of(const Json& map) {
  std::string keys;
  for (const auto& item : map.items()) keys += item.key() + " ";
  return keys;
}

// Builds a node whose number and title are the same for each call, so the tests tell nodes apart
// by id, type, order and parent. Without a parent the node is a root.
StoryNode node(std::string id, NodeType type, int order_index,
               std::optional<std::string> parent = std::nullopt) {
  StoryNode made(std::move(id), "n1", type, 1, "标题", order_index);
  made.parent_id = std::move(parent);
  return made;
}

TEST(StoryNodeTest, MapHoldsTheFieldsOfItsType) {
  const std::string common =
      "id novel_id parent_id node_type number title description order_index planning_status "
      "planning_source metadata created_at updated_at ";
  const std::string container =
      "chapter_start chapter_end chapter_count suggested_chapter_count themes ";
  // The fields written depend on the node type: parts and volumes share the container fields, acts
  // add three of their own, and chapters replace the container fields with those for text and
  // timeline.
  struct Row {
    NodeType type;
    std::string keys;
  } rows[] = {
      {NodeType::kPart, common + container},
      {NodeType::kVolume, common + container},
      {NodeType::kAct, common + container + "key_events narrative_arc conflicts "},
      {NodeType::kChapter, common + "content outline word_count status pov_character_id "
                                    "timeline_start timeline_end "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_text(row.type)));
    EXPECT_EQ(keys_of(node("x", row.type, 0).to_dict()), row.keys);
  }
}

TEST(StoryNodeTest, FromDictParsesTextsAndRoundTrips) {
  // The lists come in two shapes on purpose: themes as JSON text and key_events as a real array.
  // Both must parse to the same kind of vector. metadata is empty text, and planning_source is
  // absent.
  const Json map = {
      {"id", "act-1"},
      {"novel_id", "n1"},
      {"node_type", "act"},
      {"number", 1},
      {"title", "第一幕"},
      {"order_index", 2},
      {"parent_id", "vol-1"},
      {"planning_status", "confirmed"},
      {"themes", R"(["成长", "复仇"])"},
      {"key_events", Json::array({"相遇"})},
      {"metadata", ""},
      {"chapter_start", 1},
      {"chapter_end", 10},
      {"created_at", "2024-05-01T08:30:00.250000"},
  };
  const StoryNode parsed = StoryNode::from_dict(map);
  EXPECT_EQ(parsed.themes, (std::vector<std::string>{"成长", "复仇"}));
  EXPECT_EQ(parsed.key_events, (std::vector<std::string>{"相遇"}));
  // Empty text becomes an empty object, not null or a parse error.
  EXPECT_EQ(parsed.metadata, Json::object());
  EXPECT_EQ(parsed.planning_source, PlanningSource::kManual);
  EXPECT_TRUE(parsed.is_planned());
  EXPECT_TRUE(parsed.is_container());

  const Json dict = parsed.to_dict();
  // The fraction of a second survives with its six digits.
  EXPECT_EQ(dict["created_at"], "2024-05-01T08:30:00.250000");
  EXPECT_EQ(dict["planning_status"], "confirmed");
  // Compares dictionaries, not the input map, because to_dict also writes the fields that the
  // input left out.
  EXPECT_EQ(StoryNode::from_dict(dict).to_dict(), dict);
}

TEST(StoryNodeTest, BadEnumerationsAndMissingFieldsAreRefused) {
  Json map = {{"id", "x"},   {"novel_id", "n1"}, {"node_type", "book"},
              {"number", 1}, {"title", "t"},     {"order_index", 0}};
  try {
    StoryNode::from_dict(map);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "“book”不是有效的 NodeType 取值，可选：part、volume、act、chapter，请改用其中之一");
  }
  // The node type is made valid first, so that the planning source is the one thing left to
  // refuse.
  map["node_type"] = "chapter";
  map["planning_source"] = "ai_plan";
  EXPECT_THROW(StoryNode::from_dict(map), std::invalid_argument);
  try {
    // Three required fields are absent, and the message names them together instead of stopping at
    // the first.
    StoryNode::from_dict(Json{{"id", "x"}, {"node_type", "act"}, {"number", 1}});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "叙事结构节点的存储数据已损坏，无法读取。请重试；仍然失败时，请用数据文件夹的备份"
                 "恢复，并反馈这个问题（缺少字段：novel_id, title, order_index）");
  }
  EXPECT_THROW(StoryNode::parse_list_text("not json"), std::invalid_argument);
  // Valid JSON, but an object where a list is required.
  EXPECT_THROW(StoryNode::parse_list_text("{}"), std::invalid_argument);
  // The required fields are present here, so the refusal comes from the date text.
  EXPECT_THROW(StoryNode::from_dict(Json{{"id", "x"},
                                         {"novel_id", "n"},
                                         {"node_type", "act"},
                                         {"number", 1},
                                         {"title", "t"},
                                         {"order_index", 0},
                                         {"created_at", "yesterday"}}),
               std::invalid_argument);
}

TEST(StoryTreeTest, ChildrenSortByOrderIndexAndRootsKeepListOrder) {
  StoryTree tree{
      "n1",
      {node("act", NodeType::kAct, 0), node("c3", NodeType::kChapter, 3, "act"),
       node("c1", NodeType::kChapter, 1, "act"), node("c2", NodeType::kChapter, 2, "act"),
       node("part", NodeType::kPart, 0), node("c1b", NodeType::kChapter, 1, "act")}};
  std::string ids;
  for (const StoryNode* child : tree.get_children("act")) ids += child->id + " ";
  // c1 and c1b share order index 1 and keep their order in the list, so the sort has to be stable.
  EXPECT_EQ(ids, "c1 c1b c2 c3 ");
  ids.clear();
  for (const StoryNode* root : tree.get_root_nodes()) ids += root->id + " ";
  // The act stands before the part because it does so in the list; the node type does not rank
  // roots.
  EXPECT_EQ(ids, "act part ");
  EXPECT_EQ(tree.get_node_by_id("c2")->order_index, 2);
  // An unknown id gives a null pointer, so callers have to check before using the result.
  EXPECT_EQ(tree.get_node_by_id("nope"), nullptr);
}

TEST(StoryTreeTest, NestedFormOmitsNodesWithAMissingParent) {
  const StoryTree tree{"n1",
                       {node("part", NodeType::kPart, 0), node("vol", NodeType::kVolume, 0, "part"),
                        node("lost", NodeType::kChapter, 0, "gone")}};
  // "lost" names a parent that is not in the tree. It is no root, because it has a parent id, and
  // no node claims it as a child, so it drops out of the nested form.
  const Json nested = tree.to_hierarchical_dict();
  EXPECT_EQ(keys_of(nested), "novel_id nodes ");
  ASSERT_EQ(nested["nodes"].size(), 1u);
  const Json& part = nested["nodes"][0];
  EXPECT_EQ(part["id"], "part");
  ASSERT_EQ(part["children"].size(), 1u);
  EXPECT_EQ(part["children"][0]["id"], "vol");
  // A leaf still carries a children key, holding an empty array.
  EXPECT_EQ(part["children"][0]["children"], Json::array());
  EXPECT_EQ(nested.dump().find("lost"), std::string::npos);
  EXPECT_EQ(tree.to_tree_dict(), nested);
}

// Fault: two nodes sharing an id, one the other's parent, nested each other
// without end; the repeated node is now left out of its own subtree.
TEST(StoryTreeTest, NodeSharingAnAncestorsIdDoesNotNestForever) {
  const StoryTree tree{"n1",
                       {node("X", NodeType::kPart, 0), node("Y", NodeType::kVolume, 0, "X"),
                        node("X", NodeType::kAct, 0, "Y")}};
  // Children are matched by parent id: X holds Y, and Y would hold the second X. That id is
  // already on the path from the root, so the branch stops at Y; descending again would find Y
  // under X once more.
  const Json nested = tree.to_hierarchical_dict();
  EXPECT_EQ(nested["nodes"][0]["children"][0]["id"], "Y");
  EXPECT_EQ(nested["nodes"][0]["children"][0]["children"], Json::array());
}

TEST(ChapterSceneTest, CharactersKeepFirstRoleAndRemoveAllCopies) {
  ChapterScene scene("s1", "chapter-n1-1", 1, 0);
  scene.add_character("c1", "protagonist");
  scene.add_character("c1", "villain");
  scene.add_character("c2");
  // The second call for c1 changes nothing, so the first role stays. c2 was added without a role
  // and gets the default.
  EXPECT_EQ(scene.characters,
            (std::vector<SceneCharacter>{{"c1", "protagonist"}, {"c2", "participant"}}));
  // Written straight into the vector, past the duplicate check in add_character, to show that
  // removal takes out both c1 entries and not just the first.
  scene.characters.push_back({"c1", "echo"});
  scene.remove_character("c1");
  EXPECT_EQ(scene.get_character_ids(), (std::vector<std::string>{"c2"}));
}

TEST(ChapterSceneTest, DictRoundTripWithCharactersAsText) {
  // The characters arrive as JSON text, while to_dict writes them back as an array; from_dict
  // accepts either form.
  const Json map = {
      {"id", "s1"},
      {"chapter_id", "chapter-n1-1"},
      {"scene_number", 2},
      {"order_index", 1},
      {"summary", "夜谈"},
      {"characters", R"([{"id": "c1", "role": "主角"}, {"id": "c2", "role": "配角"}])"}};
  const ChapterScene scene = ChapterScene::from_dict(map);
  EXPECT_EQ(scene.word_count, 0);
  EXPECT_EQ(scene.characters.size(), 2u);
  const Json dict = scene.to_dict();
  EXPECT_EQ(keys_of(dict),
            "id chapter_id scene_number order_index location_id timeline summary purpose content "
            "word_count characters created_at updated_at ");
  EXPECT_EQ(dict["characters"][1], (Json{{"id", "c2"}, {"role", "配角"}}));
  EXPECT_EQ(ChapterScene::from_dict(dict).to_dict(), dict);
  // Empty text means no characters, but text that breaks off is an error.
  EXPECT_TRUE(ChapterScene::parse_characters_text("").empty());
  EXPECT_THROW(ChapterScene::parse_characters_text("[1"), std::invalid_argument);
}

TEST(ChapterElementTest, DictRoundTripWithDefaultImportance) {
  // importance and notes are left out: the first falls back to normal, and the second is written
  // as a null rather than dropped from the dictionary.
  const Json map = {
      {"id", "e1"},         {"chapter_id", "chapter-n1-1"}, {"element_type", "character"},
      {"element_id", "c1"}, {"relation_type", "appears"},   {"appearance_order", 2}};
  const ChapterElement element = ChapterElement::from_dict(map);
  EXPECT_EQ(element.importance, Importance::kNormal);
  const Json dict = element.to_dict();
  EXPECT_EQ(keys_of(dict),
            "id chapter_id element_type element_id relation_type importance appearance_order "
            "notes created_at ");
  EXPECT_TRUE(dict["notes"].is_null());
  EXPECT_EQ(ChapterElement::from_dict(dict).to_dict(), dict);
  // A copy of the valid map with one value changed, so the relation type alone causes the refusal.
  Json bad = map;
  bad["relation_type"] = "likes";
  EXPECT_THROW(ChapterElement::from_dict(bad), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::domain
