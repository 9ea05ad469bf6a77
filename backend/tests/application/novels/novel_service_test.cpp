// NovelService on a real database with queued writes.

#include "application/novels/novel_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "application/bible/bible_lookup.h"
#include "application/novels/manuscript_errors.h"
#include "application/novels/manuscript_fixture.h"
#include "domain/shared/errors.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/write_dispatch.h"

namespace vellumor::application {
namespace {

class RecordingHub : public VariableHubWriter {
 public:
  void set_value(const NovelVariableWrite& write) override {
    keys.push_back(write.key + "=" + write.value_json);
  }
  std::vector<std::string> keys;
};

using NovelServiceTest = ManuscriptTest;

// Keeps the writer on one command until release(), so what is queued behind
// it stays uncommitted for as long as the test needs.
class HeldWriter {
 public:
  explicit HeldWriter(persistence::PersistenceQueue& queue) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    auto released = released_.get_future().share();
    queue.register_handler("hold_writer", [started, released](const nlohmann::json&) {
      started->set_value();
      released.wait_for(std::chrono::seconds(30));
    });
    queue.push("hold_writer", nlohmann::json::object());
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      ADD_FAILURE() << "writer never ran";
  }
  ~HeldWriter() { release(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  void release() {
    if (!let_go_) released_.set_value();
    let_go_ = true;
  }

 private:
  std::promise<void> released_;
  bool let_go_ = false;
};

// Commands waiting behind the one the writer runs, polled with a bound.
bool queued_reaches(persistence::PersistenceQueue& queue, long long count) {
  for (int reading = 0; reading < 1000; ++reading) {
    if (queue.get_stats()["queue_size"].get<long long>() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(NovelServiceTest, CreateDerivesTheLengthFromTierOrCount) {
  struct Row {
    std::optional<std::string> tier;
    int chapters;
    std::optional<int> words;
    int stored_chapters;
    int stored_words;
  };
  const Row rows[] = {
      {"standard", 7, std::nullopt, 500, 2000},   {"short", 7, std::nullopt, 150, 2000},
      {"epic", 0, std::nullopt, 1500, 2000},      {"standard", 7, 3000, 334, 3000},
      {std::nullopt, 0, std::nullopt, 100, 2500}, {std::nullopt, 42, 800, 42, 800},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tier.value_or("none") + "/" + std::to_string(row.chapters));
    CreateNovelInput input;
    input.novel_id = "n" + std::to_string(index++);
    input.title = "书";
    input.author = "我";
    input.target_chapters = row.chapters;
    input.length_tier = row.tier;
    input.target_words_per_chapter = row.words;
    const auto created = novel_service().create_novel(input);
    EXPECT_EQ(created.target_chapters, row.stored_chapters);
    EXPECT_EQ(novel_column(input.novel_id, "target_chapters"), row.stored_chapters);
    EXPECT_EQ(novel_column(input.novel_id, "target_words_per_chapter"), row.stored_words);
  }
}

TEST_F(NovelServiceTest, CreateKeepsThePremiseAsWrittenAndMirrorsTheSetup) {
  auto hub = std::make_shared<RecordingHub>();
  ManuscriptHooks hooks;
  hooks.variable_hub = hub.get();
  CreateNovelInput input;
  input.novel_id = "n1";
  input.title = "书";
  input.author = "我";
  input.premise = "  少年入山门。 ";
  input.genre = " 东方玄幻/仙侠 ";
  const auto created = novel_service(hooks).create_novel(input);
  EXPECT_EQ(created.premise, "少年入山门。");
  EXPECT_EQ(novel_column("n1", "premise"), "少年入山门。");
  EXPECT_EQ(created.locked_genre, "东方玄幻/仙侠");
  EXPECT_EQ(created.stage, "planning");
  EXPECT_EQ(hub->keys,
            (std::vector<std::string>{
                "novel.title=\"书\"", "novel.premise=\"少年入山门。\"", "novel.target_chapters=100",
                "novel.target_words_per_chapter=2500", "novel.genre_label=\"东方玄幻/仙侠\"",
                "novel.genre_major=\"东方玄幻\"", "novel.genre_theme=\"仙侠\""}));
}

// A create with the id of a stored novel used to replace that novel's row.
TEST_F(NovelServiceTest, CreateRefusesATakenOrUnsafeId) {
  create("n1");
  add_chapters("n1", 1);
  CreateNovelInput again;
  again.novel_id = "n1";
  again.title = "别的书";
  again.author = "别人";
  EXPECT_THROW(novel_service().create_novel(again), ManuscriptConflictError);
  EXPECT_EQ(novel_column("n1", "title"), "书 n1");
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1");

  for (const char* id : {"../etc", "a/b"}) {
    SCOPED_TRACE(id);
    again.novel_id = id;
    EXPECT_THROW(novel_service().create_novel(again), InvalidNovelIdError);
  }
  // A blank id fails as the domain id does: a plain value error, which the
  // route answers 500 rather than as a refused client choice.
  again.novel_id = " ";
  try {
    novel_service().create_novel(again);
    FAIL() << "created a novel with a blank id";
  } catch (const InvalidNovelIdError&) {
    FAIL() << "a blank id is not an unsafe id";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels"), 1);
}

TEST_F(NovelServiceTest, AppendTakesOnlyTheNextNumberAndNeverOverwrites) {
  create("n1");
  create("n2");
  add_chapters("n1", 2);
  add_chapters("n2", 1);
  auto service = novel_service();
  for (int number : {2, 4}) {
    SCOPED_TRACE(number);
    try {
      service.add_chapter("n1", "x", number, "t", "c");
      FAIL() << "appended out of order";
    } catch (const ChapterAppendRefused& e) {
      EXPECT_EQ(std::string(e.what()),
                "第 " + std::to_string(number) +
                    " 章无法创建：章节号必须连续，本书下一章应为第 3 章，请改用这个章号后重试");
    }
  }
  try {
    service.add_chapter("missing", "x", 1, "t", "c");
    FAIL() << "appended to a missing novel";
  } catch (const ChapterAppendRefused& e) {
    EXPECT_EQ(std::string(e.what()), "小说不存在: missing");
  }
  // The id of a chapter of this or another book is refused, not overwritten.
  EXPECT_THROW(service.add_chapter("n1", "n1-c1", 3, "t", "覆盖"), ManuscriptConflictError);
  EXPECT_THROW(service.add_chapter("n1", "n2-c1", 3, "t", "覆盖"), ManuscriptConflictError);
  EXPECT_EQ(chapters_->get_by_id(domain::ChapterId("n2-c1"))->content(), "第1章正文");

  const auto answer = service.add_chapter("n1", "n1-c3", 3, "章3", "正文");
  ASSERT_EQ(answer.chapters.size(), 3u);
  EXPECT_EQ(answer.chapters.back().id, "n1-c3");
  // "第1章正文" is four words: the digit counts nothing.
  EXPECT_EQ(answer.total_word_count, 4 + 4 + 2);
}

// Two requests appending to one book at once must not both pass the number check.
TEST_F(NovelServiceTest, ConcurrentAppendsLoseNothing) {
  create("n1");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int thread_index = 0; thread_index < kThreads; ++thread_index) {
    threads.emplace_back([&, thread_index] {
      auto service = novel_service();
      for (int attempt = 0; attempt < kPerThread;) {
        const int next = static_cast<int>(service.get_novel("n1")->chapters.size()) + 1;
        try {
          service.add_chapter("n1",
                              "t" + std::to_string(thread_index) + "-" + std::to_string(attempt),
                              next, "t", "c");
          ++stored;
          ++attempt;
        } catch (const ChapterAppendRefused&) {
          // Another thread took the number; read again.
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), kThreads * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapters WHERE novel_id = 'n1'"), kThreads * kPerThread);
  EXPECT_EQ(count("SELECT MAX(number) FROM chapters WHERE novel_id = 'n1'"), kThreads * kPerThread);
}

// A writes bypass is process-wide: while any thread holds one (an AI
// invocation saving its session), every thread reads as writing directly.
// The barrier used to return at once then, though the chapter it was asked
// to wait for still sat in the queue, and the append answered 409.
TEST_F(NovelServiceTest, BarrierWaitsForItsOwnQueuedWriteWhileABypassIsHeld) {
  create("n1");
  HeldWriter writer(queue());
  chapters_->save(domain::Chapter("n1-c1", domain::NovelId("n1"), 1, "章1", "正文"));
  {
    persistence::SqliteWritesBypass elsewhere;
    PersistenceWriteBarrier short_wait(*db_, std::chrono::milliseconds(200));
    EXPECT_THROW(short_wait.wait(), std::runtime_error)
        << "answered before the queued chapter was stored";
    EXPECT_FALSE(chapters_->exists(domain::ChapterId("n1-c1")));
    writer.release();
    barrier_->wait();
    EXPECT_TRUE(chapters_->exists(domain::ChapterId("n1-c1")));
  }
  // Nothing queued since: a bypass needs no wait.
  persistence::SqliteWritesBypass elsewhere;
  PersistenceWriteBarrier no_wait(*db_, std::chrono::milliseconds(0));
  EXPECT_NO_THROW(no_wait.wait());
}

// Another thread's writes bypass (an AI invocation saving its session) may
// begin or end between the moment a write reads how it is to run and the
// moment it runs. A chapter answered as added must be stored all the same:
// counted by every other reader, so that the next number is the one after it.
TEST_F(NovelServiceTest, AnAddedChapterIsStoredWhileAnotherThreadsBypassComesAndGoes) {
  create("n1");
  std::atomic<bool> done{false};
  std::thread elsewhere([&done] {
    while (!done.load()) persistence::SqliteWritesBypass bypass;
  });
  const auto counted_by_another_reader = [this] {
    return std::async(std::launch::async,
                      [this] { return chapters_->count_by_novel(domain::NovelId("n1")); })
        .get();
  };
  constexpr int kChapters = 200;
  auto service = novel_service();
  int number = 1;
  for (; number <= kChapters; ++number) {
    service.add_chapter("n1", "n1-c" + std::to_string(number), number, "章", "正文");
    if (counted_by_another_reader() != static_cast<std::size_t>(number)) break;
  }
  done = true;
  elsewhere.join();
  EXPECT_EQ(number, kChapters + 1)
      << "chapter " << number << " was answered as added, and another reader does not count it";
}

// A writer too busy to confirm a new chapter in time: the author is told so
// in Chinese (the route answers 503), and the same create sent again once
// the chapter is stored is answered as stored, the book counting it once.
TEST_F(NovelServiceTest, AnUnconfirmedCreateIsSaidAndItsRetryIsAnsweredAsStored) {
  create("n1");
  add_chapters("n1", 1);
  PersistenceWriteBarrier short_wait(*db_, std::chrono::milliseconds(200));
  NovelServiceSupport support;
  support.stage_store = stages_.get();
  support.write_barrier = &short_wait;
  NovelService service(*novels_, *chapters_, story_nodes_.get(), std::move(support));
  {
    HeldWriter writer(queue());
    try {
      service.add_chapter("n1", "n1-c2", 2, "章2", "正文二");
      ADD_FAILURE() << "answered before the writer stored the chapter";
    } catch (const WriteNotConfirmedError& e) {
      EXPECT_EQ(std::string(e.what()), kWriteNotConfirmedMessage);
    }
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.add_chapter("n1", "n1-c2", 2, "章2", "正文二").chapters.size(), 2u);
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1,n1-c2:2");
  // Another text under the stored id and number is no retry.
  EXPECT_THROW(service.add_chapter("n1", "n1-c2", 2, "章2", "别的正文"), ChapterNumberRefused);
  service.add_chapter("n1", "n1-c3", 3, "章3", "正文三");
  EXPECT_EQ(chapter_ids("n1"), "n1-c1:1,n1-c2:2,n1-c3:3");
}

// 409 only when another writer's row really holds the number; the author is
// told in Chinese what to do. Both ways a chapter is added meet it.
TEST_F(NovelServiceTest, NewChapterConflictsOnlyWithAnotherWritersRow) {
  const std::pair<std::string, std::function<void(const std::string&)>> adders[] = {
      {"append",
       [this](const std::string& novel_id) {
         novel_service().add_chapter(novel_id, "mine", 1, "章1", "正文");
       }},
      {"ensure",
       [this](const std::string& novel_id) { chapter_service().ensure_chapter(novel_id, 1); }},
  };
  for (const auto& [name, add] : adders) {
    SCOPED_TRACE(name);
    create(name);
    HeldWriter writer(queue());
    // Another writer's chapter 1, queued first and not yet committed: the
    // request still sees an empty book and queues its own chapter 1 behind it.
    db_->execute("INSERT INTO chapters (id, novel_id, number, content) VALUES (?, ?, 1, '别处')",
                 nlohmann::json::array({name + "-other", name}));
    auto added = std::async(std::launch::async, [&add = add, &name = name] { add(name); });
    ASSERT_TRUE(queued_reaches(queue(), 2));
    writer.release();
    try {
      added.get();
      ADD_FAILURE() << "stored over another writer's chapter";
    } catch (const ManuscriptConflictError& e) {
      EXPECT_EQ(std::string(e.what()), "第 1 章已被其他写入占用，请刷新后重试");
    }
    EXPECT_EQ(chapter_ids(name), name + "-other:1");
  }
}

TEST_F(NovelServiceTest, AppendHangsTheChapterUnderTheLastAct) {
  create("plain");
  add_chapters("plain", 1);
  EXPECT_TRUE(story_nodes_->get_by_novel("plain").empty());
  EXPECT_FALSE(novel_service().get_novel("plain")->has_outline);

  create("n1");
  for (int number : {1, 2}) {
    domain::StoryNode act("act-" + std::to_string(number), "n1", domain::NodeType::kAct, number,
                          "幕" + std::to_string(number), number - 1);
    story_nodes_->save(act);
  }
  add_chapters("n1", 2);
  const auto node = story_nodes_->get_by_id("chapter-n1-2");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->parent_id, "act-2");
  EXPECT_EQ(node->order_index, 3);
  EXPECT_EQ(node->word_count, 4);  // "第2章正文": the digit counts nothing
  const auto act = story_nodes_->get_by_id("act-2");
  EXPECT_EQ(act->chapter_start, 1);
  EXPECT_EQ(act->chapter_end, 2);
  EXPECT_EQ(act->chapter_count, 2);
  EXPECT_TRUE(novel_service().get_novel("n1")->has_outline);
}

// Stage, auto-approve and edits used to save the whole row read a moment
// before, writing back stale autopilot runtime columns.
TEST_F(NovelServiceTest, EditsPatchOnlyTheirFieldsAndTheStageIsKept) {
  create("n1");
  write_runtime_columns("n1");
  auto service = novel_service();
  EXPECT_EQ(service.get_novel("n1")->stage, "reviewing");

  service.update_novel_stage("n1", "completed");
  service.update_auto_approve_mode("n1", true);
  NovelUpdate update;
  update.title = "新书名";
  update.target_words_per_chapter = 30000;
  update.generation_prefs = nlohmann::ordered_json{
      {"conductor_converge_threshold", 1.5}, {"unknown_key", 1}, {"locked_genre", "悬疑"}};
  const auto updated = service.update_novel("n1", update);
  EXPECT_EQ(updated.target_words_per_chapter, 20000);
  EXPECT_EQ(updated.locked_genre, "悬疑");
  EXPECT_TRUE(updated.generation_prefs.conductor_converge_threshold == std::nullopt);

  EXPECT_EQ(novel_column("n1", "current_stage"), "paused_for_review");
  EXPECT_EQ(novel_column("n1", "current_auto_chapters"), 7);
  EXPECT_EQ(novel_column("n1", "autopilot_status"), "running");
  EXPECT_EQ(novel_column("n1", "auto_approve_mode"), 1);
  EXPECT_EQ(novel_column("n1", "title"), "新书名");
  const auto prefs =
      nlohmann::json::parse(novel_column("n1", "generation_prefs_json").get<std::string>());
  EXPECT_FALSE(prefs.contains("unknown_key"));
  EXPECT_TRUE(prefs["conductor_converge_threshold"].is_null());

  // The explicit stage survives a fresh read and shows once the autopilot is back at planning.
  EXPECT_EQ(service.get_novel_statistics("n1").stage, "completed");
  db_->execute_and_wait("UPDATE novels SET current_stage = 'planning' WHERE id = 'n1'",
                        nlohmann::json::array());
  EXPECT_EQ(service.get_novel("n1")->stage, "completed");
  EXPECT_THROW(service.update_novel_stage("n1", "flying"), std::invalid_argument);
  EXPECT_THROW(service.update_novel_stage("missing", "writing"), domain::EntityNotFoundError);
  // The novel is looked up before the stage is read: an unknown novel stays a 404.
  EXPECT_THROW(service.update_novel_stage("missing", "flying"), domain::EntityNotFoundError);
  EXPECT_EQ(service.get_novel("n1")->stage, "completed");
}

TEST_F(NovelServiceTest, StatisticsCountWordsOfStoredChaptersAgainstThePlan) {
  create("n1");
  db_->execute_and_wait("UPDATE novels SET target_chapters = 100 WHERE id = 'n1'",
                        nlohmann::json::array());
  add_chapters("n1", 4, {"", "他打开 iPhone，看了看。", std::string(3000, 'b') + " 完", "草稿"});
  // Done are the accepted chapters with text: an emptied accepted chapter and a draft with text are
  // not.
  db_->execute_and_wait(
      "UPDATE chapters SET status = 'completed' WHERE novel_id = 'n1' AND number < 4",
      nlohmann::json::array());
  const auto stats = novel_service().get_novel_statistics("n1");
  EXPECT_EQ(stats.total_chapters, 4);
  EXPECT_EQ(stats.completed_chapters, 2);
  // The product's one count: ideographs and standalone Latin words, no punctuation or blanks.
  EXPECT_EQ(stats.total_words, 7 + 2 + 2);
  EXPECT_EQ(stats.avg_chapter_words, 3);  // over the three chapters that hold text
  EXPECT_EQ(stats.planned_chapters, 100);
  EXPECT_NEAR(stats.completion_rate, 0.02, 1e-12);
  EXPECT_EQ(stats.to_json()["planned_chapters"], 100);
  EXPECT_EQ(stats.stage, "planning");
  EXPECT_TRUE(stats.last_updated.ends_with("+00:00"));
  EXPECT_THROW(novel_service().get_novel_statistics("missing"), domain::EntityNotFoundError);
}

TEST_F(NovelServiceTest, AFinishedRunReadsCompletedOnlyOnceTheDoneChaptersReachTheTarget) {
  create("n1");
  add_chapters("n1", 3, {"第一章正文", "第二章正文", "作者的草稿"});
  db_->execute_and_wait(
      "UPDATE novels SET current_stage = 'completed', target_chapters = 3 WHERE id = 'n1'",
      nlohmann::json::array());
  db_->execute_and_wait(
      "UPDATE chapters SET status = 'completed' WHERE novel_id = 'n1' AND number < 3",
      nlohmann::json::array());
  auto service = novel_service();
  const auto stage_in_list = [&] {
    for (const auto& book : nlohmann::json::parse(service.list_novels_text())) {
      if (book["id"] == "n1") return book["stage"].get<std::string>();
    }
    return std::string("absent");
  };
  // The autopilot ended on the author's draft: two of three done, the draft waits for acceptance.
  EXPECT_EQ(service.get_novel("n1")->stage, "reviewing");
  EXPECT_EQ(nlohmann::json::parse(*service.get_novel_text("n1"))["stage"], "reviewing");
  EXPECT_EQ(stage_in_list(), "reviewing");
  EXPECT_EQ(service.get_novel_statistics("n1").completed_chapters, 2);

  db_->execute_and_wait("UPDATE chapters SET status = 'completed' WHERE novel_id = 'n1'",
                        nlohmann::json::array());
  EXPECT_EQ(service.get_novel("n1")->stage, "completed");
  EXPECT_EQ(stage_in_list(), "completed");
  EXPECT_EQ(service.get_novel_statistics("n1").completed_chapters, 3);
}

class BibleOf : public BibleLookup {
 public:
  explicit BibleOf(std::string novel_id) : novel_id_(std::move(novel_id)) {}
  bool has_bible(const std::string& novel_id) override { return novel_id == novel_id_; }

 private:
  std::string novel_id_;
};

// A book's record as the book list answers it: its chapters without their text.
std::string without_chapter_text(const std::string& record_text) {
  auto record = nlohmann::ordered_json::parse(record_text);
  for (auto& chapter : record["chapters"]) chapter.erase("content");
  return record.dump();
}

// The book list reads chapters, bible and outline flags for all books at
// once: the same number of queries for two books as for six, and each book as
// its own record reads; its text is the list of those records. The bible port
// is the store the backend installs, so its own queries are counted too.
TEST_F(NovelServiceTest, BookListCostsTheSameQueriesForAnyNumberOfBooks) {
  StoreBibleLookup bibles(*db_);
  ManuscriptHooks hooks;
  hooks.bible_lookup = &bibles;
  auto service = novel_service(hooks);
  auto statements_for_list = [&] {
    auto before = db_->get_connection().statements_run();
    const auto listed = service.list_novels();
    const auto cost = db_->get_connection().statements_run() - before;
    before = db_->get_connection().statements_run();
    const std::string text = service.list_novels_text();
    EXPECT_EQ(db_->get_connection().statements_run() - before, cost);
    std::string expected = "[";
    for (const auto& book : listed) {
      if (expected.size() > 1) expected += ',';
      expected += without_chapter_text(book.to_json_text());
      const auto alone = service.get_novel(book.id);
      EXPECT_TRUE(alone.has_value()) << book.id;
      if (alone) {
        EXPECT_EQ(book.to_json_text(), alone->to_json_text());
      }
    }
    EXPECT_EQ(text, expected + "]");
    return cost;
  };
  create("b1");
  create("b2");
  add_chapters("b1", 2);
  db_->execute_and_wait("INSERT INTO bibles (id, novel_id) VALUES ('bible-b1', 'b1')",
                        nlohmann::json::array());
  story_nodes_->save(domain::StoryNode("act-b2-1", "b2", domain::NodeType::kAct, 1, "幕", 0));
  const auto few = statements_for_list();
  for (const char* id : {"b3", "b4", "b5", "b6"}) {
    create(id);
    add_chapters(id, 3);
  }
  EXPECT_EQ(statements_for_list(), few);
  const auto listed = service.list_novels();
  ASSERT_EQ(listed.size(), 6u);
  for (const auto& book : listed) {
    EXPECT_EQ(book.has_bible, book.id == "b1") << book.id;
    EXPECT_EQ(book.has_outline, book.id == "b2") << book.id;
  }
}

TEST_F(NovelServiceTest, HasNovelKnowsStoredIdsOnly) {
  ManuscriptHooks hooks;
  auto service = novel_service(hooks);
  create("h1");
  EXPECT_TRUE(service.has_novel("h1"));
  EXPECT_FALSE(service.has_novel("h2"));
  EXPECT_FALSE(service.has_novel(" "));
}

// The record the read and append routes answer is written straight from the
// stored rows: the same bytes as the record built from the chapters, for any
// text a row may hold (one stored behind the service's back is no UTF-8).
TEST_F(NovelServiceTest, RecordTextFromTheStoreIsTheRecordByteForByte) {
  BibleOf bibles("r1");
  ManuscriptHooks hooks;
  hooks.bible_lookup = &bibles;
  auto service = novel_service(hooks);
  create("r1");
  add_chapters("r1", 3,
               {"引号\" 反斜杠\\ 控制\x01\x1f 换行\n\t 😀", " \u3000\n", std::string(40, 'a')});
  db_->execute_and_wait(
      "INSERT INTO chapters (id, novel_id, number, title, content) "
      "VALUES ('r1-c4', 'r1', 4, '坏', CAST(X'E5A49CFFFE41E4B8' AS TEXT))",
      nlohmann::json::array());
  service.ensure_default_act_for_chapters("r1");

  const auto record = service.get_novel("r1");
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->chapters.size(), 4u);
  EXPECT_TRUE(record->has_bible);
  EXPECT_TRUE(record->has_outline);
  EXPECT_EQ(service.get_novel_text("r1"), record->to_json_text());
  EXPECT_EQ(service.get_novel_text("missing"), std::nullopt);
  EXPECT_EQ(service.list_novels_text(), "[" + without_chapter_text(record->to_json_text()) + "]");

  // The workbench's two reads: the record without its chapter list (the whole book's total kept),
  // and the list without the texts, each chapter with its status and whether it has text.
  auto whole = nlohmann::ordered_json::parse(record->to_json_text());
  const auto summary = service.get_novel_summary_text("r1");
  ASSERT_TRUE(summary.has_value());
  nlohmann::ordered_json listed = whole;
  listed.erase("chapters");
  EXPECT_EQ(nlohmann::ordered_json::parse(*summary), listed);
  EXPECT_GT(whole["total_word_count"].get<std::int64_t>(), 0);
  EXPECT_EQ(service.get_novel_summary_text("missing"), std::nullopt);
  nlohmann::ordered_json headings = nlohmann::ordered_json::array();
  for (const auto& chapter : whole["chapters"]) {
    const std::int64_t words = chapter["word_count"].get<std::int64_t>();
    headings.push_back({{"id", chapter["id"]},
                        {"novel_id", "r1"},
                        {"number", chapter["number"]},
                        {"title", chapter["title"]},
                        {"word_count", words},
                        {"status", "draft"},
                        {"has_content", words > 0}});
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(service.chapter_headings_text("r1")), headings);
  EXPECT_EQ(headings[1]["has_content"], false);  // blanks only
  EXPECT_EQ(service.chapter_headings_text("missing"), "[]");

  const std::string appended =
      service.add_chapter_text("r1", "r1-c5", 5, "第五章", "第五章\r\n正文");
  auto expected = service.get_novel("r1");
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->chapters.size(), 5u);
  expected->has_bible = false;  // the append answers the record without the flags
  expected->has_outline = false;
  EXPECT_EQ(appended, expected->to_json_text());
  const auto replace = nlohmann::ordered_json::error_handler_t::replace;
  EXPECT_EQ(appended, expected->to_json().dump(-1, ' ', false, replace));
}

TEST_F(NovelServiceTest, ListDeleteAndDefaultAct) {
  create("old");
  create("new");
  auto service = novel_service();
  auto listed = service.list_novels();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "new");

  service.ensure_default_act_for_chapters("old");
  service.ensure_default_act_for_chapters("old");
  const auto tree = story_nodes_->get_by_novel("old");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].id, "act-old-1");
  EXPECT_EQ(tree[0].title, "第一幕");

  service.update_novel_stage("old", "writing");
  service.delete_novel("old");
  service.delete_novel("never-was");
  EXPECT_EQ(service.list_novels().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM novel_stages"), 0);
  EXPECT_FALSE(service.get_novel("old").has_value());
}

}  // namespace
}  // namespace vellumor::application
