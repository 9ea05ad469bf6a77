// The writing statistics over a real database.

#include "application/statistics/stats_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "application/statistics/sqlite_stats_repository_adapter.h"
#include "common/text/word_count.h"
#include "infrastructure/persistence/database/schema_bootstrap.h"
#include "infrastructure/persistence/persistence_fixture.h"

namespace vellumor::application {
namespace {

using namespace std::chrono;

// The UI counts its editor's text by the same rule: both read the same rows.
TEST(StatsWordCountTest, FollowsTheRowsTheUiCountsBy) {
  std::ifstream file(std::string(VELLUMOR_SOURCE_DIR) + "/frontend/src/lib/wordCountCases.json");
  ASSERT_TRUE(file.is_open());
  const auto table = nlohmann::json::parse(file);
  // A lower bound on the rows, since an emptied table would let the loop pass without checking
  // anything.
  ASSERT_GE(table.at("rows").size(), 10u);
  for (const auto& row : table.at("rows")) {
    const auto text = row.at("text").get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(text::count_words(text), row.at("words").get<std::int64_t>());
  }
}

// The offset is dropped, not converted: 10:00 at +08:00 reads as 10:00. A date alone means
// midnight, and fractions of a second are cut off. An impossible date, blank text, null or a
// number out of range gives no value, written here as "-".
TEST(NaiveDateTimeTest, ReadsStampsAsTheirWallClock) {
  struct Row {
    nlohmann::json value;
    const char* read;
  };
  const Row rows[] = {
      {"2026-01-01T10:00:00+08:00", "2026-01-01T10:00:00"},
      {"2026-01-01 23:59:59Z", "2026-01-01T23:59:59"},
      {"2026-03-04", "2026-03-04T00:00:00"},
      {" 2026-03-04T05:06:07.123456 ", "2026-03-04T05:06:07"},
      {"2026-02-30", "-"},
      {"yesterday", "-"},
      {"  ", "-"},
      {nullptr, "-"},
      {1e300, "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    auto read = naive_datetime_of(row.value);
    EXPECT_EQ(read ? naive_iso(*read) : "-", row.read);
  }
}

// Counts the reads that reach the adapter.
class CountingRepository : public StatsRepository {
 public:
  // Only refers to the wrapped repository, which must therefore outlive this object.
  explicit CountingRepository(StatsRepository& inner) : inner_(inner) {}
  std::vector<BookManifest> get_all_book_manifests() override {
    // The comma operator counts the read first and then returns the inner result, so a read is
    // counted even when the inner call finds nothing.
    return ++reads, inner_.get_all_book_manifests();
  }
  std::optional<BookManifest> get_book_manifest(const std::string& slug) override {
    return ++reads, inner_.get_book_manifest(slug);
  }
  std::optional<std::vector<OutlineEntry>> get_book_outline(const std::string& slug) override {
    return ++reads, inner_.get_book_outline(slug);
  }
  std::optional<std::vector<ChapterText>> get_book_chapter_texts(const std::string& slug) override {
    return ++reads, inner_.get_book_chapter_texts(slug);
  }
  std::optional<std::string> get_chapter_content(const std::string& slug,
                                                 std::int64_t number) override {
    return ++reads, inner_.get_chapter_content(slug, number);
  }
  std::optional<nlohmann::json> get_chapter_progress_records(const std::string& slug) override {
    return ++reads, inner_.get_chapter_progress_records(slug);
  }
  // One total for all the methods, never reset, so a test compares it with every read made since
  // SetUp.
  int reads = 0;

 private:
  StatsRepository& inner_;
};

// Stacks the service on the counting wrapper, the wrapper on the SQLite adapter and the adapter on
// the test database. Tests write rows with SQL and read the figures back through the service.
class StatsServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    adapter_ = std::make_unique<SqliteStatsRepositoryAdapter>(*db_);
    counting_ = std::make_unique<CountingRepository>(*adapter_);
    // The clock is fixed at 15:00 on 2026-01-10, so the progress windows cover the same days
    // whenever the tests run.
    service_ = std::make_unique<StatsService>(
        *counting_, [] { return sys_days(year(2026) / 1 / 10) + hours(15); });
  }
  void TearDown() override {
    // Taken down from the top: each object refers to the one below it, and the adapter refers to
    // the database, so all three must go before the base class tears down.
    service_.reset();
    counting_.reset();
    adapter_.reset();
    DatabaseTest::TearDown();
  }

