/*
 * Checks the continuity ledger, which sums up for one chapter what the chapters just before it
 * left behind. The tests put chapter rows or tree nodes into the fixture's database and build the
 * ledger for a chapter number. They then compare the window of recent chapters, the previous
 * ending and the planned handoff, and the ledger's text and JSON forms.
 */
#include "application/planning/chapter_continuity_ledger.h"

#include <gtest/gtest.h>

#include "act_planning_fixture.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

class ChapterContinuityLedgerTest : public ActPlanningTest {
 protected:
  void add_row(int number, const std::string& title, const std::string& content,
               const std::string& outline = "") {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, outline, status) VALUES (?, "
        "?, ?, ?, ?, ?, ?)",
        nlohmann::json::array(
            {"row-" + std::to_string(number), "n1", number, title, content, outline, "draft"}));
    connection.commit();
  }
  // The act row goes under act_chapter_plan, the same metadata key that confirming an act fills.
  // With the null default the node keeps its metadata untouched.
  void add_node(int number, const Json& act_row = nullptr, const std::string& outline = "") {
    domain::StoryNode node("chapter-n1-chapter-" + std::to_string(number), "n1",
                           domain::NodeType::kChapter, number, "节点" + std::to_string(number),
                           number);
    if (!outline.empty()) node.outline = outline;
    if (!act_row.is_null()) node.metadata = {{"act_chapter_plan", act_row}};
    nodes_->save(node);
  }
  ContinuityLedger build(int chapter_number) {
    return ChapterContinuityLedgerService(chapters_.get(), nodes_.get())
        .build_for_chapter("n1", chapter_number);
  }
};

TEST_F(ChapterContinuityLedgerTest, WindowsLookBackThreeChapters) {
  struct Case {
    const char* name;
    std::vector<int> rows;
    int chapter;
    std::vector<int> window;
    std::string previous_ending;
  };
  // The window goes by chapter number, not by the last three rows found. Chapter 5 looks at 2 to
  // 4, so with rows 1 and 2 alone it gets just row 2, whose text also serves as the previous
  // ending.
  const Case cases[] = {
      {"first chapter", {1, 2}, 1, {}, ""},
      {"chapter 5 of four rows", {1, 2, 3, 4}, 5, {2, 3, 4}, "正文4"},
      {"chapter 5 of two rows", {1, 2}, 5, {2}, "正文2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left from the case before would show up in the next
    // window.
    db_->get_connection().execute("DELETE FROM chapters");
    db_->get_connection().commit();
    for (int number : c.rows)
      add_row(number, "章" + std::to_string(number), "正文" + std::to_string(number));
    const ContinuityLedger ledger = build(c.chapter);
    std::vector<int> window;
    for (const auto& event : ledger.recent_events) window.push_back(event.number);
    EXPECT_EQ(window, c.window);
    EXPECT_EQ(ledger.previous_ending, c.previous_ending);
  }
  // Rows 1 and 2 are still stored here, but nothing comes before chapter 1, so the placeholder is
  // printed.
  EXPECT_EQ(build(1).to_prompt_text(), "暂无近章台账。");
}

TEST_F(ChapterContinuityLedgerTest, NodesStandInForMissingRowsAndCarryTheActRow) {
  add_node(2, nullptr, "节点二的大纲");
  add_node(3);
  add_node(4, Json{{"handoff_to_next", " 钥匙 "}});
  // This is the act row of the chapter being built, which supplies location, threads and
  // characters, while the handoff comes from chapter 4. A bare string becomes a list of one
  // thread, and blank names are dropped.
  add_node(5, Json{{"location_hint", "渡口"},
                   {"required_threads", "旧债"},
                   {"cast_hint", ""},
                   {"characters", {"甲", " ", "乙"}}});
  const ContinuityLedger ledger = build(5);
  EXPECT_EQ(ledger.previous_handoff, "钥匙");
  EXPECT_EQ(ledger.current_location, "渡口");
  EXPECT_EQ(ledger.unresolved_threads, std::vector<std::string>{"旧债"});
  EXPECT_EQ(ledger.character_state, (std::vector<std::string>{"甲", "乙"}));
  EXPECT_EQ(ledger.to_prompt_text(),
            "上一章交接：钥匙\n当前位置：渡口\n未完成线索：\n- 旧债\n角色状态：\n- 甲\n- "
            "乙\n最近章节台账：\n"
            "- 第2章《节点2》：节点二的大纲\n- 第3章《节点3》：\n- 第4章《节点4》：");
}

TEST_F(ChapterContinuityLedgerTest, EndingsAreCutFromTheEnd) {
  std::string long_text;
  // The last 700 characters are exactly the second run, so an ending one character longer would
  // bring in a "前".
  for (int i = 0; i < 1000; ++i) long_text += (i < 300 ? "前" : "后");
  add_row(1, "", long_text);
  const ContinuityLedger ledger = build(2);
  std::string last_700;
  for (int i = 0; i < 700; ++i) last_700 += "后";
  EXPECT_EQ(ledger.previous_ending, last_700);
  // The summary is shorter, 180 characters of three UTF-8 bytes each. The run is uniform, so its
  // first 180 characters equal its last 180.
  EXPECT_EQ(ledger.recent_events_json(), Json::parse(R"([{"number":1,"title":"","summary":")" +
                                                     last_700.substr(0, 180 * 3) + R"("}])"));
  EXPECT_NE(ledger.to_prompt_text().find("- 第1章《未命名》："), std::string::npos);
}

}  // namespace
}  // namespace vellumor::application
