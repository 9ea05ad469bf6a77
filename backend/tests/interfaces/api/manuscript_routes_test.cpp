// The novel, chapter and statistics routes over HTTP against the real program.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "interfaces/api/manuscript_http_fixture.h"
#include "interfaces/api/statistics/stats_routes.h"

namespace {

using Json = nlohmann::ordered_json;

TEST_F(ManuscriptHttpTest, BookLifecycleFromCreationToSavedProse) {
  auto created = create_novel(
      "life", {{"premise", "  少年入山  "}, {"length_tier", "epic"}, {"target_chapters", 0}});
  EXPECT_EQ(created["premise"], "少年入山");
  EXPECT_EQ(created["target_chapters"], 1500);
  EXPECT_EQ(created["target_words_per_chapter"], 2000);

  auto listed = call("GET", "/api/v1/novels/");
  ASSERT_EQ(listed.status, 200);
  bool found = false;
  for (const auto& novel : listed.body) found = found || novel["id"] == "life";
  EXPECT_TRUE(found);
  EXPECT_EQ(call("GET", "/api/v1/novels").status, 307);

  auto updated =
      call("PUT", "/api/v1/novels/life",
           Json{{"title", "新书名"}, {"generation_prefs", {{"phase_display_mode", false}}}});
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["title"], "新书名");
  EXPECT_EQ(updated.body["generation_prefs"]["phase_display_mode"], false);
  EXPECT_EQ(call("PUT", "/api/v1/novels/life", Json::object()).body["title"], "新书名");