  // A chapter row as the chapter store writes it; `content` may be null.
  void add_chapter(const std::string& novel_id, int number, const nlohmann::json& content,
                   const std::string& updated_at = "2026-01-10T08:00:00") {
    auto& connection = db_->get_connection();
    // The title is padded with spaces, which the chapter records must come back without. The
    // creation date lies years before any tested window, so progress can only match if it goes by
    // updated_at.
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        nlohmann::json::array({novel_id + "-" + std::to_string(number), novel_id, number,
                               " 第" + std::to_string(number) + "章 ", content,
                               "2020-01-01T00:00:00", updated_at}));
    connection.commit();
  }
  // Sets the stage in the novel's own row and, unless explicit_stage is empty, adds a row to
  // novel_stages, which takes precedence when the stages are counted.
  void set_stage(const std::string& novel_id, const std::string& current,
                 const std::string& explicit_stage) {
    auto& connection = db_->get_connection();
    connection.execute("UPDATE novels SET current_stage = ? WHERE id = ?",
                       nlohmann::json::array({current, novel_id}));
    if (!explicit_stage.empty()) {
      connection.execute("INSERT INTO novel_stages (novel_id, stage) VALUES (?, ?)",
                         nlohmann::json::array({novel_id, explicit_stage}));
    }
    connection.commit();
  }
  // Flattens the days into one string so that a test can compare a whole window at once. Each day
  // is "date=words/chapters" with a space after it, the last one included.
  std::string progress(const std::string& slug, int days) {
    std::string out;
    for (const auto& day : service_->get_writing_progress(slug, days)) {
      out += day.date.substr(0, 10) + "=" + std::to_string(day.words_written) + "/" +
             std::to_string(day.chapters_completed) + " ";
    }
    return out;
  }

  std::unique_ptr<SqliteStatsRepositoryAdapter> adapter_;
  std::unique_ptr<CountingRepository> counting_;
  std::unique_ptr<StatsService> service_;
};

// The global figures used to read every chapter's text with a query of its own.
TEST_F(StatsServiceTest, GlobalFiguresReadEachBookOnce) {
  add_novel("a");
  add_novel("b");
  add_novel("c");
  set_stage("a", "auditing", "");
  // Book b counts as writing, not planning, because of its explicit stage. Book a's auditing is
  // reported as reviewing, and c, left as created, counts as planning.
  set_stage("b", "planning", "writing");
  // Each text has 3 words, two Chinese characters and one English word, and 8 characters with the
  // space: 20 chapters give 60 and 160. The null and empty chapters of b add only to the chapter
  // count, making 22.
  for (int number = 1; number <= 20; ++number) add_chapter("a", number, "你好 world");
  add_chapter("b", 1, nullptr);
  add_chapter("b", 2, "");
  const auto stats = service_->get_global_stats();
  // One read for the list of books and one for each of the three, however many chapters they hold.
  EXPECT_EQ(counting_->reads, 1 + 3);
  // Books created in the same second may come in either order.
  EXPECT_EQ(
      nlohmann::json::parse(stats.to_json().dump()),
      (nlohmann::json{{"total_books", 3},
                      {"total_chapters", 22},
                      {"total_words", 60},
                      {"total_characters", 160},
                      {"books_by_stage", {{"planning", 1}, {"writing", 1}, {"reviewing", 1}}}}));
}

