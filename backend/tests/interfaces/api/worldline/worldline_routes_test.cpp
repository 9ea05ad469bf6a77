// The worldline and snapshot routes of the real backend program: refusals,
// the path's book as the scope of every change, and a hard reset that keeps
// what it deletes.

#include <chrono>
#include <set>
#include <thread>

#include "../model_http_fixture.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"

namespace {

using Json = nlohmann::ordered_json;
namespace persistence = vellumor::persistence;

// A model connection is configured: the after-chapter pipeline, whose last
// step is the "CHAPTER" checkpoint, is built only then.
class WorldlineRoutesTest : public ModelHttpTest {
 protected:
  // Hands out the address of the object behind the fixture's db(), so complete() writes through
  // the same connection object as any other user of db().
  static persistence::DatabaseConnection* database() { return &db(); }

  static std::string worldline(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/worldline";
  }
  static std::string snapshots(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/snapshots";
  }

  // Sets the status straight in the chapters table instead of saving through a route. A number
  // without a row in this novel matches nothing and passes silently, so add the chapters first.
  static void complete(const std::string& novel_id, std::initializer_list<int> numbers) {
    // The guard lives until the function returns, so it spans the updates and the commit that
    // follows them.
    persistence::SqliteWritesBypass direct;
    for (int number : numbers) {
      database()->get_connection().execute(
          "UPDATE chapters SET status = 'completed' WHERE novel_id = ? AND number = ?",
          nlohmann::json::array({novel_id, number}));
    }
    database()->get_connection().commit();
  }

