// The story as it is after an author deletes and resets, on the real
// program: five chapters written by hand (drafts, never approved), two
// corrections of chapter 3's story state, a checkout of the chapter-3
// checkpoint and back, a delete of chapter 2 and a reset to that checkpoint.
// Every later read (the evolution panel, the gate, the knowledge search and
// the next chapter's context) then sees only the chapters that stayed, with
// both corrections in force.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../model_http_fixture.h"
#include "support/embedding_settings.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kBook = "sd-book";
// One place per chapter: each chapter's text, and what is derived from it,
// carries its place's name.
const std::vector<std::string> kPlaces = {"甲寨", "乙寨", "丙寨", "丁寨", "戊寨"};

class StoryStateAfterDeletesTest : public ModelHttpTest {
 protected:
  static std::string base() { return std::string("/api/v1/novels/") + kBook; }

  static std::string text_of(int number) {
    const std::string& place = kPlaces[static_cast<std::size_t>(number - 1)];
    return "第" + std::to_string(number) + "章。夜里风紧，林远在" + place + "口等人，" + place +
           "的灯一盏盏熄了。最后他来到" + place + "外面。";
  }

  // Polls `path` until `ready` holds of the answer, with a generous bound
  // for a loaded machine.
  static Json await(const std::string& method, const std::string& path,
                    const std::function<bool(const Json&)>& ready,
                    const std::optional<Json>& body = std::nullopt) {
    Answer answer;
    for (int attempt = 0; attempt < 600; ++attempt) {
      answer = call(method, path, body);
      if (answer.status == 200 && ready(answer.body)) return answer.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << path << " never got ready: " << answer.body.dump().substr(0, 600);
    return answer.body;
  }

  static std::string checkpoint_named(const Json& graph, const std::string& name) {
    for (const auto& node : graph["nodes"]) {
      if (node["name"] == name) return node["id"].get<std::string>();
    }
    return "";
  }

  // The current (non-stale) evolution snapshots, by chapter number.
  static std::map<int, Json> current_snapshots() {
    std::map<int, Json> current;
    const auto answer = call("GET", base() + "/evolution/snapshots");
    for (const auto& snapshot : answer.body["snapshots"]) {
      if (snapshot["status"] != "stale") current[snapshot["chapter_number"].get<int>()] = snapshot;
    }
    return current;
  }

  // Saves chapter `number` by hand and waits for its after-chapter work to
  // leave the chapter's checkpoint and story state.
  static void write_chapter(int number) {
    add_chapter(kBook, number, "初稿。");
    const auto saved = call("PUT", base() + "/chapters/" + std::to_string(number),
                            Json{{"content", text_of(number)}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    const std::string name = "第" + std::to_string(number) + "章自动快照";
    await("GET", base() + "/worldline/graph",
          [&](const Json& graph) { return !checkpoint_named(graph, name).empty(); });
    const std::string place = kPlaces[static_cast<std::size_t>(number - 1)];
    for (int attempt = 0; attempt < 600; ++attempt) {
      const auto current = current_snapshots();
      const auto found = current.find(number);
      if (found != current.end() &&
          found->second["ending_state"]["scene"].value("location", "").find(place) !=
              std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "chapter " << number << " never got its story state";
  }

  static void expect_no_deleted_place(const std::string& what, const std::string& text) {
    for (const char* gone : {"乙寨", "丁寨", "戊寨"}) {
      EXPECT_EQ(text.find(gone), std::string::npos)
          << what << " still holds the deleted chapter's " << gone;
    }
  }
};

TEST_F(StoryStateAfterDeletesTest, AfterADeleteAndAResetEveryReadSeesTheBookAsItIs) {
  answer_with("{}");  // every model step answers at once; the chapter texts themselves are indexed
  ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/", embedding_settings("local")).status, 200);
  create_novel(kBook);
  // An act for the chapters to hang under, so that chapter 2 can be deleted from the tree.
  ASSERT_EQ(
      call("POST", base() + "/structure/nodes", Json{{"node_type", "act"}, {"title", "第一幕"}})
          .status,
      200);
  for (int number = 1; number <= 5; ++number) write_chapter(number);
  if (HasFailure()) return;
  const std::string chapter3 =
      checkpoint_named(call("GET", base() + "/worldline/graph").body, "第3章自动快照");
  ASSERT_FALSE(chapter3.empty());

  // Two corrections of chapter 3: both hold at once, before any save.
  const Json first = Json::array(
      {Json{{"op", "add"}, {"path", "/characters/张三"}, {"value", {{"status", "dead"}}}}});
  const Json second = Json::array(
      {Json{{"op", "add"}, {"path", "/characters/李四"}, {"value", {{"status", "dead"}}}}});
  for (const Json& patches : {first, second}) {
    const auto corrected =
        call("POST", base() + "/evolution/snapshots/3/overrides", Json{{"patches", patches}});
    ASSERT_EQ(corrected.status, 200) << corrected.body.dump();
  }
  EXPECT_EQ(current_snapshots()[3]["ending_state"]["characters"].size(), 2u);

  // A checkout moves the story state only, and says so; then back again.
  const auto checkout = call("POST", base() + "/worldline/checkpoints/" + chapter3 + "/checkout");
  ASSERT_EQ(checkout.status, 200) << checkout.body.dump();
  EXPECT_EQ(checkout.body["chapter_text_changed"], false);
  EXPECT_EQ(call("GET", base() + "/chapters").body.size(), 5u);
  const auto back = call("POST", base() + "/worldline/checkpoints/" +
                                     checkout.body["stash_id"].get<std::string>() + "/checkout");
  ASSERT_EQ(back.status, 200) << back.body.dump();

  // Chapter 2 goes; the later ones move down.
  const auto deleted =
      call("DELETE", base() + "/structure/nodes/chapter-" + std::string(kBook) + "-2");
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  await("GET", base() + "/chapters", [](const Json& chapters) { return chapters.size() == 4; });

  // The reset keeps what existed at chapter 3's checkpoint (chapters 1 and
  // the old 3, never approved) and deletes only what came after it.
  const auto reset = call("POST", base() + "/worldline/checkpoints/" + chapter3 + "/hard-reset");
  ASSERT_EQ(reset.status, 200) << reset.body.dump();
  EXPECT_EQ(reset.body["deleted_chapters"], 2);
  const auto chapters = call("GET", base() + "/chapters").body;
  ASSERT_EQ(chapters.size(), 2u) << chapters.dump().substr(0, 400);
  EXPECT_EQ(chapters[0]["content"], text_of(1));
  EXPECT_EQ(chapters[1]["content"], text_of(3));
  EXPECT_EQ(chapters[1]["number"], 2);

  // The evolution panel: one state per chapter that stayed, the old
  // chapter 3's (now 2) with both corrections.
  const auto current = current_snapshots();
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current.begin()->first, 1);
  EXPECT_EQ(current.rbegin()->first, 2);
  const Json& last = current.rbegin()->second;
  EXPECT_NE(last["ending_state"]["scene"].value("location", "").find("丙寨"), std::string::npos)
      << last.dump();
  EXPECT_EQ(last["ending_state"]["characters"]["张三"]["status"], "dead");
  EXPECT_EQ(last["ending_state"]["characters"]["李四"]["status"], "dead");
  for (const auto& [number, snapshot] : current) {
    expect_no_deleted_place("story state", snapshot["ending_state"].dump());
  }

  // The gate of the next chapter reads that state: both corrections hold.
  const auto gate =
      call("POST", base() + "/evolution/gate",
           Json{{"chapter_number", 3}, {"outline_content", "张三与李四在丙寨外面并肩拔剑。"}});
  ASSERT_EQ(gate.status, 200) << gate.body.dump();
  int dead_reappear = 0;
  for (const auto& violation : gate.body["violations"])
    dead_reappear += violation["type"] == "DEAD_CHARACTER_REAPPEARS";
  EXPECT_EQ(dead_reappear, 2) << gate.body.dump();

  // Search and the next chapter's context find nothing of the deleted chapters.
  for (const char* query : {"乙寨", "丁寨", "戊寨", "林远"}) {
    const auto found =
        call("GET", base() + "/knowledge/search?q=" + httplib::detail::encode_query_param(query));
    ASSERT_EQ(found.status, 200) << found.body.dump();
    expect_no_deleted_place(std::string("search ") + query, found.body.dump());
  }
  const auto context =
      call("POST", base() + "/context/retrieve",
           Json{{"chapter_number", 3}, {"outline", "林远在夜里继续赶路。"}, {"max_tokens", 20000}});
  ASSERT_EQ(context.status, 200) << context.body.dump();
  const std::string layers =
      context.body["layer1"].dump() + context.body["layer2"].dump() + context.body["layer3"].dump();
  expect_no_deleted_place("context", layers);
  EXPECT_NE(layers.find("丙寨"), std::string::npos)
      << "the chapter that stayed reaches the context";
  EXPECT_NE(layers.find("张三"), std::string::npos) << "the corrections reach the context";
  EXPECT_NE(layers.find("李四"), std::string::npos);
}

}  // namespace
