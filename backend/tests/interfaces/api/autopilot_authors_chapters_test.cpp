// The author's own chapters under the autopilot, on the real backend program
// with its worker and the keyless mock model. Starting it rewrote every
// chapter in status 草稿 that held text (a hand-written chapter of 115
// characters, a chapter saved from the desk) with no version to restore, and
// a book of hand-written chapters without a planned tree could not be started
// at all: act planning refused ("第 1、2 章已被…占用") until the book was
// suspended in error.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/write_dispatch.h"
#include "interfaces/api/autopilot_worker_fixture.h"

namespace {

using nlohmann::ordered_json;

constexpr char kHandWritten[] =
    "  第二章 雨夜\n\n她把伞收好，立在门边。灯下的字迹还没干，窗外的雨一阵紧过一阵。  ";
constexpr char kSavedFromDesk[] = "第一章正文：渡口的船夫数着最后一班船的客人，河面起了雾。";

class AutopilotAuthorsChaptersTest : public AutopilotWorkerBackendTest {
 protected:
  // The desk's two ways to a chapter with text: a new chapter with its text,
  // and an autosave of text typed into an existing one.
  static void write_chapters_at_the_desk(const std::string& novel) {
    auto created = call("POST", "/api/v1/novels/" + novel + "/chapters",
                        ordered_json{{"chapter_id", novel + "-own-1"},
                                     {"number", 1},
                                     {"title", "第1章"},
                                     {"content", kSavedFromDesk}});
    ASSERT_EQ(created["_status"], 201) << created.dump();
    created = call("POST", "/api/v1/novels/" + novel + "/chapters",
                   ordered_json{{"chapter_id", novel + "-own-2"},
                                {"number", 2},
                                {"title", "第2章"},
                                {"content", "雨"}});
    ASSERT_EQ(created["_status"], 201) << created.dump();
    httplib::Client client = backend_->client();
    const auto saved =
        client.Put("/api/v1/novels/" + novel + "/chapters/2",
                   ordered_json{{"content", kHandWritten}}.dump(), "application/json");
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  }
  // "number|status|content" of the book's chapter.
  static std::string chapter(const std::string& novel, int number) {
    const auto row =
        db().fetch_one("SELECT status, content FROM chapters WHERE novel_id = ? AND number = ?",
                       nlohmann::json::array({novel, number}));
    if (!row) return "missing";
    return (*row)["status"].get<std::string>() + "|" + (*row)["content"].get<std::string>();
  }
  static void sql(const std::string& statement) {
    // This process has no write queue: the test's own handle writes directly.
    vellumor::persistence::SqliteWritesBypass direct;
    db().execute(statement);
    db().commit();
  }
  static void start_and_wait_for_chapter(const std::string& novel, int number) {
    ASSERT_EQ(call("PATCH", "/api/v1/novels/" + novel + "/auto-approve-mode",
                   ordered_json{{"auto_approve_mode", true}})["_status"],
              200);
    // The start dialog asks first, before anything runs; an unknown book has no outlook.
    const ordered_json outlook = call("GET", "/api/v1/autopilot/" + novel + "/outlook");
    ASSERT_EQ(outlook["_status"], 200) << outlook.dump();
    EXPECT_EQ(outlook["autopilot_first_chapter"], number) << outlook.dump();
    EXPECT_EQ(outlook["autopilot_kept_chapters"], ordered_json::array({1, 2})) << outlook.dump();
    EXPECT_EQ(call("GET", "/api/v1/autopilot/" + novel + "-missing/outlook")["_status"], 404);
    const ordered_json started =
        call("POST", "/api/v1/autopilot/" + novel + "/start", ordered_json{{"target_chapters", 3}});
    ASSERT_EQ(started["_status"], 200) << started.dump();
    // Before anything is written the answer and the status say what will be.
    EXPECT_EQ(started["autopilot_first_chapter"], number) << started.dump();
    EXPECT_EQ(started["autopilot_kept_chapters"], ordered_json::array({1, 2})) << started.dump();
    EXPECT_EQ(started["autopilot_chapter_outlook"],
              "将从第 " + std::to_string(number) + " 章写起；第 1、2 章已有正文，保持不动");
    EXPECT_EQ(call("GET", "/api/v1/autopilot/" + novel + "/status")["autopilot_kept_chapter_count"],
              2);
    const bool written = eventually(
        [&] {
          const std::string audited = column(novel, "last_audit_chapter_number");
          return audited != "null" && audited != "missing" && std::stoi(audited) >= number;
        },
        1200);
    call("POST", "/api/v1/autopilot/" + novel + "/stop");
    ASSERT_TRUE(written) << log_text();
  }
};

TEST_F(AutopilotAuthorsChaptersTest,
       APlannedBookKeepsTheAuthorsChaptersAndRewritesOnlyItsOwnDraftKeepingIt) {
  const std::string novel = "own-planned";
  create_novel(novel);
  sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES "
      "('op-v1', 'own-planned', 'volume', 1, '第一卷', 1)");
  sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index, parent_id) "
      "VALUES "
      "('op-a1', 'own-planned', 'act', 1, '第一幕', 2, 'op-v1')");
  for (int number = 1; number <= 4; ++number) {
    const std::string n = std::to_string(number);
    sql("INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index, parent_id, "
        "outline) VALUES "
        "('op-c" +
        n + "', 'own-planned', 'chapter', " + n + ", '第" + n + "章', " +
        std::to_string(2 + number) + ", 'op-a1', '船夫在渡口等一封迟到的信，第" + n + "章。')");
  }
  write_chapters_at_the_desk(novel);
  const std::string first = chapter(novel, 1);
  const std::string second = chapter(novel, 2);
  ASSERT_EQ(second, "draft|" + std::string(kHandWritten)) << "the desk stores the text as typed";
  // Chapter 3 holds the beats of a chapter the autopilot began and did not
  // finish: the one text with words it takes up again.
  sql("INSERT INTO chapters (id, novel_id, number, title, content, status, autopilot_draft) VALUES "
      "('op-c3', 'own-planned', 3, '第3章', '前次没有写完的三拍。', 'draft', 1)");
  sql("UPDATE novels SET current_stage = 'writing' WHERE id = 'own-planned'");

  start_and_wait_for_chapter(novel, 3);

  EXPECT_EQ(chapter(novel, 1), first);
  EXPECT_EQ(chapter(novel, 2), second);
  const std::string third = chapter(novel, 3);
  EXPECT_EQ(third.rfind("completed|", 0), 0u) << third;
  EXPECT_EQ(third.find("前次没有写完的三拍"), std::string::npos) << third;
  // The replaced text is a version the author can restore from the desk.
  httplib::Client client = backend_->client();
  const auto listed = client.Get("/api/v1/novels/own-planned/chapters/3/drafts");
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
  const ordered_json versions = ordered_json::parse(listed->body, nullptr, false);
  bool found = false;
  for (const auto& version : versions.is_array() ? versions : ordered_json::array()) {
    found = found || (version["content"] == "前次没有写完的三拍。" &&
                      version["source"] == "autopilot_rewrite");
  }
  EXPECT_TRUE(found) << listed->body;
  // The author's chapters got no version: nothing of theirs was replaced.
  EXPECT_EQ(rows("SELECT COUNT(*) AS v FROM chapter_drafts WHERE novel_id = 'own-planned' AND "
                 "chapter_number IN (1, 2)"),
            std::vector<std::string>{"0"});
}

TEST_F(AutopilotAuthorsChaptersTest, ABookOfHandWrittenChaptersWithoutATreeIsPlannedAfterThem) {
  const std::string novel = "own-free";
  create_novel(novel);
  write_chapters_at_the_desk(novel);
  const std::string first = chapter(novel, 1);
  const std::string second = chapter(novel, 2);

  start_and_wait_for_chapter(novel, 3);

  EXPECT_EQ(chapter(novel, 1), first);
  EXPECT_EQ(chapter(novel, 2), second);
  EXPECT_EQ(chapter(novel, 3).rfind("completed|", 0), 0u) << chapter(novel, 3);
  // The first act took the numbers after the author's chapters; none of the
  // author's chapters became a node of the plan.
  EXPECT_EQ(rows("SELECT MIN(number) AS v FROM story_nodes WHERE novel_id = 'own-free' AND "
                 "node_type = 'chapter'"),
            std::vector<std::string>{"3"});
  EXPECT_NE(column(novel, "autopilot_status"), "\"error\"");
  EXPECT_EQ(log_text().find("已被其他幕的章节或已有正文的章节占用"), std::string::npos);
}

}  // namespace
