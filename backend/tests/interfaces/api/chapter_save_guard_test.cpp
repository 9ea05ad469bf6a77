// The editor's save names the chapter it opened and the version of the text
// it was based on. Saved by number alone, a save after the open chapter was
// deleted wrote its text over the chapter that moved into its number, and
// the later of two tabs silently replaced the earlier one's text.

#include <string>
#include <vector>

#include "manuscript_http_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

class ChapterSaveGuardTest : public ManuscriptHttpTest {
 protected:
  static std::string chapters(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/chapters";
  }
  static std::string chapter(const std::string& novel_id, int number) {
    return chapters(novel_id) + "/" + std::to_string(number);
  }

  // A book of `count` chapters, each under one act of its structure tree
  // (the tree is where the author deletes a chapter); answers the chapter
  // nodes' ids in number order.
  static std::vector<std::string> book_with_tree(const std::string& novel_id, int count) {
    create_novel(novel_id);
    // The chapters first: one written into a book with an act takes its
    // place in the tree by itself.
    for (int number = 1; number <= count; ++number) {
      add_chapter(novel_id, number, "第" + std::to_string(number) + "章作者的正文");
    }
    const std::string tree = "/api/v1/novels/" + novel_id + "/structure/nodes";
    const Json act =
        call("POST", tree, Json{{"node_type", "act"}, {"number", 1}, {"title", "幕"}}).body["node"];
    std::vector<std::string> nodes;
    for (int number = 1; number <= count; ++number) {
      const auto node = call("POST", tree,
                             Json{{"node_type", "chapter"},
                                  {"number", number},
                                  {"title", "第" + std::to_string(number) + "章"},
                                  {"parent_id", act["id"]}});
      EXPECT_EQ(node.status, 200) << node.body.dump();
      nodes.push_back(node.body["node"]["id"]);
    }
    return nodes;
  }

  static Json save(const std::string& content, const Json& opened) {
    return Json{
        {"content", content}, {"chapter_id", opened["id"]}, {"base_version", opened["version"]}};
  }

  static std::vector<std::string> draft_texts(const std::string& novel_id, int number,
                                              const std::string& source) {
    std::vector<std::string> texts;
    for (const Json& draft : call("GET", chapter(novel_id, number) + "/drafts").body) {
      if (draft["source"] == source) texts.push_back(draft["content"]);
    }
    return texts;
  }
};

TEST_F(ChapterSaveGuardTest, ASaveForAChapterThatWasDeletedOrMovedIsRefusedAndWritesNothing) {
  const auto nodes = book_with_tree("gone", 4);
  const Json second = call("GET", chapter("gone", 2)).body;
  const Json fourth = call("GET", chapter("gone", 4)).body;
  ASSERT_TRUE(second["version"].is_string()) << second.dump();

  // The author deletes chapter 2 with chapter 2 open: the old chapter 3 is 2
  // now, and chapter 4 is 3.
  ASSERT_EQ(call("DELETE", "/api/v1/novels/gone/structure/nodes/" + nodes[1]).status, 200);
  ASSERT_EQ(call("GET", chapters("gone")).body.size(), 3u);

  struct Row {
    std::string name;
    int number;
    Json opened;
    std::string code;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"the open chapter was deleted", 2, second, "CHAPTER_GONE",
       "你打开的那一章已被删除，本次保存未写入"},
      {"the open chapter moved down", 4, fourth, "CHAPTER_MOVED", "它现在是第3章"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto refused =
        call("PUT", chapter("gone", row.number), save("删掉的那章的字", row.opened));
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    EXPECT_EQ(refused.body["code"], row.code);
    EXPECT_NE(refused.body["detail"].get<std::string>().find(row.says), std::string::npos)
        << refused.body.dump();
  }
  const Json left = call("GET", chapters("gone")).body;
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0]["content"], "第1章作者的正文");
  EXPECT_EQ(left[1]["content"], "第3章作者的正文");
  EXPECT_EQ(left[2]["content"], "第4章作者的正文");
  EXPECT_TRUE(draft_texts("gone", 2, "save_conflict").empty());

  // The chapter that moved, saved under its new number, is saved.
  const auto moved = call("PUT", chapter("gone", 3), save("第四章改过了", fourth));
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["id"], fourth["id"]);
  EXPECT_EQ(call("GET", chapter("gone", 3)).body["content"], "第四章改过了");
}