  for (int number = 1; number <= 5; ++number) {
    auto novel = add_chapter("life", number, "第" + std::to_string(number) + "章的正文");
    EXPECT_EQ(novel["chapters"].size(), static_cast<std::size_t>(number));
  }
  auto saved = call("PUT", "/api/v1/novels/life/chapters/3",
                    Json{{"content", "她说：\"走吧。\"\n夜色深了。"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["word_count"],
            8);  // the ideographs: punctuation and line ends count nothing

  auto chapter = call("GET", "/api/v1/novels/life/chapters/3");
  // The version of the text, which the editor's save sends back: the same for the same text.
  EXPECT_TRUE(
      std::regex_match(chapter.body["version"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(chapter.body["version"], saved.body["version"]);
  EXPECT_EQ(chapter.body, (Json{{"id", "life-c3"},
                                {"novel_id", "life"},
                                {"number", 3},
                                {"title", "第3章"},
                                {"content", "她说：\"走吧。\"\n夜色深了。"},
                                {"word_count", 8},
                                {"status", "draft"},
                                {"generation_hint", ""},
                                {"version", chapter.body["version"]}}));
  EXPECT_EQ(saved.body, chapter.body);  // the save answers the stored record
  auto chapters = call("GET", "/api/v1/novels/life/chapters");
  ASSERT_EQ(chapters.body.size(), 5u);
  EXPECT_EQ(chapters.body[4]["number"], 5);

  auto novel = call("GET", "/api/v1/novels/life");
  EXPECT_EQ(novel.body["total_word_count"], 4 * 5 + 8);  // "第1章的正文": the digit counts nothing
  EXPECT_EQ(novel.body["chapters"][2]["content"], "她说：\"走吧。\"\n夜色深了。");
  EXPECT_EQ(novel.body.size(), 21u);

  auto staged = call("PUT", "/api/v1/novels/life/stage", Json{{"stage", "writing"}});
  EXPECT_EQ(staged.body["stage"], "writing");
  EXPECT_EQ(call("GET", "/api/v1/novels/life").body["stage"], "writing");
  auto approved =
      call("PATCH", "/api/v1/novels/life/auto-approve-mode", Json{{"auto_approve_mode", true}});
  EXPECT_EQ(approved.body["auto_approve_mode"], true);
  // Two of the five written chapters accepted: the other three are drafts, not done.
  for (int number : {1, 2}) {
    ASSERT_EQ(call("PUT", "/api/v1/novels/life/chapters/" + std::to_string(number) + "/review",
                   Json{{"status", "approved"}, {"memo", ""}})
                  .status,
              200);
  }
  auto stats = call("GET", "/api/v1/novels/life/statistics");
  EXPECT_EQ(stats.body["total_chapters"], 5);
  EXPECT_EQ(stats.body["completed_chapters"], 2);
  // Two done chapters of the 1500 the epic tier planned: the rate is over the plan, not over the
  // five.
  EXPECT_EQ(stats.body["planned_chapters"], 1500);
  EXPECT_DOUBLE_EQ(stats.body["completion_rate"].get<double>(), 2.0 / 1500.0);
  EXPECT_EQ(stats.body["total_words"], 4 * 5 + 8);
  EXPECT_EQ(stats.body["stage"], "writing");

  EXPECT_EQ(call("DELETE", "/api/v1/novels/life").status, 204);
  EXPECT_EQ(call("GET", "/api/v1/novels/life").status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/novels/life").status, 204);
}

// The book list shows counts: a list that carried every chapter's text was
// megabytes per read for a shelf of long books.
TEST_F(ManuscriptHttpTest, TheBookListAnswersChaptersWithoutTheirText) {
  create_novel("shelf", {});
  add_chapter("shelf", 1, "第一章的正文");
  add_chapter("shelf", 2, "   ");
  auto listed = call("GET", "/api/v1/novels/");
  ASSERT_EQ(listed.status, 200);
  Json book;
  for (const auto& novel : listed.body) {
    if (novel["id"] == "shelf") book = novel;
  }
  ASSERT_TRUE(book.is_object()) << listed.body.dump().substr(0, 300);
  ASSERT_EQ(book["chapters"].size(), 2u);
  EXPECT_EQ(book["chapters"][0],
            (Json{{"id", "shelf-c1"}, {"number", 1}, {"title", "第1章"}, {"word_count", 6}}));
  EXPECT_EQ(book["chapters"][1],
            (Json{{"id", "shelf-c2"}, {"number", 2}, {"title", "第2章"}, {"word_count", 0}}));
  EXPECT_EQ(book["total_word_count"], 6);
  // The book's own record still carries the text.
  EXPECT_EQ(call("GET", "/api/v1/novels/shelf").body["chapters"][0]["content"], "第一章的正文");
}

TEST_F(ManuscriptHttpTest, ChapterSideRoutes) {
  create_novel("side");
  add_chapter("side", 1, "正文");

  auto hint =
      call("PATCH", "/api/v1/novels/side/chapters/1/hint", Json{{"generation_hint", "  少写景  "}});
  EXPECT_EQ(hint.body["generation_hint"], "少写景");

  auto review = call("PUT", "/api/v1/novels/side/chapters/1/review",
                     Json{{"status", "approved"}, {"memo", "好"}});
  ASSERT_EQ(review.status, 200) << review.body.dump();
  EXPECT_EQ(review.body["status"], "approved");
  EXPECT_EQ(call("GET", "/api/v1/novels/side/chapters/1/review").body["memo"], "好");
  EXPECT_EQ(call("GET", "/api/v1/novels/side/chapters/1").body["status"], "completed");

  auto structure = call("GET", "/api/v1/novels/side/chapters/1/structure");
  EXPECT_EQ(structure.body, (Json{{"word_count", 2},
                                  {"paragraph_count", 1},
                                  {"dialogue_ratio", 0.0},
                                  {"scene_count", 1},
                                  {"pacing", "fast"}}));

  auto ensured = call("POST", "/api/v1/novels/side/chapters/4/ensure", Json::object());
  EXPECT_EQ(ensured.body["id"], "chapter-side-4");
  EXPECT_EQ(ensured.body["title"], "第4章");

  for (const char* path : {"/api/v1/novels/side/chapters/1/guardrail-snapshot",
                           "/api/v1/novels/side/chapters/1/guardrail-snapshot/"}) {
    SCOPED_TRACE(path);
    auto snapshot = call("GET", path);
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_TRUE(snapshot.body.is_null());
  }

  auto empty_draft = call("POST", "/api/v1/novels/side/chapters/4/drafts");
  EXPECT_EQ(empty_draft.status, 422);
  EXPECT_EQ(empty_draft.body["detail"], "章节内容为空，无需保存草稿");
  EXPECT_EQ(call("POST", "/api/v1/novels/side/chapters/9/drafts").body["detail"], "章节 9 不存在");
  auto draft = call("POST", "/api/v1/novels/side/chapters/1/drafts");
  ASSERT_EQ(draft.status, 201);
  EXPECT_EQ(draft.body["source"], "pre_regen");
  EXPECT_EQ(draft.body["chapter_id"], "side-c1");
  call("POST", "/api/v1/novels/side/chapters/1/drafts", Json{{"source", "manual_save"}});
  auto drafts = call("GET", "/api/v1/novels/side/chapters/1/drafts");
  ASSERT_EQ(drafts.body.size(), 2u);
  EXPECT_EQ(drafts.body[0]["source"], "manual_save");

  // The micro beats go to the story knowledge, with or without prose.
  EXPECT_EQ(call("PUT", "/api/v1/novels/side/chapters/1/micro-beats",
                 Json{{"micro_beats", Json::array()}})
                .status,
            200);
  auto with_beats =
      call("PUT", "/api/v1/novels/side/chapters/1",
           Json{{"content", "新正文"}, {"micro_beats", Json::array({{{"description", "拔剑"}}})}});
  EXPECT_EQ(with_beats.status, 200);
  EXPECT_EQ(call("GET", "/api/v1/novels/side/knowledge")
                .body["chapters"][0]["micro_beats"][0]["description"],
            "拔剑");
  auto missing_with_beats =
      call("PUT", "/api/v1/novels/side/chapters/8",
           Json{{"content", "x"}, {"micro_beats", Json::array({{{"description", "拔剑"}}})}});
  EXPECT_EQ(missing_with_beats.status, 404);
  EXPECT_EQ(missing_with_beats.body["detail"],
            "章节“side/chapter-8”不存在，可能已被删除，请刷新后重试");
  EXPECT_EQ(call("PUT", "/api/v1/novels/side/chapters/1",
                 Json{{"content", ""}, {"micro_beats", Json::array()}})
                .status,
            200);
  EXPECT_EQ(call("POST", "/api/v1/novels/side/chapters/1/review-ai").status, 400);
  EXPECT_EQ(call("POST", "/api/v1/novels/side/chapters/2/review-ai").body["detail"],
            "章节“side/chapter-2”不存在，可能已被删除，请刷新后重试");
  EXPECT_EQ(call("POST", "/api/v1/novels/side/chapters/4/review-ai", Json{{"save", true}}).status,
            400);
  call("PUT", "/api/v1/novels/side/chapters/4", Json{{"content", "有字"}});
  // The model review is installed at start: keyless, the sample review answers.
  EXPECT_EQ(call("POST", "/api/v1/novels/side/chapters/4/review-ai").status, 200);
}

TEST_F(ManuscriptHttpTest, StatisticsAnswerInTheirEnvelope) {
  create_novel("stats");
  add_chapter("stats", 1, "你好 world");
  add_chapter("stats", 2, "abc中def");

  auto global = call("GET", "/api/stats/global");
  ASSERT_EQ(global.status, 200);
  EXPECT_EQ(global.body["success"], true);
  EXPECT_TRUE(global.body["message"].is_null());
  EXPECT_GE(global.body["data"]["total_books"].get<int>(), 1);

  auto book = call("GET", "/api/stats/book/stats");
  EXPECT_EQ(book.body["data"]["total_words"], 5);
  EXPECT_EQ(book.body["data"]["completed_chapters"], 0);  // two drafts, none accepted
  ASSERT_EQ(call("PUT", "/api/v1/novels/stats/chapters/2/review",
                 Json{{"status", "approved"}, {"memo", ""}})
                .status,
            200);
  EXPECT_EQ(call("GET", "/api/stats/book/stats").body["data"]["completed_chapters"], 1);
  auto chapter = call("GET", "/api/stats/book/stats/chapter/2");
  EXPECT_EQ(chapter.body["data"]["word_count"], 2);
  EXPECT_EQ(chapter.body["data"]["character_count"], 7);
  auto progress = call("GET", "/api/stats/book/stats/progress?days=1");
  ASSERT_EQ(progress.status, 200);
  ASSERT_EQ(progress.body["data"].size(), 1u);
  EXPECT_EQ(progress.body["data"][0]["chapters_completed"], 2);

  EXPECT_EQ(call("GET", "/api/stats/book/nope").body["detail"], "小说不存在: nope");
  EXPECT_EQ(call("GET", "/api/stats/book/nope/progress").body["detail"], "小说不存在: nope");
  EXPECT_EQ(call("GET", "/api/stats/book/stats/chapter/9").body["detail"],
            "书“stats”中没有章节“9”，请刷新统计页后再试");

  // The router's line once named its paths with doubled braces.
  std::ifstream log_in(backend_->log_file());
  const std::string log_text((std::istreambuf_iterator<char>(log_in)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(log_text.find(vellumor::interfaces::kStatsRouterCreated), std::string::npos);
  EXPECT_NE(log_text.find("/book/{slug}/progress"), std::string::npos);
  EXPECT_NE(log_text.find("GET /book/stats/chapter/2"), std::string::npos);
}

// Bad input is answered with its 4xx and writes nothing.
TEST_F(ManuscriptHttpTest, BadInputIsRefusedWithItsStatus) {
  create_novel("bad");
  add_chapter("bad", 1, "正文");
  struct Row {
    const char* method;
    std::string path;
    std::optional<Json> body;
    int status;
    std::string detail_or_field;  // the detail, or for 422 the first field
  };
  const Json base = {{"novel_id", "fresh"}, {"title", "t"}, {"author", "a"}};
  auto with = [&](Json change) {
    Json body = base;
    body.update(change);
    return body;
  };
  const Row rows[] = {
      {"POST", "/api/v1/novels/", with({{"premise", std::string(2001, 'x')}}), 422, "body.premise"},
      // Creation takes no more than an update does: an unbounded title or
      // chapter text would ride along in every later listing.
      {"POST", "/api/v1/novels/", with({{"title", std::string(201, 'x')}}), 422, "body.title"},
      {"PUT", "/api/v1/novels/bad", Json{{"title", std::string(201, 'x')}}, 422, "body.title"},
      {"POST", "/api/v1/novels/", with({{"length_tier", "huge"}}), 422, "body.length_tier"},
      {"POST", "/api/v1/novels/", with({{"target_words_per_chapter", 499}}), 422,
       "body.target_words_per_chapter"},
      {"POST", "/api/v1/novels/", with({{"target_chapters", -1}}), 422, "body.target_chapters"},
      {"POST", "/api/v1/novels/", with({{"novel_id", "  "}}), 422, "body.novel_id"},
      {"POST", "/api/v1/novels/", with({{"novel_id", "../up"}}), 422, "body.novel_id"},
      {"POST", "/api/v1/novels/", with({{"novel_id", "a\\b"}}), 422, "body.novel_id"},
      // A browser drops a "." path segment: such a book could never be opened or deleted.
      {"POST", "/api/v1/novels/", with({{"novel_id", "."}}), 422, "body.novel_id"},
      {"POST", "/api/v1/novels/", with({{"novel_id", std::string(129, 'x')}}), 422,
       "body.novel_id"},
      {"POST", "/api/v1/novels/", with({{"novel_id", "bad"}}), 409,
       "小说“bad”已存在，请换一个编号"},
      {"GET", "/api/v1/novels/nobody", std::nullopt, 404, "小说不存在: nobody"},
      {"GET", "/api/v1/novels/nobody/statistics", std::nullopt, 404,
       "小说“nobody”不存在，可能已被删除，请刷新后重试"},
      {"PUT", "/api/v1/novels/nobody", Json::object(), 404,
       "小说“nobody”不存在，可能已被删除，请刷新后重试"},
      {"PUT", "/api/v1/novels/bad", Json{{"target_chapters", 0}}, 422, "body.target_chapters"},
      {"PUT", "/api/v1/novels/bad", Json{{"title", nullptr}}, 422, "body.title"},
      {"PUT", "/api/v1/novels/bad/stage", Json::object(), 422, "body.stage"},
      {"PUT", "/api/v1/novels/bad/stage", Json{{"stage", "flying"}}, 422, "body.stage"},
      {"PUT", "/api/v1/novels/nobody/stage", Json{{"stage", "writing"}}, 404,
       "小说“nobody”不存在，可能已被删除，请刷新后重试"},
      {"PATCH", "/api/v1/novels/bad/auto-approve-mode", Json::object(), 422,
       "body.auto_approve_mode"},
      {"GET", "/api/v1/novels/bad/chapters/0", std::nullopt, 422, "path.chapter_number"},
      {"GET", "/api/v1/novels/bad/chapters/-1", std::nullopt, 422, "path.chapter_number"},
      // Numbers beyond int used to wrap around onto chapter 1, and a chapter
      // at the renumbering offset would block every later delete in its book.
      {"POST", "/api/v1/novels/bad/chapters/4294967297/ensure", Json::object(), 422,
       "path.chapter_number"},
      {"POST", "/api/v1/novels/bad/chapters/1000000/ensure", Json::object(), 422,
       "path.chapter_number"},
      {"GET", "/api/v1/novels/bad/chapters/4294967297", std::nullopt, 422, "path.chapter_number"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", "x"}, {"number", 4294967298LL}, {"title", "t"}, {"content", "c"}}, 422,
       "body.number"},
      {"POST", "/api/v1/novels/", with({{"target_chapters", 4294967297LL}}), 422,
       "body.target_chapters"},
      {"PUT", "/api/v1/novels/bad", Json{{"target_chapters", 4294967297LL}}, 422,
       "body.target_chapters"},
      {"GET", "/api/v1/novels/bad/chapters/7", std::nullopt, 404,
       "章节“bad/chapter-7”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", "x"}, {"number", 0}, {"title", "t"}, {"content", "c"}}, 422,
       "body.number"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", " "}, {"number", 2}, {"title", "t"}, {"content", "c"}}, 422,
       "body.chapter_id"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", "x"}, {"number", 3}, {"title", "t"}, {"content", "c"}}, 404,
       "第 3 章无法创建：章节号必须连续，本书下一章应为第 2 章，请改用这个章号后重试"},
      {"POST", "/api/v1/novels/nobody/chapters",
       Json{{"chapter_id", "x"}, {"number", 1}, {"title", "t"}, {"content", "c"}}, 404,
       "小说不存在: nobody"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", "bad-c1"}, {"number", 2}, {"title", "t"}, {"content", "c"}}, 409,
       "章节“bad-c1”已存在，请换一个编号"},
      {"PUT", "/api/v1/novels/bad/chapters/1", Json{{"content", std::string(100001, 'x')}}, 422,
       "body.content"},
      {"POST", "/api/v1/novels/bad/chapters",
       Json{{"chapter_id", "bad-c2"},
            {"number", 2},
            {"title", "t"},
            {"content", std::string(100001, 'x')}},
       422, "body.content"},
      {"PUT", "/api/v1/novels/bad/chapters/5", Json{{"content", "x"}}, 404,
       "章节“bad/chapter-5”不存在，可能已被删除，请刷新后重试"},
      {"PATCH", "/api/v1/novels/bad/chapters/1/hint",
       Json{{"generation_hint", std::string(2001, 'x')}}, 422, "body.generation_hint"},
      {"PUT", "/api/v1/novels/bad/chapters/1/review", Json{{"status", "done"}}, 422, "body.status"},
      {"POST", "/api/v1/novels/bad/chapters/1/ensure", Json{{"title", std::string(201, 'x')}}, 422,
       "body.title"},
      {"POST", "/api/v1/novels/nobody/chapters/1/ensure", Json::object(), 404,
       "小说“nobody”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/stats/book/bad/chapter/0", std::nullopt, 422, "path.chapter_id"},
      {"GET", "/api/stats/book/bad/progress?days=0", std::nullopt, 422, "query.days"},
      {"GET", "/api/stats/book/bad/progress?days=366", std::nullopt, 422, "query.days"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path.substr(0, 60));
    expect_refusal(call(row.method, row.path, row.body), row.status, row.detail_or_field);
  }
  EXPECT_EQ(call("GET", "/api/v1/novels/bad").body["stage"], "planning");
  EXPECT_EQ(call("GET", "/api/v1/novels/fresh").status, 404);
  auto novel = call("GET", "/api/v1/novels/bad");
  EXPECT_EQ(novel.body["title"], "书 bad");
  EXPECT_EQ(novel.body["chapters"].size(), 1u);
  EXPECT_EQ(novel.body["chapters"][0]["content"], "正文");
  EXPECT_EQ(call("POST", "/api/v1/novels/bad/chapters/999999/ensure", Json::object()).status, 200);
}

// What a client sends can neither write lines of its own into the log nor
// turn a JSON mistake into a server failure.
TEST_F(ManuscriptHttpTest, HostileTextStaysTheClientsProblem) {
  create_novel("hostile");
  httplib::Client client = backend_->client();
  auto forged =
      client.Get("/api/v1/novels/x%0A2026-01-01%2000:00:00.000%20CRITICAL%20forged%1B%5B31m%00");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 404);
  auto overflow = client.Put("/api/v1/novels/hostile",
                             R"({"generation_prefs": {"conductor_land_threshold": 1e309}})",
                             "application/json");
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->status, 422) << overflow->body;
  EXPECT_EQ(Json::parse(overflow->body)["details"][0]["type"], "json_invalid");

  const std::string log_text = read_file(backend_->log_file());
  EXPECT_NE(log_text.find("小说不存在: x\\n2026-01-01 00:00:00.000 CRITICAL forged\\x1b[31m\\x00"),
            std::string::npos);
  EXPECT_EQ(log_text.find("\n2026-01-01"), std::string::npos);
  EXPECT_EQ(log_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(log_text.find('\0'), std::string::npos);
}

}  // namespace

// The book list shows each chapter's word count from the count kept with the
// row, never reading the texts: on the real program, across the chapter
// routes, writes of other paths and a restart, it must show what the texts
// count (the book's own record counts them).

namespace {

class BookListWordCountsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    ASSERT_TRUE(backend_.start());
    ASSERT_TRUE(backend_.wait_ready(60.0)) << backend_.stderr_text();
  }

  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Client client = backend_.client();
    client.set_read_timeout(60, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    httplib::Result result = method == "GET"    ? client.Get(path)
                             : method == "POST" ? client.Post(path, payload, "application/json")
                                                : client.Put(path, payload, "application/json");
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return nullptr;
    }
    EXPECT_LT(result->status, 300) << method << " " << path << ": " << result->body.substr(0, 300);
    return result->body.empty() ? Json() : Json::parse(result->body);
  }

  // number → word count, and the total, as a record shows them.
  static std::pair<std::map<int, std::int64_t>, std::int64_t> counts_of(const Json& book) {
    std::map<int, std::int64_t> words;
    for (const auto& chapter : book["chapters"])
      words[chapter["number"].get<int>()] = chapter["word_count"].get<std::int64_t>();
    return {words, book["total_word_count"].get<std::int64_t>()};
  }

  // The list's counts for the book, checked against its record's.
  std::map<int, std::int64_t> listed_counts() {
    Json book;
    for (const auto& novel : call("GET", "/api/v1/novels/")) {
      if (novel["id"] == "wc") book = novel;
    }
    if (!book.is_object()) {
      ADD_FAILURE() << "the book is not listed";
      return {};
    }
    const auto listed = counts_of(book);
    EXPECT_EQ(listed, counts_of(call("GET", "/api/v1/novels/wc")));
    return listed.first;
  }

  // A statement on the stopped program's file, by a plain handle: what
  // another writer, or an older program, leaves in it.
  long long sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    long long answer = -1;
    EXPECT_EQ(sqlite3_open((backend_.data_dir() / "vellumor.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 30000);
    char* error = nullptr;
    const auto first_column = [](void* out, int, char** values, char**) {
      *static_cast<long long*>(out) = values[0] ? std::stoll(values[0]) : -1;
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), first_column, &answer, &error), SQLITE_OK)
        << (error ? error : "") << " in " << statement;
    sqlite3_free(error);
    sqlite3_close(raw);
    return answer;
  }

  TempDir dir_;
  BackendProcess backend_{dir_.path()};
};

}  // namespace

TEST_F(BookListWordCountsTest, TheListShowsWhatTheTextsCountAfterEveryWriteAndARestart) {
  call("POST", "/api/v1/novels/", Json{{"novel_id", "wc"}, {"title", "字数"}, {"author", "作者"}});
  const std::map<int, std::string> texts = {
      {1, "第一章的正文"}, {2, "  "}, {3, "abc中def, don't 走。"}};
  for (const auto& [number, text] : texts) {
    call("POST", "/api/v1/novels/wc/chapters",
         Json{{"chapter_id", "wc-c" + std::to_string(number)},
              {"number", number},
              {"title", "章"},
              {"content", text}});
  }
  EXPECT_EQ(listed_counts(), (std::map<int, std::int64_t>{{1, 6}, {2, 0}, {3, 5}}));

  call("PUT", "/api/v1/novels/wc/chapters/2", Json{{"content", "空章写上了字"}});
  call("PUT", "/api/v1/novels/wc/chapters/1",
       Json{{"content", "六个字换六字"}});  // the same count, another text
  EXPECT_EQ(listed_counts(), (std::map<int, std::int64_t>{{1, 6}, {2, 6}, {3, 5}}));

  // Stopped, the file is written as other paths and older programs leave it:
  // a text changed alone, a row with no kept count, a new row without one.
  ASSERT_NE(backend_.stop(SIGTERM), -1);
  sql("UPDATE chapters SET content = '别的写入者改了' WHERE id = 'wc-c3'");
  sql("UPDATE chapters SET content_words = NULL WHERE id = 'wc-c2'");
  sql("INSERT INTO chapters (id, novel_id, number, title, content) VALUES ('wc-c4', 'wc', 4, '章', "
      "'old text 旧')");
  // Chapter 1, saved with a text of the count it had, kept its count.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chapters WHERE novel_id = 'wc' AND content_words IS NULL"),
            3);
  EXPECT_EQ(sql("SELECT content_words FROM chapters WHERE id = 'wc-c1'"), 6);

