#include <string>

#include <gtest/gtest.h>

#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/story_node_rows.h"

using namespace vellumor::persistence;
using namespace vellumor::domain;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A book "n1" with a part, a volume, two acts and chapter nodes below them.
class StoryNodeRepositoryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }

  StoryNode node(const std::string& id, NodeType type, int number,
                 std::optional<std::string> parent = std::nullopt, int order_index = 0) {
    StoryNode created(id, "n1", type, number, "标题" + id, order_index);
    created.parent_id = std::move(parent);
    return created;
  }

  void add_tree() {
    repository().save(node("p", NodeType::kPart, 1));
    repository().save(node("v", NodeType::kVolume, 1, "p"));
    repository().save(node("a1", NodeType::kAct, 1, "v", 1));
    repository().save(node("a2", NodeType::kAct, 2, "v", 2));
    // Listed out of order on purpose: children come by order_index.
    const int kChapters[][2] = {{3, 1}, {1, 3}, {2, 2}};
    for (const auto& [number, order] : kChapters) {
      repository().save(
          node("c" + std::to_string(number), NodeType::kChapter, number, "a1", order));
    }
  }

  std::string ids(const std::vector<StoryNode>& nodes) {
    std::string out;
    for (const StoryNode& each : nodes) out += (out.empty() ? "" : ",") + each.id;
    return out;
  }

  // Repositories are light objects built per use over the handle.
  SqliteStoryNodeRepository repository() { return SqliteStoryNodeRepository(*db_); }
};

}  // namespace

TEST_F(StoryNodeRepositoryTest, NodeRoundTripsWithItsJsonColumns) {
  StoryNode act = node("a1", NodeType::kAct, 1);
  act.themes = {"复仇", "成长"};
  act.conflicts = {"师门"};
  act.metadata = {{"计划", {{"chapters", 3}}}};
  act.planning_status = PlanningStatus::kConfirmed;
  act.chapter_start = 1;
  repository().save(act);
  const StoryNode read = repository().get_by_id("a1").value();
  EXPECT_EQ(read.to_dict(), act.to_dict());
  // The list columns are stored escaped; the metadata, which holds the
  // chapter plans, in raw UTF-8.
  EXPECT_EQ(db_->fetch_one("SELECT themes FROM story_nodes").value()["themes"],
            R"(["\u590d\u4ec7", "\u6210\u957f"])");
  EXPECT_EQ(db_->fetch_one("SELECT metadata FROM story_nodes").value()["metadata"],
            R"({"计划": {"chapters": 3}})");
  EXPECT_FALSE(repository().get_by_id("missing").has_value());
  EXPECT_THROW(repository().save(act), SqliteError);
}

// Reads map the columns straight into nodes; stored values of an odd kind
// must still read as the map-based reader reads them, errors included.
TEST_F(StoryNodeRepositoryTest, StoredValuesOfEveryKindReadAsTheMapReaderReadsThem) {
  struct Case {
    const char* id;
    const char* columns;  // after id, novel_id, node_type, created_at, updated_at
    const char* values;
    bool refused;  // both readers throw the same error
  };
  const Case kCases[] = {
      {"plain", "number, title, order_index", "3, '第三章', 2", false},
      {"nulls",
       "number, title, order_index, planning_status, planning_source, status, themes, metadata",
       "0, NULL, NULL, NULL, NULL, NULL, NULL, NULL", false},
      {"real-number", "number, title, order_index, chapter_count", "2.7, '标题', -1.5, 4.0", false},
      {"number-as-text-title", "number, title, order_index, description, outline",
       "1, 42, 0, 3.5, X'E4B8AD'", false},
      {"lists", "number, title, order_index, themes, conflicts, metadata",
       "1, 't', 0, '[\"复仇\", 2]', '[]', '{\"plan\": {\"n\": 1}}'", false},
      {"bad-list", "number, title, order_index, themes", "1, 't', 0, '{\"not\": \"a list\"}'",
       true},
      {"bad-time", "number, title, order_index, content", "1, 't', 0, '正文'", true},
      {"huge-number", "number, title, order_index", "4294967296, 't', 0", true},
  };
  for (const Case& each : kCases) {
    SCOPED_TRACE(each.id);
    const std::string created =
        std::string(each.id) == "bad-time" ? "'昨天'" : "'2024-05-01T08:00:00'";
    db_->get_connection().execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, created_at, updated_at, " +
        std::string(each.columns) + ") VALUES ('" + each.id + "', 'n1', 'chapter', " + created +
        ", '2024-05-02T09:30:00.123456', " + each.values + ")");
    db_->get_connection().commit();
    const Row row =
        db_->fetch_one("SELECT * FROM story_nodes WHERE id = ?", json::array({each.id})).value();
    std::string generic;
    try {
      generic = story_node_from_row(row).to_dict().dump();
    } catch (const std::exception& error) {
      generic = std::string("throws: ") + error.what();
    }
    std::string typed;
    try {
      typed = repository().get_by_id(each.id).value().to_dict().dump();
    } catch (const std::exception& error) {
      typed = std::string("throws: ") + error.what();
    }
    EXPECT_EQ(typed, generic);
    EXPECT_EQ(typed.rfind("throws: ", 0) == 0, each.refused) << typed;
  }
}

