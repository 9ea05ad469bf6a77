/*
 * Drives the structure tree routes over HTTP: building a default plan, adding, renumbering and
 * deleting nodes, and refusing bad input. The tree's nodes and the book's chapter rows are read
 * through separate routes, and the tests compare the two after each change, since a chapter's
 * number has to agree in both. Row changes may show up after the route has answered, so tests that
 * delete a chapter poll the chapter list before they look at the result. Each test creates novels
 * under ids of its own.
 */
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

class StructureRoutesTest : public ManuscriptHttpTest {
 protected:
  static std::string base(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/structure";
  }

  // "id@order" of the book's part, volume and act nodes in tree order.
  static std::string macro_nodes(const std::string& novel_id) {
    std::string out;
    // A lambda cannot name itself, so it is handed to itself as self to recurse; the explicit void
    // return type is what lets the recursive call compile.
    const auto walk = [&](const auto& self, const Json& nodes) -> void {
      for (const Json& node : nodes) {
        // Chapters are left out of the text, so a plan can be compared whether or not chapters
        // hang below it.
        if (node["node_type"] != "chapter") {
          out += (out.empty() ? "" : ",") + node["id"].get<std::string>() + "@" +
                 std::to_string(node["order_index"].get<int>());
        }
        // Children are visited after their parent, which gives the tree order, such as part,
        // volume, act 1, act 2.
        self(self, node["children"]);
      }
    };
    walk(walk, call("GET", base(novel_id)).body["tree"]["nodes"]);
    return out;
  }