  start();
  EXPECT_EQ(listed_counts(), (std::map<int, std::int64_t>{{1, 6}, {2, 6}, {3, 7}, {4, 3}}));
  ASSERT_NE(backend_.stop(SIGTERM), -1);
  // The start filled every count it found missing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chapters WHERE content_words IS NULL"), 0);
}

// A book read is answered again from what an earlier read kept only while
// nothing was committed since: a write by the program's routes, by another
// handle on the file (as the worker writes) or a delete is seen at once.
TEST_F(BookListWordCountsTest, AKeptBookReadNeverOutlivesAWrite) {
  call("POST", "/api/v1/novels/", Json{{"novel_id", "wc"}, {"title", "旧名"}, {"author", "作者"}});
  call("POST", "/api/v1/novels/wc/chapters",
       Json{{"chapter_id", "wc-c1"}, {"number", 1}, {"title", "章"}, {"content", "第一章的正文"}});
  for (const char* form : {"/api/v1/novels/wc?include_chapters=false", "/api/v1/novels/wc"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(call("GET", form)["title"], "旧名");
    EXPECT_EQ(call("GET", form)["title"], "旧名");  // answered from the kept read
  }

  sql("UPDATE novels SET title = '别的写入者改名' WHERE id = 'wc'");
  sql("UPDATE chapters SET title = '改过的章名' WHERE id = 'wc-c1'");
  for (const char* form : {"/api/v1/novels/wc?include_chapters=false", "/api/v1/novels/wc"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(call("GET", form)["title"], "别的写入者改名");
  }
  EXPECT_EQ(call("GET", "/api/v1/novels/wc")["chapters"][0]["title"], "改过的章名");

  call("PUT", "/api/v1/novels/wc/chapters/1", Json{{"content", "改成九个字的正文了"}});
  EXPECT_EQ(call("GET", "/api/v1/novels/wc?include_chapters=false")["total_word_count"], 9);
  EXPECT_EQ(call("GET", "/api/v1/novels/wc")["total_word_count"], 9);

  httplib::Client client = backend_.client();
  ASSERT_TRUE(client.Delete("/api/v1/novels/wc"));
  for (const char* form : {"/api/v1/novels/wc?include_chapters=false", "/api/v1/novels/wc"}) {
    const auto answer = client.Get(form);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << form;
  }
}

// The server answers on many threads, each looking at the file's version for
// itself: whichever thread kept a read and whichever looked last, a chapter
// text the worker's connection writes is what every next read answers.
TEST_F(BookListWordCountsTest, EveryServerThreadAnswersTheTextTheOtherConnectionWroteLast) {
  call("POST", "/api/v1/novels/", Json{{"novel_id", "wc"}, {"title", "书0"}, {"author", "作者"}});
  call("POST", "/api/v1/novels/wc/chapters",
       Json{{"chapter_id", "wc-c1"}, {"number", 1}, {"title", "章"}, {"content", "起初的正文"}});
  std::vector<httplib::Client> readers;
  std::vector<std::size_t> order = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) {
    readers.push_back(backend_.client());
    readers.back().set_keep_alive(true);
    readers.back().set_read_timeout(60, 0);
  }
  const auto read = [](httplib::Client& reader, const char* path) {
    const auto answer = reader.Get(path);
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << path << ": " << (answer ? answer->body.substr(0, 300) : "no answer");
      return Json();
    }
    return Json::parse(answer->body);
  };
  std::string text = "起初的正文";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Every reader twice: the second of each is answered from a kept read.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::size_t at : order) {
        EXPECT_EQ(read(readers[at], "/api/v1/novels/wc")["chapters"][0]["content"], text);
        EXPECT_EQ(read(readers[at], "/api/v1/novels/wc?include_chapters=false")["title"],
                  "书" + std::to_string(round));
      }
    }
    text = "第" + std::to_string(round) + "回改写的正文";
    sql("UPDATE chapters SET content = '" + text + "' WHERE id = 'wc-c1'");
    sql("UPDATE novels SET title = '书" + std::to_string(round + 1) + "' WHERE id = 'wc'");
    // The readers in turn and in reverse: the thread that looks first after
    // the write is each time another one.
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
  }
}