  // Counts the graph's nodes with the given trigger_type. The graph is const, and a const JSON
  // lookup cannot add a missing key, so the caller must pass an answer that really holds "nodes".
  static std::size_t nodes_of(const Json& graph, const std::string& trigger) {
    std::size_t n = 0;
    for (const auto& node : graph["nodes"]) n += node["trigger_type"] == trigger ? 1 : 0;
    return n;
  }
};

TEST_F(WorldlineRoutesTest, RefusalsNameWhatWasWrong) {
  create_novel("wl-bad");
  // The conversion to a string throws if the creation was refused and gave no id, which ends the
  // test here rather than in a later request.
  const std::string cp = call("POST", worldline("wl-bad") + "/checkpoints", Json{{"name", "起点"}})
                             .body["checkpoint_id"];
  // One request and the refusal it must get. A body of std::nullopt stands for no body at all,
  // which differs from an empty object; the last field holds either the message or, for an invalid
  // body, the path of the offending field.
  struct Case {
    const char* method;
    std::string path;
    std::optional<Json> body;
    int status;
    std::string detail_or_field;
  };
  // The book is checked before anything else: "{}" to the checkpoints of "nobody" gives 404, while
  // the same body for "wl-bad" gives 422 for the missing name. Likewise checkpoint "x" of "nobody"
  // is refused for the book, not the checkpoint. A list element is named by its index, so the
  // number 1 in active_foreshadows is reported as ".0". A missing snapshot gives 404 when read or
  // deleted but 400 on rollback.
  const std::vector<Case> kCases = {
      {"GET", worldline("nobody") + "/graph", std::nullopt, 404, "小说不存在: nobody"},
      {"POST", worldline("nobody") + "/checkpoints", Json::object(), 404, "小说不存在: nobody"},
      {"POST", worldline("nobody") + "/checkpoints/x/hard-reset", std::nullopt, 404,
       "小说不存在: nobody"},
      {"GET", snapshots("nobody"), std::nullopt, 404, "小说不存在: nobody"},
      {"POST", snapshots("nobody") + "/x/rollback", std::nullopt, 404, "小说不存在: nobody"},
      {"POST", worldline("wl-bad") + "/checkpoints", Json::object(), 422, "body.name"},
      {"POST", worldline("wl-bad") + "/checkpoints", Json{{"name", "x"}, {"story_state", "text"}},
       422, "body.story_state"},
      {"POST", worldline("wl-bad") + "/checkpoints",
       Json{{"name", "x"}, {"active_foreshadows", {1}}}, 422, "body.active_foreshadows.0"},
      {"POST", worldline("wl-bad") + "/branches", Json{{"name", "alt"}}, 422,
       "body.from_checkpoint_id"},
      {"POST", worldline("wl-bad") + "/branches/none/merge", Json::object(), 422,
       "source_branch_not_found"},
      {"POST", worldline("wl-bad") + "/checkpoints/none/checkout", std::nullopt, 404,
       "checkpoint 不存在: none"},
      {"GET", worldline("wl-bad") + "/checkpoints/none", std::nullopt, 404,
       "检查点“none”不存在，可能已被删除，请刷新后重试"},
      {"PUT", worldline("wl-bad") + "/branches/none", Json::object(), 404,
       "分支“none”不存在，可能已被删除，请刷新后重试"},
      {"POST", snapshots("wl-bad"), Json{{"name", "x"}}, 422, "body.trigger_type"},
      {"GET", snapshots("wl-bad") + "/none", std::nullopt, 404,
       "快照“none”不存在，可能已被删除，请刷新后重试"},
      {"POST", snapshots("wl-bad") + "/none/rollback", std::nullopt, 400, "快照不存在：none"},
      {"DELETE", snapshots("wl-bad") + "/none", std::nullopt, 404,
       "快照“none”不存在，可能已被删除，请刷新后重试"},
  };
  for (const auto& c : kCases) {
    // All cases share the call below, so this trace is what tells which request failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expect_refusal(call(c.method, c.path, c.body), c.status, c.detail_or_field);
  }
  // A book without checkpoints draws an empty graph; an unbound storyline has no branch.
  create_novel("wl-empty");
  // Json is ordered_json, whose objects compare as sequences, so the keys must also arrive in this
  // order.
  EXPECT_EQ(call("GET", worldline("wl-empty") + "/graph").body, (Json{{"nodes", Json::array()},
                                                                      {"edges", Json::array()},
                                                                      {"branches", Json::array()},
                                                                      {"head_id", nullptr}}));
  // Having no branch is an ordinary answer here, 200 with a JSON null, unlike the 404 for an
  // unknown branch id.
  const auto unbound = call("GET", worldline("wl-bad") + "/branches/by-storyline/none");
  EXPECT_EQ(unbound.status, 200);
  EXPECT_TRUE(unbound.body.is_null());
  // A merge of a branch without head.
  const auto branch = call("POST", worldline("wl-bad") + "/branches",
                           Json{{"name", "alt"}, {"from_checkpoint_id", cp}});
  ASSERT_EQ(branch.status, 201) << branch.body.dump();
}

// Fault: the single read, the delete and the branch update acted on any
// book's row whatever the path's book was.
TEST_F(WorldlineRoutesTest, AnotherBooksRowsAreNeitherReadNorChanged) {
  // Both books exist, so the refusals below come from the mismatch between the path's book and the
  // row's book, not from an unknown novel.
  create_novel("wl-own");
  create_novel("wl-thief");
  const std::string cp = call("POST", worldline("wl-own") + "/checkpoints", Json{{"name", "原点"}})
                             .body["checkpoint_id"];
  const std::string branch = call("POST", worldline("wl-own") + "/branches",
                                  Json{{"name", "alt"}, {"from_checkpoint_id", cp}})
                                 .body["branch_id"];
  const std::string snap =
      call("POST", snapshots("wl-own"), Json{{"trigger_type", "MANUAL"}, {"name", "快照"}})
          .body["snapshot_id"];

  // The wording is the same as for an id that does not exist, so this answer does not reveal that
  // another book has the checkpoint. The snapshot read further down does say so, with 403.
  expect_refusal(call("GET", worldline("wl-thief") + "/checkpoints/" + cp), 404,
                 "检查点“" + cp + "”不存在，可能已被删除，请刷新后重试");
  // The delete answers 204 although it removes nothing; only the later read through "wl-own"
  // proves that the checkpoint survived.
  EXPECT_EQ(call("DELETE", worldline("wl-thief") + "/checkpoints/" + cp).status, 204);
  expect_refusal(call("PUT", worldline("wl-thief") + "/branches/" + branch, Json{{"name", "偷改"}}),
                 404, "分支“" + branch + "”不存在，可能已被删除，请刷新后重试");
  expect_refusal(call("POST", worldline("wl-thief") + "/checkpoints/" + cp + "/checkout"), 404,
                 "checkpoint 不属于该作品");
  expect_refusal(call("GET", snapshots("wl-thief") + "/" + snap), 403,
                 "这个快照属于另一本书，不能在本书中打开：请从本书的快照列表中选择");
  // Rollback reports the wrong book with 400, where reading and deleting the same snapshot give
  // 403.
  expect_refusal(call("POST", snapshots("wl-thief") + "/" + snap + "/rollback"), 400,
                 "快照不属于该作品");
  expect_refusal(call("DELETE", snapshots("wl-thief") + "/" + snap), 403, "快照不属于该作品");

  EXPECT_EQ(call("GET", worldline("wl-own") + "/checkpoints/" + cp).status, 200);
  // The book has one branch besides the one made here, and it is listed first, so index 1 is
  // "alt". Its unchanged name shows that the refused rename left no trace.
  const auto branches = call("GET", worldline("wl-own") + "/branches").body;
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[1]["name"], "alt");
  EXPECT_EQ(call("GET", snapshots("wl-own") + "/" + snap).status, 200);
  // The thief's refused checkout stored nothing, not even a stash.
  EXPECT_EQ(call("GET", worldline("wl-thief") + "/graph").body["nodes"], Json::array());
}