  // Waits until the book has `count` chapters (the writer has drained).
  static Json chapters_once_drained(const std::string& novel_id, std::size_t count) {
    Json chapters;
    // At most 200 reads 50 ms apart, about ten seconds of waiting. The last answer is returned
    // even when the count was never reached, so callers assert the size themselves.
    for (int attempt = 0; attempt < 200; ++attempt) {
      chapters = call("GET", "/api/v1/novels/" + novel_id + "/chapters").body;
      if (chapters.size() == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return chapters;
  }
};

TEST_F(StructureRoutesTest, DefaultStructureFromTheMockIsStoredAndUpdatedInPlace) {
  create_novel("plan");
  const auto first = call("POST", base("plan") + "/create-default", Json{{"total_chapters", 30}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["success"], true);
  EXPECT_EQ(first.body["structure"]["novel_id"], "plan");
  // The order index runs on through the whole tree in reading order and does not restart under
  // each parent: the part is 0, its volume 1, and the three acts 2 to 4.
  const std::string expected =
      "part-plan-1@0,volume-plan-1@1,act-plan-1@2,act-plan-2@3,act-plan-3@4";
  EXPECT_EQ(macro_nodes("plan"), expected);
  EXPECT_EQ(call("POST", base("plan") + "/create-default", Json{{"total_chapters", 30}}).status,
            200);
  // The same ids at the same places: the second run wrote over the first plan and did not append a
  // second set of nodes.
  EXPECT_EQ(macro_nodes("plan"), expected);
  // Precise mode on a small grid; the mock fills the skeleton's nodes and adds none.
  const auto precise =
      call("POST", base("plan") + "/create-default",
           Json{{"total_chapters", 30},
                {"structure_preference",
                 {{"parts", 1}, {"volumes_per_part", 1}, {"acts_per_volume", 2}}}});
  ASSERT_EQ(precise.status, 200) << precise.body.dump();
  // A grid of 1 part, 1 volume and 2 acts has four nodes, so the third act of the earlier plan is
  // gone while the others keep their ids.
  EXPECT_EQ(macro_nodes("plan"), "part-plan-1@0,volume-plan-1@1,act-plan-1@2,act-plan-2@3");
}

TEST_F(StructureRoutesTest, DeletingAChapterNodeDeletesItsRowAndMovesTheLaterOnesDown) {
  // The rows with their text exist before the nodes do, and the nodes created below use the same
  // numbers 1 to 3.
  create_novel("cut");
  for (int number = 1; number <= 3; ++number)
    add_chapter("cut", number, "第" + std::to_string(number) + "章正文");
  const Json act = call("POST", base("cut") + "/nodes",
                        Json{{"node_type", "act"}, {"number", 1}, {"title", "幕"}})
                       .body["node"];
  std::string second;
  for (int number = 1; number <= 3; ++number) {
    const auto created = call("POST", base("cut") + "/nodes",
                              Json{{"node_type", "chapter"},
                                   {"number", number},
                                   {"title", "第" + std::to_string(number) + "章"},
                                   {"parent_id", act["id"]}});
    ASSERT_EQ(created.status, 200) << created.body.dump();
    // The middle chapter is the one to delete, so there is one before it that must stay and one
    // after it that must move.
    if (number == 2) second = created.body["node"]["id"];
  }
  const auto deleted = call("DELETE", base("cut") + "/nodes/" + second);
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  EXPECT_EQ(deleted.body, Json({{"success", true}}));
  const Json chapters = chapters_once_drained("cut", 2);
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[1]["number"], 2);
  // The text moved with its row: what was chapter 3 is now read under number 2.
  EXPECT_EQ(chapters[1]["content"], "第3章正文");
  const Json children =
      call("GET", base("cut") + "/children?parent_id=" + act["id"].get<std::string>())
          .body["children"];
  ASSERT_EQ(children.size(), 2u);
  // Only the number moves down. The title is the author's text and still says 3.
  EXPECT_EQ(children[1]["title"], "第3章");
  EXPECT_EQ(children[1]["number"], 2);
  // The count follows the renumbered row: 第3章正文 is five characters, the digit counting as one.
  EXPECT_EQ(children[1]["word_count"], 5);
}

TEST_F(StructureRoutesTest, ChaptersAddedByHandInOneActKeepTheirOwnNumbersAndText) {
  // Fault: two chapters added to one act before either was saved were both
  // numbered 1; both opened the same text, and deleting the empty one took
  // the other node and its saved prose along.
  create_novel("twin");
  const std::string act = call("POST", base("twin") + "/nodes",
                               Json{{"node_type", "act"}, {"number", 1}, {"title", "第一幕"}})
                              .body["node"]["id"];
  // No number is given, so the server has to choose one; that choice is what the two threads below
  // compete for.
  const Json by_hand = {{"node_type", "chapter"}, {"title", "第一章 刀痕"}, {"parent_id", act}};
  // Sized before the threads start and not resized after, because each thread writes through a
  // reference to its own element.
  std::vector<Answer> added(2);
  {
    std::vector<std::thread> adders;
    for (Answer& answer : added)
      adders.emplace_back(
          [&answer, &by_hand] { answer = call("POST", base("twin") + "/nodes", by_hand); });
    // Joined before the answers are read, and before the vector goes out of scope: destroying a
    // thread that is still joinable ends the program.
    for (std::thread& adder : adders) adder.join();
  }
  std::set<int> numbers;
  for (const Answer& answer : added) {
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    numbers.insert(answer.body["node"]["number"].get<int>());
  }
  // A set drops repeats, so two nodes both numbered 1 would leave a single entry. Which thread got
  // which number is not fixed, and so the test later looks nodes up by number.
  EXPECT_EQ(numbers, (std::set<int>{1, 2}));
  // A third one follows them; a number already on the tree is refused, on
  // create and on renumbering alike, and nothing is stored.
  const auto third = call("POST", base("twin") + "/nodes", by_hand);
  ASSERT_EQ(third.status, 200) << third.body.dump();
  EXPECT_EQ(third.body["node"]["number"], 3);
  Json duplicate = by_hand;
  duplicate["number"] = 1;
  const std::string taken =
      "第1章已在结构树上，章节号不能重复；请刷新结构树后重试，或不填章节号由系统顺延";
  expect_refusal(call("POST", base("twin") + "/nodes", duplicate), 409, taken);
  const std::string third_id = third.body["node"]["id"];
  expect_refusal(call("PUT", base("twin") + "/nodes/" + third_id, Json{{"number", 1}}), 409, taken);
  // The two created together and the third; the refused duplicate left no node behind.
  EXPECT_EQ(call("GET", base("twin") + "/children?parent_id=" + act).body["children"].size(), 3u);

  // Chapter 1 gets its text; chapter 2 was opened (an empty row) and is deleted.
  const auto node_of = [&](int number) {
    // Only the two nodes created together are searched. A number neither of them has gives an
    // empty string.
    for (const Answer& answer : added) {
      if (answer.body["node"]["number"] == number)
        return answer.body["node"]["id"].get<std::string>();
    }
    return std::string();
  };
  const std::string chapters = "/api/v1/novels/twin/chapters/";
  // Rows are made for chapters 1 and 2 only. Chapter 3 stays a node without a row, which the last
  // checks depend on.
  for (int number : {1, 2})
    ASSERT_EQ(call("POST", chapters + std::to_string(number) + "/ensure", Json::object()).status,
              200);
  ASSERT_EQ(call("PUT", chapters + "1", Json{{"content", "刀锋划过，留下一道痕。"}}).status, 200);
  const auto deleted = call("DELETE", base("twin") + "/nodes/" + node_of(2));
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();

  // Waits for one row: the deleted node takes its empty row along, and chapter 1 must keep its
  // own.
  const Json rows = chapters_once_drained("twin", 1);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["number"], 1);
  EXPECT_EQ(rows[0]["content"], "刀锋划过，留下一道痕。");
  const Json children = call("GET", base("twin") + "/children?parent_id=" + act).body["children"];
  ASSERT_EQ(children.size(), 2u) << children.dump();
  EXPECT_EQ(children[0]["id"], node_of(1));
  EXPECT_EQ(children[0]["number"], 1);
  // The surviving node still counts its saved prose, so deleting its neighbour did not cut it off
  // from its text.
  EXPECT_GT(children[0]["word_count"].get<int>(), 0);
  // The third chapter was never opened: no row follows the deleted one, so
  // nothing moves down.
  EXPECT_EQ(children[1]["id"], third_id);
  EXPECT_EQ(children[1]["number"], 3);
}

TEST_F(StructureRoutesTest, AChapterWrittenUnderAPlannedNumberTakesThatNode) {
  // Fault: appending chapter 1 hung a second chapter-1 node into the act
  // that already planned it.
  create_novel("planned");
  const std::string act = call("POST", base("planned") + "/nodes",
                               Json{{"node_type", "act"}, {"number", 1}, {"title", "幕"}})
                              .body["node"]["id"];
  // Created without a number as the first chapter of the book, so it plans chapter 1, the number
  // appended next.
  ASSERT_EQ(call("POST", base("planned") + "/nodes",
                 Json{{"node_type", "chapter"}, {"title", "夜渡"}, {"parent_id", act}})
                .status,
            200);
  add_chapter("planned", 1, "正文");
  const Json children =
      call("GET", base("planned") + "/children?parent_id=" + act).body["children"];
  // One child means the appended chapter joined the planned node. Its title stays the planned one,
  // and its count of 2 comes from the two characters of the new text.
  ASSERT_EQ(children.size(), 1u) << children.dump();
  EXPECT_EQ(children[0]["title"], "夜渡");
  EXPECT_EQ(children[0]["word_count"], 2);
}

TEST_F(StructureRoutesTest, APlanThatWouldOrphanAChapterOrThatCannotBeMadeIsRefused) {
  create_novel("guard");
  ASSERT_EQ(call("POST", base("guard") + "/create-default", Json{{"total_chapters", 30}}).status,
            200);
  // Hung under the third act on purpose, the one a two-act grid has no place for.
  ASSERT_EQ(call("POST", base("guard") + "/nodes",
                 Json{{"node_type", "chapter"},
                      {"number", 1},
                      {"title", "第1章"},
                      {"parent_id", "act-guard-3"}})
                .status,
            200);
  // This grid keeps acts 1 and 2. Act 3 would go and leave the chapter above without a parent, so
  // the whole plan is refused.
  const Json two_acts = {{"parts", 1}, {"volumes_per_part", 1}, {"acts_per_volume", 2}};
  const auto conflict = call("POST", base("guard") + "/create-default",
                             Json{{"total_chapters", 30}, {"structure_preference", two_acts}});
  EXPECT_EQ(conflict.status, 500);
  EXPECT_EQ(conflict.body["detail"], "重构导致部分已有正文的章节孤立");
  // All three acts are still there in their old order: the refusal came without a partly applied
  // plan.
  EXPECT_EQ(macro_nodes("guard"),
            "part-guard-1@0,volume-guard-1@1,act-guard-1@2,act-guard-2@3,act-guard-3@4");
  // A target the prompt's contract refuses ends the planning run: 503.
  const auto unplannable =
      call("POST", base("guard") + "/create-default", Json{{"total_chapters", 0}});
  EXPECT_EQ(unplannable.status, 503);
  // Only the name of the prompt is looked for, so the rest of the message may change freely.
  EXPECT_NE(unplannable.body["detail"].get<std::string>().find("planning-quick-macro"),
            std::string::npos)
      << unplannable.body.dump();
}

TEST_F(StructureRoutesTest, BadInputIsRefusedWithItsStatus) {
  create_novel("mine");
  create_novel("theirs");
  // A real node, but of the other book: the rows below use its id both as a parent and as a
  // target, and expect the same 404 as for an id that does not exist.
  const Json part = call("POST", base("theirs") + "/nodes",
                         Json{{"node_type", "part"}, {"number", 1}, {"title", "他人之部"}})
                        .body["node"];
  const std::string foreign = base("mine") + "/nodes/" + part["id"].get<std::string>();
  struct Row {
    const char* method;
    std::string path;
    // Empty for the DELETE rows, which are sent without a body; an empty JSON object is still a
    // body and is checked for its fields.
    std::optional<Json> body;
    int status;
    // The field path for the 422 rows, the message text for the 400 and 404 rows.
    std::string detail_or_field;
  };
  // One row pairs an unknown node with a bad number and expects 422, so the body is checked before
  // the node is looked up. The value 4294967297 is 2^32 + 1, which would become 1 if cut to 32
  // bits and so pass as a valid number.
  const Row rows[] = {
      {"POST", base("mine") + "/nodes",
       Json{{"node_type", "scene"}, {"number", 1}, {"title", "场"}}, 400,
       "结构节点类型“scene”无效，请选择部（part）、卷（volume）、幕（act）或章（chapter）"},
      {"POST", base("mine") + "/nodes", Json{{"node_type", "part"}, {"number", 1}}, 422,
       "body.title"},
      {"POST", base("mine") + "/nodes",
       Json{{"node_type", "part"}, {"number", "一"}, {"title", "部"}}, 422, "body.number"},
      {"POST", base("mine") + "/nodes",
       Json{{"node_type", "volume"}, {"number", 1}, {"title", "卷"}, {"parent_id", part["id"]}},
       404,
       "上级结构节点“" + part["id"].get<std::string>() + "”不存在，可能已被删除，请刷新后重试"},
      {"PUT", base("mine") + "/nodes/nope", Json{{"title", "t"}}, 404,
       "结构节点不存在，请刷新结构树后重试: nope"},
      {"PUT", foreign, Json{{"title", "t"}}, 404,
       "结构节点不存在，请刷新结构树后重试: " + part["id"].get<std::string>()},
      {"PUT", base("mine") + "/nodes/nope", Json{{"number", "x"}}, 422, "body.number"},
      {"DELETE", base("mine") + "/nodes/nope", std::nullopt, 404,
       "结构节点不存在，可能已被删除，请刷新结构树后重试"},
      {"DELETE", foreign, std::nullopt, 404, "结构节点不存在，可能已被删除，请刷新结构树后重试"},
      {"POST", base("mine") + "/reorder", Json::object(), 422, "body.node_ids"},
      {"POST", base("mine") + "/create-default",
       Json{{"structure_preference",
             {{"parts", 11}, {"volumes_per_part", 3}, {"acts_per_volume", 3}}}},
       422, "body.structure_preference.parts"},
      {"POST", base("mine") + "/create-default",
       Json{{"structure_preference", {{"acts_per_volume", 0}}}}, 422,
       "body.structure_preference.acts_per_volume"},
      {"POST", base("mine") + "/create-default", Json{{"total_chapters", "many"}}, 422,
       "body.total_chapters"},
      // Beyond int the number would wrap around into another value.
      {"POST", base("mine") + "/nodes",
       Json{{"node_type", "part"}, {"number", 4294967297LL}, {"title", "部"}}, 422, "body.number"},
      {"POST", base("mine") + "/create-default", Json{{"total_chapters", 4294967297LL}}, 422,
       "body.total_chapters"},
  };
  // Each row expects a refusal, so no row prepares anything for the next and their order is free.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    expect_refusal(call(row.method, row.path, row.body), row.status, row.detail_or_field);
  }
  // The foreign node is untouched, and the children route answers a null parent.
  EXPECT_EQ(call("GET", base("theirs")).body["tree"]["nodes"][0]["title"], "他人之部");
  EXPECT_EQ(call("GET", base("mine") + "/children").body,
            Json({{"parent_id", nullptr}, {"children", Json::array()}}));
  // Every node creation tried on this book was refused, so this also shows that updating the
  // ranges of an empty tree succeeds.
  EXPECT_EQ(call("POST", base("mine") + "/update-ranges").body, Json({{"success", true}}));
}

}  // namespace