// The figures come from the word counts and lengths the rows keep, without
// reading a text, and equal the counts of the texts themselves.
TEST_F(StatsServiceTest, KeptCountsGiveTheFiguresOfTheTexts) {
  add_novel("k");
  // Blank, empty and null texts are among them because a count of zero must be kept as well, not
  // left as unknown.
  const nlohmann::json texts[] = {"你好 world", "林舟推开门，雨声停了。\n\n他说：“走吧。”",
                                  "  \n \n",    "",
                                  nullptr,      "Hello, brave new world 2026!",
                                  "一二三"};
  int number = 0;
  for (const auto& text : texts) add_chapter("k", ++number, text);
  // These figures must be taken before the backfill below, which is what makes the later readings
  // come from kept counts.
  const auto from_texts = service_->get_book_stats("k");
  const auto global_from_texts = service_->get_global_stats();
  ASSERT_TRUE(from_texts.has_value());
  // Guards the comparison: two sets of zeros would be equal too.
  ASSERT_GT(from_texts->total_words, 0);

  persistence::backfill_chapter_words(db_->get_connection());
  ASSERT_EQ(count("SELECT COUNT(*) FROM chapters WHERE content_words IS NULL"), 0);
  const auto kept = adapter_->get_book_chapter_texts("k");
  ASSERT_TRUE(kept.has_value());
  for (const auto& chapter : *kept) {
    SCOPED_TRACE(chapter.number);
    // With the content absent, the second set of figures cannot have been counted from the texts.
    EXPECT_FALSE(chapter.content.has_value());
    EXPECT_TRUE(chapter.words.has_value());
  }
  const auto from_kept = service_->get_book_stats("k");
  ASSERT_TRUE(from_kept.has_value());
  auto record = from_kept->to_json();
  auto expected = from_texts->to_json();
  // The time stamp is taken out on both sides, as only the figures are compared.
  record.erase("last_updated");
  expected.erase("last_updated");
  EXPECT_EQ(record, expected);
  EXPECT_EQ(service_->get_global_stats().to_json(), global_from_texts.to_json());
}