TEST_F(WorldlineRoutesTest, AHardResetKeepsWhatItDeletesAndASnapshotReachesTheChronicles) {
  create_novel("wl-book");
  const auto write = [](int number) {
    add_chapter("wl-book", number, "第" + std::to_string(number) + "章的正文。");
  };
  write(1);
  write(2);
  complete("wl-book", {1});  // chapter 2 stays a draft: the checkpoint keeps it all the same
  // The checkpoint must be taken between chapters 2 and 3: what exists at this moment is what the
  // reset keeps, and chapters 3 and 4 are what it deletes.
  const std::string target =
      call("POST", worldline("wl-book") + "/checkpoints", Json{{"name", "两章"}})
          .body["checkpoint_id"];
  write(3);
  write(4);
  // Being completed does not protect a chapter from the reset: both of these are deleted, while
  // the draft chapter 2 stays.
  complete("wl-book", {3, 4});
  const auto reset = call("POST", worldline("wl-book") + "/checkpoints/" + target + "/hard-reset");
  ASSERT_EQ(reset.status, 200) << reset.body.dump();
  EXPECT_EQ(reset.body["deleted_chapters"], 2);
  EXPECT_EQ(reset.body["restored_chapters"], 2);
  EXPECT_EQ(reset.body["message"], "hard_reset 完成");
  EXPECT_EQ(call("GET", "/api/v1/novels/wl-book/chapters").body.size(), 2u);
  // The deleted chapters' numbers still answer on the drafts route, each with exactly one draft
  // holding the full old text. That is how the reset keeps what it removes.
  for (int number : {3, 4}) {
    const auto drafts =
        call("GET", "/api/v1/novels/wl-book/chapters/" + std::to_string(number) + "/drafts").body;
    ASSERT_EQ(drafts.size(), 1u) << drafts.dump();
    EXPECT_EQ(drafts[0]["source"], "hard_reset");
    EXPECT_EQ(drafts[0]["content"], "第" + std::to_string(number) + "章的正文。");
  }
  const auto graph = call("GET", worldline("wl-book") + "/graph").body;
  // The reset adds a PRE_RESET node to the graph, yet the head ends on the target checkpoint and
  // not on that node.
  EXPECT_EQ(graph["head_id"], target);
  EXPECT_EQ(nodes_of(graph, "PRE_RESET"), 1u);

  // A snapshot shows in the chronicles at once, and its detail holds the pointers.
  const auto snap =
      call("POST", snapshots("wl-book"), Json{{"trigger_type", "MANUAL"}, {"name", "手动快照"}});
  ASSERT_EQ(snap.status, 201) << snap.body.dump();
  EXPECT_EQ(snap.body["message"], "快照已创建");
  const auto detail =
      call("GET", snapshots("wl-book") + "/" + snap.body["snapshot_id"].get<std::string>()).body;
  // Two pointers, one for each chapter left after the reset; the deleted 3 and 4 are not among
  // them.
  EXPECT_EQ(detail["chapter_pointers"].size(), 2u);
  const auto listed = call("GET", snapshots("wl-book")).body["snapshots"];
  ASSERT_EQ(listed.size(), 1u);
  // The list leaves the pointers empty even though the same snapshot's detail holds two, so read
  // them from the detail.
  EXPECT_EQ(listed[0]["chapter_pointers"], Json::array());
  EXPECT_EQ(listed[0]["parent_snapshot_id"], nullptr);
  // The snapshot may sit in any row, so the flag gathers over all of them and the test does not
  // depend on its place.
  bool in_chronicles = false;
  const auto chronicles = call("GET", "/api/v1/novels/wl-book/chronicles").body;
  for (const auto& row : chronicles["rows"]) {
    for (const auto& item : row["snapshots"])
      in_chronicles = in_chronicles || item["name"] == "手动快照";
  }
  EXPECT_TRUE(in_chronicles) << chronicles.dump();
}