TEST_F(StoryNodeRepositoryTest, ReadsAndDeletesFollowTheTree) {
  add_tree();
  EXPECT_EQ(ids(repository().get_children("a1")), "c3,c2,c1");
  EXPECT_EQ(ids(repository().get_chapters_by_novel("n1")), "c3,c2,c1");
  EXPECT_EQ(repository().get_tree("n1").nodes.size(), 7u);
  // A part takes its volumes, acts and chapters with it.
  EXPECT_TRUE(repository().delete_("p"));
  EXPECT_FALSE(repository().delete_("p"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM story_nodes"), 0);
}

// Replacing a node used to delete it first, and its subtree with it through
// the cascading parent key: a batch that rewrites an act lost its chapters.
TEST_F(StoryNodeRepositoryTest, SaveBatchReplacesNodesInPlaceKeepingTheirSubtrees) {
  add_tree();
  StoryNode act = node("a1", NodeType::kAct, 1, "v", 1);
  act.title = "新标题";
  repository().save_batch({act, node("a3", NodeType::kAct, 3, "v", 3)});
  EXPECT_EQ(repository().get_by_id("a1")->title, "新标题");
  EXPECT_EQ(ids(repository().get_children("a1")), "c3,c2,c1");
  EXPECT_TRUE(repository().get_by_id("a3").has_value());
}

TEST_F(StoryNodeRepositoryTest, SaveBatchSkipsNodesOfADeletedNovel) {
  StoryNode orphan("x", "gone", NodeType::kAct, 1, "孤", 0);
  repository().save_batch({node("a1", NodeType::kAct, 1), orphan, node("a2", NodeType::kAct, 2)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM story_nodes"), 2);
  // A foreign-key failure with the novel present is a real error and undoes the batch.
  EXPECT_THROW(repository().save_batch(
                   {node("a3", NodeType::kAct, 3), node("c9", NodeType::kChapter, 9, "nowhere")}),
               SqliteError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM story_nodes"), 2);
}

TEST_F(StoryNodeRepositoryTest, MergePlanAppliesDeletesUpdatesAndCreatesOrNothing) {
  add_tree();
  const ordered_json good_create = {{"id", "a1"},      {"novel_id", "n1"}, {"node_type", "act"},
                                    {"title", "重建"}, {"order_index", 5}, {"parent_id", "v"}};
  const ordered_json update = {{"id", "a2"}, {"title", "改名"}, {"order_index", 9}};
  // The second create names a node type that does not exist.
  ordered_json bad_create = good_create;
  bad_create["id"] = "a9";
  bad_create["node_type"] = "epilogue";
  EXPECT_THROW(repository().apply_merge_plan({good_create, bad_create}, {update}, {"a1"}),
               std::invalid_argument);
  EXPECT_EQ(repository().get_by_id("a2")->title, "标题a2");
  EXPECT_EQ(ids(repository().get_children("a1")), "c3,c2,c1");

  repository().apply_merge_plan({good_create}, {update}, {"a1"});
  const StoryNode recreated = repository().get_by_id("a1").value();
  EXPECT_EQ(recreated.title, "重建");
  EXPECT_EQ(recreated.planning_status, PlanningStatus::kAiGenerated);
  EXPECT_EQ(recreated.planning_source, PlanningSource::kAiMacro);
  EXPECT_EQ(recreated.description, "");
  EXPECT_TRUE(repository().get_children("a1").empty());
  EXPECT_EQ(repository().get_by_id("a2")->order_index, 9);
  EXPECT_EQ(repository().get_by_id("a2")->description, "");
}

TEST_F(StoryNodeRepositoryTest, ChapterRangesRollUpOneLevelPerCall) {
  add_tree();
  StoryNode a1 = repository().get_by_id("a1").value();
  a1.chapter_start = 1;
  a1.chapter_end = 10;
  repository().update(a1);
  StoryNode a2 = repository().get_by_id("a2").value();
  a2.chapter_start = 11;
  a2.chapter_end = 20;
  repository().update(a2);
  StoryNode part = repository().get_by_id("p").value();
  part.chapter_start = 7;
  part.chapter_end = 8;
  repository().update(part);

  repository().update_chapter_ranges("n1");
  EXPECT_EQ(repository().get_by_id("v")->chapter_start, 1);
  EXPECT_EQ(repository().get_by_id("v")->chapter_end, 20);
  // The volume had no range before the call, so the part keeps its own.
  EXPECT_EQ(repository().get_by_id("p")->chapter_start, 7);
  // Acts whose chapters have no ranges keep theirs.
  EXPECT_EQ(repository().get_by_id("a1")->chapter_end, 10);
}

TEST_F(StoryNodeRepositoryTest, RenamesACharacterThroughoutTheTree) {
  add_tree();
  for (const char* id : {"c1", "c2"}) {
    StoryNode chapter = repository().get_by_id(id).value();
    chapter.outline = "林远走进100%_的雨夜，林远回头";
    repository().update(chapter);
  }
  EXPECT_EQ(repository().bulk_replace_text_sync("n1", "", "x"), 0);
  EXPECT_EQ(repository().bulk_replace_text_sync("n1", "林远", "林远"), 0);
  EXPECT_EQ(repository().bulk_replace_text_sync("n1", "林远", "沈舟"), 2);
  EXPECT_EQ(repository().get_by_id("c1")->outline, "沈舟走进100%_的雨夜，沈舟回头");
  EXPECT_EQ(repository().bulk_replace_text_sync("n1", "%_", "!"), 2);
  EXPECT_FALSE(repository().get_by_id("c3")->outline.has_value());
}

// The audit's tail reads only the outline nodes that can be due: after N
// chapters, the acts and volumes finished without a summary (a blank one,
// Unicode blanks included, is none), the volumes ending at N (the macro
// diagnosis's trigger), and the parts without a summary with the last volume
// of each.
TEST_F(StoryNodeRepositoryTest, TheDueStructureNodesAreThoseTheAuditTailCanActOn) {
  const auto with = [](StoryNode made, std::optional<int> end, const ordered_json& summary) {
    made.chapter_end = end;
    if (!summary.is_null()) made.metadata["summary"] = summary;
    return made;
  };
  repository().save_batch({
      with(node("p1", NodeType::kPart, 1, std::nullopt, 1), std::nullopt, "第一部摘要"),
      with(node("p2", NodeType::kPart, 2, std::nullopt, 2), std::nullopt, "\u3000 \n"),
      with(node("v1", NodeType::kVolume, 1, "p1", 3), 20, "卷一摘要"),
      with(node("v2", NodeType::kVolume, 2, "p2", 4), 40, "卷二摘要"),
      with(node("v3", NodeType::kVolume, 3, "p2", 5), 60, ordered_json()),
      with(node("a1", NodeType::kAct, 1, "v1", 6), 10, "幕一"),
      with(node("a2", NodeType::kAct, 2, "v1", 7), 20, "  "),
      with(node("a3", NodeType::kAct, 3, "v2", 8), 30, "幕三"),
      with(node("a4", NodeType::kAct, 4, "v2", 9), 40, 7),
      with(node("a5", NodeType::kAct, 5, "v3", 10), 50, ordered_json()),
      with(node("a6", NodeType::kAct, 6, "v3", 11), std::nullopt, ordered_json()),
      node("c1", NodeType::kChapter, 1, "a1", 12),
  });
  const struct {
    int completed;
    const char* due;
  } kCases[] = {
      {0, "p2,v3"},            // the part with a blank summary and its last volume
      {20, "p2,v1,v3,a2"},     // v1 ends here, summarised; a1 is summarised
      {30, "p2,v3,a2"},        // a3 ends here, summarised
      {40, "p2,v2,v3,a2,a4"},  // v2 ends here; a4's summary is not text
      {59, "p2,v3,a2,a4,a5"},  // a6 has no end yet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.completed);
    EXPECT_EQ(ids(repository().get_structure_nodes_due("n1", c.completed)), c.due);
  }
  EXPECT_EQ(ids(repository().get_structure_nodes_due("n2", 20)), "");
}