TEST_F(StatsServiceTest, BookAndChapterFigures) {
  add_novel("empty");
  const auto empty = service_->get_book_stats("empty");
  ASSERT_TRUE(empty.has_value());
  // Compared as text to make sure the rate is written as a decimal; as numbers, 0 and 0.0 would be
  // equal.
  EXPECT_EQ(empty->to_json()["completion_rate"].dump(), "0.0");
  EXPECT_EQ(empty->total_chapters, 0);
  EXPECT_FALSE(service_->get_book_stats("missing").has_value());

  add_novel("n1");
  add_chapter("n1", 1, "一二三");
  add_chapter("n1", 2, "  \n \n");
  add_chapter("n1", 3, nullptr);
  add_chapter("n1", 4, "");
  // Done is accepted: the chapter with text counts once its status is "completed", a draft with
  // text never.
  EXPECT_EQ(service_->get_book_stats("n1")->completed_chapters, 0);
  EXPECT_EQ(service_->get_book_stats("n1")->avg_chapter_words, 3);
  // Marks all four rows completed, yet the count below is 1: the blank, null and empty chapters
  // have no words.
  db_->get_connection().execute("UPDATE chapters SET status = 'completed' WHERE novel_id = 'n1'",
                                nlohmann::json::array());
  db_->get_connection().commit();
  // Without a target the stored chapters are the plan; with one, the rate is over the target, never
  // over the few stored so far, nor over empty rows laid down beyond it.
  struct Plan {
    int target;
    std::int64_t planned;
    double rate;
  };
  // One completed chapter over the plan: 1/4 with no target (0), then 1/100 and 1/2. With a target
  // of 2 the plan is smaller than the four stored rows.
  for (const Plan& plan : {Plan{0, 4, 0.25}, Plan{100, 100, 0.01}, Plan{2, 2, 0.5}}) {
    SCOPED_TRACE(plan.target);
    db_->get_connection().execute("UPDATE novels SET target_chapters = ? WHERE id = 'n1'",
                                  nlohmann::json::array({plan.target}));
    db_->get_connection().commit();
    const auto book = service_->get_book_stats("n1");
    EXPECT_EQ(book->total_chapters, 4);
    EXPECT_EQ(book->completed_chapters, 1);
    EXPECT_EQ(book->planned_chapters, plan.planned);
    EXPECT_EQ(book->total_words, 3);
    EXPECT_EQ(book->avg_chapter_words, 3);  // the one chapter with text
    EXPECT_EQ(book->completion_rate, plan.rate);
    EXPECT_EQ(book->to_json()["planned_chapters"], plan.planned);
  }

  struct Row {
    int number;
    const char* json;  // the record, or "-" for none
  };
  // Chapter 2 holds only spaces and line breaks: five characters and has_content true, but no
  // words or paragraphs. Chapter 3 exists with null content and gives no record, just like chapter
  // 9, which was never stored; the empty string of chapter 4 does give one.
  const Row rows[] = {
      {1,
       R"({"chapter_id":1,"title":"第1章","word_count":3,"character_count":3,"paragraph_count":1,"has_content":true})"},
      {2,
       R"({"chapter_id":2,"title":"第2章","word_count":0,"character_count":5,"paragraph_count":0,"has_content":true})"},
      {4,
       R"({"chapter_id":4,"title":"第4章","word_count":0,"character_count":0,"paragraph_count":0,"has_content":false})"},
      {3, "-"},
      {9, "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    const auto stats = service_->get_chapter_stats("n1", row.number);
    // Comparing the dumped text checks the key order and the trimmed title along with the values.
    EXPECT_EQ(stats ? stats->to_json().dump() : "-", row.json);
  }
}

TEST_F(StatsServiceTest, ProgressWindowByWallClockDay) {
  add_novel("n1");
  add_chapter("n1", 1, "一二", "2026-01-10T01:00:00");
  // Later than the fixed clock's 15:00 but still the same day, so it counts: the window goes by
  // days, not hours.
  add_chapter("n1", 2, "三四五", "2026-01-10T23:00:00+08:00");
  add_chapter("n1", 3, "123 !!", "2026-01-10T02:00:00");  // nothing countable
  add_chapter("n1", 4, "六", "2026-01-01T10:00:00+08:00");
  add_chapter("n1", 5, "七", "2025-12-10T12:00:00");  // 31 days back
  add_chapter("n1", 6, nullptr, "2026-01-09T12:00:00");
  add_chapter("n1", 7, "八", "2026-01-11T00:00:00");  // after today
  // 10 January adds up chapters 1 and 2: 2 + 3 words in 2 chapters. The uncountable text adds no
  // chapter, and days without counted text, such as 9 January, are left out instead of shown as
  // zero.
  EXPECT_EQ(progress("n1", 30), "2026-01-01=1/1 2026-01-10=5/2 ");
  // A window of one day is today alone.
  EXPECT_EQ(progress("n1", 1), "2026-01-10=5/2 ");
  EXPECT_EQ(progress("n1", 365), "2025-12-10=1/1 2026-01-01=1/1 2026-01-10=5/2 ");
  EXPECT_EQ(service_->get_writing_progress("n1", 1).front().date, "2026-01-10T00:00:00");
  EXPECT_EQ(progress("missing", 30), "");
}

// A book whose chapters cannot be read used to show the figures of an empty
// book; it has no figures (404 at the routes), and the global totals skip it.
TEST_F(StatsServiceTest, UnreadableChaptersGiveNoBookFigures) {
  add_novel("n1");
  add_chapter("n1", 1, "一二三");
  auto& connection = db_->get_connection();
  connection.execute("PRAGMA foreign_keys = OFF", nlohmann::json::array());
  // Only the chapters become unreadable; the novels can still be listed, which is why the book is
  // still counted in total_books below.
  connection.execute("DROP VIEW chapters", nlohmann::json::array());
  connection.commit();

  EXPECT_FALSE(service_->get_book_stats("n1").has_value());
  EXPECT_FALSE(service_->get_chapter_stats("n1", 1).has_value());
  const auto global = service_->get_global_stats();
  EXPECT_EQ(global.total_books, 1);
  EXPECT_EQ(global.total_chapters, 0);
}

}  // namespace
}  // namespace vellumor::application
