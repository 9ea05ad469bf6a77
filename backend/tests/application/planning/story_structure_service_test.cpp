/*
 * Exercises the service that edits a novel's tree of parts, volumes, acts and chapters, with a
 * real database below it. Chapters exist twice, as tree nodes and as rows holding the text, and
 * most tests check that deletes, inserts and renumbering keep the two in step. The fixture builds
 * a book, a fresh service makes the change, and the results are read back from both sides. A
 * recording coordinator shows which chapter deletions were announced, and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/novels/manuscript_hooks.h"
#include "application/planning/planning_fixture.h"
#include "application/planning/story_structure_service.h"
#include "application/planning/structure_alignment.h"
#include "application/planning/structure_errors.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for the code that moves side data when a chapter goes. It only notes novel and number,
// so the order of calls can be compared as one string, such as n1:20,n1:19.
class RecordingCoordinator : public ChapterRenumberCoordinator {
 public:
  void on_chapter_deleted(const std::string& novel_id, int number) override {
    calls += (calls.empty() ? "" : ",") + novel_id + ":" + std::to_string(number);
  }
  std::string calls;
};

// A book of 30 written chapters: one part, three volumes of one act each,
// ten chapter nodes per act.
class StoryStructureTest : public PlanningTest {
 protected:
  void SetUp() override {
    // db_ comes from the base, so the base has to be set up before the row index is built on it.
    PlanningTest::SetUp();
    rows_ = std::make_unique<persistence::SqliteChapterRowIndex>(*db_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the row index goes before the base takes down what it uses.
    rows_.reset();
    PlanningTest::TearDown();
  }

  // Returns a new service each time, while the coordinator belongs to the fixture and collects
  // calls across them. Without a planner the service can edit the tree but not create a default
  // structure.
  StoryStructureService service(ContinuousPlanningService* planning = nullptr) {
    return StoryStructureService(*nodes_, rows_.get(), &coordinator_, planning);
  }

  void add_book() {
    auto planner = planning();
    Json structure = grid(1, 3, 1);
    planner.confirm_macro_plan_safe("n1", structure);
    for (int number = 1; number <= 30; ++number) {
      // Integer division puts ten chapters in each act: 10 gives act 1, 11 gives act 2 and 30
      // gives act 3. Act numbers run through the whole book, so act-n1-2 sits in the second
      // volume.
      add_chapter("act-n1-" + std::to_string((number - 1) / 10 + 1), number,
                  "第" + std::to_string(number) + "章的正文");
    }
  }

  // Lists the numbers held by the nodes, in the order the repository returns them, for comparison
  // with chapter_numbers(), which covers the rows.
  std::string chapter_node_numbers() {
    std::string out;
    for (const auto& node : nodes_->get_chapters_by_novel("n1")) {
      out += (out.empty() ? "" : ",") + std::to_string(node.number);
    }
    return out;
  }

  RecordingCoordinator coordinator_;
  std::unique_ptr<persistence::SqliteChapterRowIndex> rows_;
};

TEST_F(StoryStructureTest, DeletingAVolumeDeletesItsChaptersFromTheHighestDown) {
  add_book();
  EXPECT_TRUE(service().delete_node("n1", "volume-n1-2"));
  // Each deletion moves later chapters down by one. Going from 20 to 11 leaves the numbers still
  // to be deleted untouched; going upwards, deleting 11 would turn 12 into 11 and the next step
  // would hit the wrong chapter.
  EXPECT_EQ(coordinator_.calls, "n1:20,n1:19,n1:18,n1:17,n1:16,n1:15,n1:14,n1:13,n1:12,n1:11");
  EXPECT_FALSE(nodes_->get_by_id("volume-n1-2"));
  EXPECT_FALSE(nodes_->get_by_id("act-n1-2"));
  ASSERT_TRUE(idle());
  // Former chapters 21 to 30 are now 11 to 20, rows and nodes alike.
  EXPECT_EQ(chapter_numbers(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20");
  // Numbers alone would look right even if the wrong texts had survived, so the content is checked
  // too.
  EXPECT_EQ(db_->fetch_one("SELECT content FROM chapters WHERE novel_id = 'n1' AND number = 11")
                ->at("content")
                .get<std::string>(),
            "第21章的正文");
  EXPECT_EQ(chapter_node_numbers(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20");
  // A node keeps its id when it is renumbered, so the number in an id can differ from the
  // chapter's current one.
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-21")->number, 11);
}

TEST_F(StoryStructureTest, DeletingAChapterNodeDeletesItsRow) {
  add_book();
  EXPECT_TRUE(service().delete_node("n1", "chapter-n1-chapter-5"));
  ASSERT_TRUE(idle());
  // The first twelve characters cover chapters 1 to 6; a 6 straight after the 5 means the gap was
  // closed.
  EXPECT_EQ(chapter_numbers().substr(0, 12), "1,2,3,4,5,6,");
  EXPECT_EQ(db_->fetch_one("SELECT COUNT(*) AS n FROM chapters WHERE novel_id = 'n1'")->at("n"),
            29);
  EXPECT_FALSE(nodes_->get_by_id("chapter-n1-chapter-5"));
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-6")->number, 5);
  // Deleting it again finds nothing.
  EXPECT_FALSE(service().delete_node("n1", "chapter-n1-chapter-5"));
  // An empty act goes alone.
  auto structure = service();
  // The act is given a number of its own and has no chapters below it, so its deletion touches no
  // rows.
  const Json act =
      structure.create_node("n1", "act", 9, "空幕", "volume-n1-1", std::nullopt, std::nullopt);
  EXPECT_TRUE(structure.delete_node("n1", act["id"].get<std::string>()));
}

// Fault: a chapter node never saved went alone, leaving chapters 1-4 and 6,
// and the autopilot went on after the gap.
TEST_F(StoryStructureTest, DeletingAnUnsavedChapterNodeLeavesNoGap) {
  Json structure = grid(1, 3, 1);
  planning().confirm_macro_plan_safe("n1", structure);
  // Six nodes are added but only five rows: chapter 5 gets no content and therefore no row.
  for (int number = 1; number <= 6; ++number) {
    add_chapter("act-n1-1", number,
                number == 5
                    ? std::nullopt
                    : std::optional<std::string>("第" + std::to_string(number) + "章的正文"));
  }
  EXPECT_TRUE(service().delete_node("n1", "chapter-n1-chapter-5"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(coordinator_.calls, "n1:5") << "the side data moves as for any delete";
  // The rows were 1, 2, 3, 4 and 6, so the last one has to move down although no row was deleted.
  EXPECT_EQ(chapter_numbers(), "1,2,3,4,5");
  EXPECT_EQ(db_->fetch_one("SELECT content FROM chapters WHERE novel_id = 'n1' AND number = 5")
                ->at("content")
                .get<std::string>(),
            "第6章的正文");
  EXPECT_EQ(chapter_node_numbers(), "1,2,3,4,5");
  EXPECT_FALSE(nodes_->get_by_id("chapter-n1-chapter-5"));
  // The next free number is 6 again, which shows that the tree also counts five chapters.
  EXPECT_EQ(service().create_node("n1", "chapter", std::nullopt, "新章", "act-n1-1", std::nullopt,
                                  std::nullopt)["number"],
            6);
}

TEST_F(StoryStructureTest, ChapterNumbersOnTheTreeStayApart) {
  add_book();
  auto structure = service();
  // A chapter added without a number follows the last chapter of the book.
  EXPECT_EQ(structure.create_node("n1", "chapter", std::nullopt, "新章", "act-n1-3", std::nullopt,
                                  std::nullopt)["number"],
            31);
  // The chapter created just before counts as the last one, so this one gets 32 and not 31 again.
  EXPECT_EQ(structure.create_node("n1", "chapter", std::nullopt, "再一章", "act-n1-3", std::nullopt,
                                  std::nullopt)["number"],
            32);
  EXPECT_THROW(
      structure.create_node("n1", "chapter", 5, "重号", "act-n1-1", std::nullopt, std::nullopt),
      ChapterNumberTaken);
  // Moving a chapter onto a used number is refused just like creating one there.
  EXPECT_THROW(structure.update_node("n1", "chapter-n1-chapter-6", std::nullopt, std::nullopt, 5),
               ChapterNumberTaken);
  // Keeping its own number is no conflict; other nodes are numbered freely.
  EXPECT_EQ(structure.update_node("n1", "chapter-n1-chapter-6", "改名", std::nullopt, 6)["number"],
            6);
  // The volume already holds an act, and the new one still gets number 1 without an error, as the
  // rule on distinct numbers covers chapters only.
  EXPECT_EQ(structure.create_node("n1", "act", std::nullopt, "幕", "volume-n1-1", std::nullopt,
                                  std::nullopt)["number"],
            1);
}

TEST_F(StoryStructureTest, AChapterNodeSharingItsNumberLeavesTheTextToTheOther) {
  // A book stored before numbers were kept apart: two nodes of chapter 5.
  // Deleting one took the row, its text and the other node along.
  add_book();
  // Saved through the repository because create_node would refuse a second chapter 5.
  domain::StoryNode twin("node-twin5", "n1", domain::NodeType::kChapter, 5, "", 200);
  twin.parent_id = "act-n1-1";
  nodes_->save(twin);
  EXPECT_TRUE(service().delete_node("n1", "node-twin5"));
  ASSERT_TRUE(idle());
  // An empty record means no chapter was deleted, only a node; had the chapter gone, later ones
  // would have been renumbered.
  EXPECT_EQ(coordinator_.calls, "");
  EXPECT_FALSE(nodes_->get_by_id("node-twin5"));
  EXPECT_EQ(nodes_->get_by_id("chapter-n1-chapter-5")->number, 5);
  EXPECT_EQ(db_->fetch_one("SELECT content FROM chapters WHERE novel_id = 'n1' AND number = 5")
                ->at("content")
                .get<std::string>(),
            "第5章的正文");
}

// Calls the alignment directly on rows that have no nodes, to show that text decides whether such
// a row may go.
TEST_F(StoryStructureTest, RowsWithTextSurviveTheAlignment) {
  // Chapters written before any chapter node existed keep their text; a
  // blank row without a node goes.
  for (int number = 1; number <= 5; ++number) {
    // Rows are inserted by SQL so that no chapter nodes come with them. The fifth holds only
    // spaces and a newline, which counts as blank.
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content) VALUES (?, 'n1', ?, '章', ?)",
        nlohmann::json::array(
            {"n1-c" + std::to_string(number), number, number == 5 ? " \n " : "正文"}));
    connection.commit();
  }
  // The result is the number of rows removed: just the blank fifth one.
  EXPECT_EQ(purge_chapter_book_rows_not_matching_structure(*nodes_, rows_.get(), "n1"), 1);
  ASSERT_TRUE(idle());
  EXPECT_EQ(chapter_numbers(), "1,2,3,4");
  // Without a row index there is nothing to purge, so the call returns 0.
  EXPECT_EQ(purge_chapter_book_rows_not_matching_structure(*nodes_, nullptr, "n1"), 0);
}

TEST_F(StoryStructureTest, TreeShowsTheRowsFiguresWithoutTheirText) {
  add_book();
  auto& connection = db_->get_connection();
  // Only text and status are changed here; the count of 850 expected below matches the length of
  // this text.
  connection.execute(
      "UPDATE chapters SET content = ?, status = 'reviewing' WHERE novel_id = 'n1' AND number = 3",
      nlohmann::json::array({std::string(850, 'x')}));
  connection.commit();
  // A chapter node without a row keeps its stored figures.
  add_chapter("act-n1-3", 31, std::nullopt);
  const Json tree = service().get_tree("n1");
  EXPECT_EQ(tree["novel_id"], "n1");
  // The path goes from part to first volume to first act; its children at index 2 and 0 are
  // chapters 3 and 1.
  const Json& first_act = tree["tree"]["nodes"][0]["children"][0]["children"][0];
  EXPECT_EQ(first_act["children"][2]["word_count"], 850);
  EXPECT_EQ(first_act["children"][2]["status"], "reviewing");
  // Counted in characters, not bytes: 第1章的正文 has six characters but takes sixteen bytes in UTF-8.
  EXPECT_EQ(first_act["children"][0]["word_count"], 6);
  const Json& last_act = tree["tree"]["nodes"][0]["children"][2]["children"][0];
  // Index 10 is the eleventh child of the last act, after chapters 21 to 30, so it is the one
  // without a row.
  EXPECT_EQ(last_act["children"][10]["word_count"], 0);
  EXPECT_EQ(last_act["children"][10]["status"], "draft");

  const Json children = service().get_children("n1", "act-n1-1");
  EXPECT_EQ(children[2]["word_count"], 850);
  // This listing goes one level deep, so its entries carry no children key, unlike those in the
  // tree.
  EXPECT_FALSE(children[2].contains("children"));
  // No parent means the top level of the novel.
  EXPECT_EQ(service().get_children("n1", std::nullopt)[0]["id"], "part-n1-1");
  // A novel without nodes gives an empty list, not an error.
  EXPECT_EQ(service().get_tree("empty")["tree"],
            Json({{"novel_id", "empty"}, {"nodes", Json::array()}}));
}

TEST_F(StoryStructureTest, NodeEditsStayInsideTheirNovel) {
  // Fault: the node routes ignored the novel of the path and stored nodes
  // under parents that no tree of the novel shows.
  add_novel("n2");
  auto structure = service();
  const Json part =
      structure.create_node("n1", "part", 1, "第一部", std::nullopt, "描述", std::nullopt);
  // Positions count from 0 among siblings: the second part gets 1, while the first volume under a
  // part starts at 0 again.
  EXPECT_EQ(part["order_index"], 0);
  EXPECT_EQ(part["planning_status"], "draft");
  EXPECT_EQ(part["id"].get<std::string>().size(), 17u);
  const std::string part_id = part["id"];
  EXPECT_EQ(structure.create_node("n1", "part", 2, "第二部", std::nullopt, std::nullopt,
                                  std::nullopt)["order_index"],
            1);
  EXPECT_EQ(structure.create_node("n1", "volume", 1, "卷", part_id, std::nullopt,
                                  std::nullopt)["order_index"],
            0);

  EXPECT_THROW(
      structure.create_node("n1", "scene", 1, "场", std::nullopt, std::nullopt, std::nullopt),
      InvalidNodeTypeError);
  // The parent exists, but in n1. For a request on n2 this is the same as a missing parent.
  EXPECT_THROW(structure.create_node("n2", "volume", 1, "卷", part_id, std::nullopt, std::nullopt),
               StructureNodeNotFound);
  EXPECT_THROW(
      structure.create_node("n1", "volume", 1, "卷", "nowhere", std::nullopt, std::nullopt),
      StructureNodeNotFound);
  try {
    structure.update_node("n2", part_id, "改", std::nullopt, std::nullopt);
    FAIL() << "updated a node of another novel";
  } catch (const StructureNodeNotFound& error) {
    EXPECT_EQ(std::string(error.what()), "结构节点不存在，请刷新结构树后重试: " + part_id);
  }
  // A node of another novel is treated as absent, though each call says so in its own way: update
  // throws, delete returns false, and reorder leaves it out of the result.
  EXPECT_FALSE(structure.delete_node("n2", part_id));
  EXPECT_TRUE(structure.reorder_nodes("n2", {part_id}).empty());

  // Fields passed as nullopt keep their stored values, so only the title changes.
  const Json updated = structure.update_node("n1", part_id, "改名", std::nullopt, std::nullopt);
  EXPECT_EQ(updated["title"], "改名");
  EXPECT_EQ(updated["description"], "描述");
  EXPECT_EQ(updated["number"], 1);
}

TEST_F(StoryStructureTest, ReorderKeepsPositionsOfMissingIds) {
  auto structure = service();
  const std::string a =
      structure.create_node("n1", "part", 1, "甲", std::nullopt, std::nullopt, 5)["id"];
  const std::string b =
      structure.create_node("n1", "part", 2, "乙", std::nullopt, std::nullopt, 6)["id"];
  // The order index is the place in the given list. The unknown id is skipped but still uses up
  // position 1, so b gets 2 and not 1. The starting values 5 and 6 make sure that both are really
  // rewritten.
  const Json nodes = structure.reorder_nodes("n1", {a, "missing", b});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes_->get_by_id(a)->order_index, 0);
  EXPECT_EQ(nodes_->get_by_id(b)->order_index, 2);
}

TEST_F(StoryStructureTest, DefaultStructureFromTheMockRepeatsIntoTheSameNodes) {
  auto planner = planning();
  // The service receives a pointer to the planner, which is why the planner is a named variable
  // that lives as long as the service.
  auto structure = service(&planner);
  const Json tree = structure.create_default_structure("n1", 30, std::nullopt);
  EXPECT_EQ(macro_shape(),
            "part-n1-1>,volume-n1-1>part-n1-1,act-n1-1>volume-n1-1,act-n1-2>volume-n1-1,act-n1-3>"
            "volume-n1-1");
  EXPECT_EQ(tree["tree"]["nodes"][0]["id"], "part-n1-1");
  // The second run produces the same ids and overwrites those nodes, so there are still five: one
  // part, one volume and three acts.
  structure.create_default_structure("n1", 30, std::nullopt);
  EXPECT_EQ(nodes_->get_by_novel("n1").size(), 5u);
  // The index runs through the whole plan, not per parent: the part is 0, the volume 1 and the
  // acts 2 to 4.
  EXPECT_EQ(nodes_->get_by_id("act-n1-3")->order_index, 4);

  // Built without a planner, the service reports that planning is unavailable instead of creating
  // an empty tree.
  auto unplanned = service();
  EXPECT_THROW(unplanned.create_default_structure("n1", 30, std::nullopt),
               PlanningUnavailableError);
}

}  // namespace
}  // namespace vellumor::application