TEST_F(ChapterSaveGuardTest, TheLaterOfTwoTabsIsRefusedAndNoTextIsLostWhateverTheAuthorChooses) {
  book_with_tree("tabs", 1);
  const Json first_tab = call("GET", chapter("tabs", 1)).body;
  const Json second_tab = first_tab;

  const auto earlier = call("PUT", chapter("tabs", 1), save("第一个窗口的修改", first_tab));
  ASSERT_EQ(earlier.status, 200) << earlier.body.dump();
  EXPECT_NE(earlier.body["version"], first_tab["version"]);

  const auto later = call("PUT", chapter("tabs", 1), save("第二个窗口的修改", second_tab));
  EXPECT_EQ(later.status, 409) << later.body.dump();
  EXPECT_EQ(later.body["code"], "CHAPTER_CHANGED");
  EXPECT_EQ(later.body["detail"].get<std::string>().rfind("本章已在别处修改", 0), 0u)
      << later.body.dump();
  EXPECT_NE(later.body["detail"].get<std::string>().find("已存入「历史草稿」"), std::string::npos);
  EXPECT_EQ(call("GET", chapter("tabs", 1)).body["content"], "第一个窗口的修改");
  EXPECT_EQ(draft_texts("tabs", 1, "save_conflict"), std::vector<std::string>{"第二个窗口的修改"});

  // Keeping both: the newer text is kept as a draft, then the save names it.
  const Json newer = call("GET", chapter("tabs", 1)).body;
  ASSERT_EQ(call("POST", chapter("tabs", 1) + "/drafts", Json{{"source", "kept_both"}}).status,
            201);
  const auto kept = call("PUT", chapter("tabs", 1), save("第二个窗口的修改", newer));
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_EQ(call("GET", chapter("tabs", 1)).body["content"], "第二个窗口的修改");
  EXPECT_EQ(draft_texts("tabs", 1, "kept_both"), std::vector<std::string>{"第一个窗口的修改"});

  // The answer's version is the next save's base; a save that names no base
  // is taken as it always was.
  const auto unchanged = call("PUT", chapter("tabs", 1), save("又改了一次", kept.body));
  EXPECT_EQ(unchanged.status, 200) << unchanged.body.dump();
  const auto legacy = call("PUT", chapter("tabs", 1), Json{{"content", "旧调用照旧保存"}});
  EXPECT_EQ(legacy.status, 200) << legacy.body.dump();
  EXPECT_EQ(call("GET", chapter("tabs", 1)).body["content"], "旧调用照旧保存");
}

// Edits the desk never saved, about to be replaced by a text written into
// the chapter from elsewhere, are kept as a draft of the chapter they were
// written in, and never filed under another one.
TEST_F(ChapterSaveGuardTest, AnUnsavedTextIsKeptAsADraftOfTheChapterItWasWrittenFor) {
  const auto nodes = book_with_tree("kept", 3);
  const Json second = call("GET", chapter("kept", 2)).body;
  const auto kept = call(
      "POST", chapter("kept", 2) + "/drafts",
      Json{{"source", "unsaved_edits"}, {"content", "没存的几句"}, {"chapter_id", second["id"]}});
  ASSERT_EQ(kept.status, 201) << kept.body.dump();
  EXPECT_EQ(draft_texts("kept", 2, "unsaved_edits"), std::vector<std::string>{"没存的几句"});
  EXPECT_EQ(call("GET", chapter("kept", 2)).body["content"], "第2章作者的正文");

  ASSERT_EQ(call("DELETE", "/api/v1/novels/kept/structure/nodes/" + nodes[1]).status, 200);
  const auto refused = call(
      "POST", chapter("kept", 2) + "/drafts",
      Json{{"source", "unsaved_edits"}, {"content", "又写了几句"}, {"chapter_id", second["id"]}});
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["code"], "CHAPTER_GONE");
  EXPECT_NE(refused.body["detail"].get<std::string>().find("请先复制留下这段文字"),
            std::string::npos);
  for (const Json& draft : call("GET", chapter("kept", 2) + "/drafts").body)
    EXPECT_NE(draft["content"], "又写了几句");
  // A blank text is nothing to keep; without a text the stored one is kept, as before.
  EXPECT_EQ(call("POST", chapter("kept", 2) + "/drafts",
                 Json{{"source", "unsaved_edits"}, {"content", "  "}})
                .status,
            422);
  EXPECT_EQ(call("POST", chapter("kept", 2) + "/drafts", Json{{"source", "pre_regen"}}).status,
            201);
  EXPECT_EQ(draft_texts("kept", 2, "pre_regen"), std::vector<std::string>{"第3章作者的正文"});
}

}  // namespace