// A checkout says what it moved and that no chapter's text changed: the
// chapter written after the checkpoint, and its text, are still there.
TEST_F(WorldlineRoutesTest, ACheckoutSaysWhatItMovedAndLeavesTheChapters) {
  create_novel("wl-co");
  add_chapter("wl-co", 1, "第一章的正文。");
  const std::string target =
      call("POST", worldline("wl-co") + "/checkpoints", Json{{"name", "一章"}})
          .body["checkpoint_id"];
  add_chapter("wl-co", 2, "后来写的第二章。");
  const auto answer = call("POST", worldline("wl-co") + "/checkpoints/" + target + "/checkout");
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["chapter_text_changed"], false);
  EXPECT_EQ(answer.body["deleted_chapters"], 0);
  // Asserted rather than expected because back() on the next line needs an array; a null there
  // would throw instead of failing with the body printed.
  ASSERT_TRUE(answer.body["restored_state"].is_array()) << answer.body.dump();
  EXPECT_EQ(answer.body["restored_state"].back(), "head");
  const auto chapters = call("GET", "/api/v1/novels/wl-co/chapters").body;
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_EQ(chapters[1]["content"], "后来写的第二章。");
  // The head did move to the checkpoint, although chapter 2, written after it, is still in the
  // book.
  EXPECT_EQ(call("GET", worldline("wl-co") + "/graph").body["head_id"], target);
}

// Each saved chapter leaves one "CHAPTER" checkpoint on "main" once its
// after-chapter work has run (creating a chapter runs no such work).
TEST_F(WorldlineRoutesTest, EverySaveLeavesOneChapterCheckpointOnMain) {
  answer_with("{}");  // every model step answers at once, so the pipeline reaches its checkpoint
                      // step quickly
  create_novel("wl-saves");
  add_chapter("wl-saves", 1, "草稿。");
  add_chapter("wl-saves", 2, "草稿。");
  // A failed ASSERT leaves only this lambda, not the test, so after a refused save the test still
  // goes on to the wait, which then runs to its limit.
  const auto save = [](int number, const std::string& text) {
    const auto saved = call("PUT", "/api/v1/novels/wl-saves/chapters/" + std::to_string(number),
                            Json{{"content", text}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  };
  // Polls up to 240 times with 250 ms between tries, about 60 seconds plus the requests. Running
  // out is no failure in itself: the last graph is returned and the caller must check the count.
  const auto wait_for_nodes = [](std::size_t wanted) {
    Json graph;
    for (int tries = 0; tries < 240; ++tries) {
      graph = call("GET", worldline("wl-saves") + "/graph").body;
      // The test is "at least", so a surplus checkpoint ends the wait too and is then caught by
      // the exact count after it.
      if (nodes_of(graph, "CHAPTER") >= wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return graph;
  };

  save(1, "第一章：林羽走进雨夜的城门。");
  // Chapter 1's checkpoint is awaited before chapter 2 is saved, so the after-chapter work of the
  // two saves does not overlap. The graph is dropped here, as the final count covers both.
  wait_for_nodes(1);
  save(2, "第二章：城中灯火一盏盏熄灭。");
  const Json graph = wait_for_nodes(2);
  ASSERT_EQ(nodes_of(graph, "CHAPTER"), 2u) << graph.dump();
  // A set ignores the order of the nodes. Together with the count of exactly two it also rules out
  // duplicates: two checkpoints of chapter 1 would collapse into one name and not match.
  std::set<std::string> names;
  for (const auto& node : graph["nodes"]) {
    if (node["trigger_type"] != "CHAPTER") continue;
    names.insert(node["name"].get<std::string>());
    EXPECT_EQ(node["branch_name"], "main") << node.dump();
  }
  EXPECT_EQ(names, (std::set<std::string>{"第1章自动快照", "第2章自动快照"}));
}

}  // namespace
