/*
 * Checks how a chapter's extracted state is spread over the stores: characters and timeline notes
 * into the bible, hooks into the foreshadowing registry, events into the timeline, storylines, the
 * knowledge entry and the element rows. The first tests take the pure rules alone, with no
 * database. The others build an updater over SQLite repositories, apply a state with
 * update_from_chapter and read the result back through those repositories. Several apply a state
 * more than once, or change the registry from two sides, because repeated and overlapping updates
 * must not lose or copy what is stored.
 */
#include "application/analysis/state_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "application/knowledge/knowledge_service.h"
#include "infrastructure/persistence/repositories/book_extent_reads.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_timeline_repository.h"
#include "infrastructure/runtime/bootstrap/chronicle_rows.h"

namespace vellumor::application {
namespace {

using Json = nlohmann::ordered_json;

// The second argument, 7, is the chapter being processed and the answer whenever the value gives
// no usable number.
TEST(StateUpdaterRulesTest, SafeChapterNumber) {
  struct Case {
    const char* name;
    Json value;
    int expected;
  };
  // Fractions are cut, not rounded, so 3.9 gives 3. Numbers too large for an int fall back to 7
  // whether they come as text, as a double or as a 64-bit integer. A truth value is not read as 1,
  // and a list is not opened even when it holds a single number.
  const Case kCases[] = {
      {"whole number", 12, 12},        {"chapter text", "第12章", 12},
      {"this chapter", "本章", 7},     {"fraction", 3.9, 3},
      {"digits only", "42", 42},       {"null", nullptr, 7},
      {"truth value", true, 7},        {"overflowing text", "第99999999999章", 7},
      {"overflowing number", 1e12, 7}, {"huge integer", 9223372036854775807LL, 7},
      {"list", Json::array({3}), 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_chapter_number(c.value, 7), c.expected);
  }
}

// The suggested chapter is the planting chapter plus an offset. A positive numeric offset from the
// model wins; otherwise the importance decides, and the cases here show 5 chapters for low, 10 for
// medium and 15 for high or 关键.
TEST(StateUpdaterRulesTest, ImportanceAndSuggestedResolveChapter) {
  struct Case {
    const char* name;
    Json importance;
    Json offset;
    int expected;  // planted in chapter 10
  };
  // Importance is matched after trimming and ignoring case, so " HIGH " gives 10 + 15 = 25.
  // Anything unrecognised, such as 7, 3.5 or an unknown word, counts as medium and gives 20. An
  // offset of 3.9 is cut to 3 and gives 13, while 0 and the text "6" are passed over, so low gives
  // 15.
  const Case kCases[] = {
      {"关键 without offset", "关键", nullptr, 25},
      {"低", "低", nullptr, 15},
      {"number 2", 2, nullptr, 20},
      {"number 7 outside 1..4", 7, nullptr, 20},
      {"high", " HIGH ", nullptr, 25},
      {"unknown word", "紧急", nullptr, 20},
      {"fraction importance", 3.5, nullptr, 20},
      {"offset 0 uses importance", "low", 0, 15},
      {"offset 3.9", "low", 3.9, 13},
      {"offset 6", "critical", 6, 16},
      {"offset as text is no number", "low", "6", 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggested_resolve_chapter(10, c.offset, importance_from_value(c.importance)),
              c.expected);
  }
}

// Finds which stored hook an item means, by id first and then by description. f2 and f3 both begin
// with 旧信 so that a short description can fit two hooks at once.
TEST(StateUpdaterRulesTest, ReferenceOfAResolvedItem) {
  domain::ForeshadowingRegistry registry("r", domain::NovelId("n1"));
  registry.register_(
      domain::Foreshadowing("f1", 1, "断剑藏在井底", domain::ImportanceLevel::kHigh));
  registry.register_(domain::Foreshadowing("f2", 2, "旧信的落款", domain::ImportanceLevel::kLow));
  registry.register_(domain::Foreshadowing("f3", 3, "旧信的火漆", domain::ImportanceLevel::kLow));
  struct Case {
    const char* name;
    Json item;
    std::string expected;
  };
  // A description matches when it equals a stored one, is part of it or contains it, but only if a
  // single hook fits: 旧信 fits f2 and f3 and gives an empty result. An id the registry does not
  // know is handed back as it came when no description leads to a hook, so the caller receives
  // "f9" and not an empty string.
  const Case kCases[] = {
      {"known id", {{"foreshadowing_id", " f2 "}}, "f2"},
      {"equal description", {{"description", "断剑藏在井底"}}, "f1"},
      {"contained in one", {{"foreshadowing_description", "断剑"}}, "f1"},
      {"containing one", {{"resolved_foreshadowing", "原来旧信的落款是假的"}}, "f2"},
      {"ambiguous", {{"description", "旧信"}}, ""},
      {"unknown id, no description", {{"foreshadowing_id", "f9"}}, "f9"},
      {"unknown id, unmatched description",
       {{"foreshadowing_id", "f9"}, {"description", "月光"}},
       "f9"},
      {"nothing", Json::object(), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_foreshadowing_reference(c.item, registry), c.expected);
  }
}

// Gives each test its own set of repositories over the fixture's database, and updaters that
// borrow them by raw pointer. An updater must therefore not outlive the fixture; the tests use
// each one as a temporary within a single statement.
class StateUpdaterTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    foreshadowing_ = std::make_unique<persistence::SqliteForeshadowingRepository>(*db_);
    timeline_ = std::make_unique<persistence::SqliteTimelineRepository>(*db_);
    storylines_ = std::make_unique<persistence::SqliteStorylineRepository>(*db_);
    knowledge_repository_ = std::make_unique<persistence::SqliteKnowledgeRepository>(*db_);
    knowledge_ = std::make_unique<KnowledgeService>(*knowledge_repository_);
    // Only n1 starts with a bible. Tests that need a book without one add another novel and leave
    // its bible unsaved.
    bibles_->save(domain::bible::Bible("bible-n1", domain::NovelId("n1")));
  }
  void TearDown() override {
    ASSERT_TRUE(idle());
    AnalysisTest::TearDown();
  }
  // The database pointer is what turns the element rows on: with null that step has no store to
  // write to. The empty last member means no last chapter is known, so new storylines are not cut
  // to the book's length.
  StateUpdaterImpl updater(bool with_elements) {
    return StateUpdaterImpl(StateUpdaterStores{bibles_.get(),
                                               foreshadowing_.get(),
                                               timeline_.get(),
                                               storylines_.get(),
                                               knowledge_.get(),
                                               with_elements ? db_.get() : nullptr,
                                               {}});
  }
  // As the program builds it: the storylines it begins end within the book.
  StateUpdaterImpl bounded_updater() {
    return StateUpdaterImpl(
        StateUpdaterStores{bibles_.get(), foreshadowing_.get(), timeline_.get(), storylines_.get(),
                           knowledge_.get(), nullptr, [this](const std::string& novel_id) {
                             // Runs when the updater asks for it, so it sees the novel's target
                             // and chapters as they are then, including rows a test has just
                             // changed through execute().
                             return persistence::book_last_chapter(*db_, novel_id);
                           }});
  }
  // Commits at once, so the change is in place before the next repository call and no transaction
  // is left open on this thread's connection.
  void execute(const std::string& sql) {
    db_->get_connection().execute(sql);
    db_->get_connection().commit();
  }

  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::unique_ptr<persistence::SqliteTimelineRepository> timeline_;
  std::unique_ptr<persistence::SqliteStorylineRepository> storylines_;
  std::unique_ptr<persistence::SqliteKnowledgeRepository> knowledge_repository_;
  std::unique_ptr<KnowledgeService> knowledge_;
};

// The narrative sync wrote chapter 3's summary first: the state's entry adds
// the key events and open threads it lacked and keeps everything else.
TEST_F(StateUpdaterTest, KnowledgeEntryIsMergedIntoTheSyncedSummary) {
  domain::knowledge::ChapterSummary synced;
  synced.chapter_id = 3;
  synced.summary = "同步摘要";
  synced.beat_sections = {"开场", "收束"};
  synced.micro_beats = nlohmann::json::array({{{"description", "拍一"}}});
  synced.sync_status = "synced";
  knowledge_->upsert_chapter_summary("n1", synced);

  domain::ChapterState state;
  // The blank event comes first to show that it is skipped: key_events must hold the second
  // description alone, with no separator left in front of it.
  state.events = {{{"description", ""}}, {{"description", "林舟夜探渡口"}}};
  state.foreshadowing_planted = {{{"description", "井底传来的钟声"}, {"importance", "高"}}};
  // The chapter is given as text here and as a plain number further down; "第3章" must reach the
  // same entry, chapter 3, that the sync wrote.
  updater(false).update_from_chapter("n1", "第3章", state);

  const auto stored = knowledge_->get_knowledge("n1");
  const auto* chapter = stored.get_chapter(3);
  ASSERT_NE(chapter, nullptr);
  EXPECT_EQ(chapter->summary, "同步摘要");
  EXPECT_EQ(chapter->beat_sections, (std::vector<std::string>{"开场", "收束"}));
  EXPECT_EQ(chapter->micro_beats.size(), 1u);
  EXPECT_EQ(chapter->sync_status, "synced");
  EXPECT_EQ(chapter->key_events, "林舟夜探渡口");
  EXPECT_EQ(chapter->open_threads, "伏笔：井底传来的钟声");

  // A second state of the same chapter leaves texts already there alone.
  domain::ChapterState later;
  // The event differs from the stored one on purpose. If the merge replaced or appended texts,
  // key_events would change; it fills a field only while that field is empty.
  later.events = {{{"description", "另一件事"}}};
  updater(false).update_from_chapter("n1", 3, later);
  EXPECT_EQ(knowledge_->get_knowledge("n1").get_chapter(3)->key_events, "林舟夜探渡口");

  // A chapter without an entry gets an "auto" one; no events, new characters.
  domain::ChapterState cast;
  // A blank event counts as no event, so key_events falls back to the names of the new characters,
  // joined with 、 after the 新登场 label.
  cast.events = {{{"description", ""}}};
  cast.new_characters = {{{"name", "甲"}}, {{"name", "乙"}}};
  updater(false).update_from_chapter("n1", 5, cast);
  const auto fifth = knowledge_->get_knowledge("n1");
  EXPECT_EQ(fifth.get_chapter(5)->key_events, "新登场：甲、乙");
  EXPECT_EQ(fifth.get_chapter(5)->sync_status, "auto");
}

// Element rows name the characters by the ids the bible step just gave them.
TEST_F(StateUpdaterTest, ElementRowsCarryBibleIds) {
  {
    auto& connection = db_->get_connection();
    // The element rows refer to a story node and not to a chapter number, so a chapter node
    // numbered 3 has to exist before the state is applied. Its id, node-3, is what the query below
    // looks for.
    connection.execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, number, title) VALUES ('node-3', 'n1', "
        "'chapter', 3, '')");
    connection.commit();
  }
  domain::ChapterState state;
  // The second character has a description but no name. It still becomes a bible character, which
  // makes two, yet it must not produce an element row.
  state.new_characters = {{{"name", "沈雁"}, {"description", "渡口的船娘"}, {"role", "supporting"}},
                          {{"description", "无名"}}};
  updater(true).update_from_chapter("n1", 3, state);
  ASSERT_TRUE(idle());

  const auto bible = bibles_->get_by_novel_id(domain::NovelId("n1"));
  ASSERT_TRUE(bible.has_value());
  ASSERT_EQ(bible->characters().size(), 2u);
  std::string shen_id;
  for (const auto& character : bible->characters()) {
    // The id is made during the update, so the test can only learn it by looking the character up
    // by name in the stored bible.
    if (character.name == "沈雁") shen_id = character.character_id().value();
  }
  ASSERT_FALSE(shen_id.empty());
  const auto rows = db_->fetch_all(
      "SELECT element_id, importance, relation_type FROM chapter_elements WHERE chapter_id = "
      "'node-3'");
  ASSERT_EQ(rows.size(),
            1u);  // the nameless one ("未知角色" in the bible) has no name of its own to link
  EXPECT_EQ(rows[0]["element_id"], shen_id);
  EXPECT_EQ(rows[0]["importance"], "normal");
  EXPECT_EQ(rows[0]["relation_type"], "appears");
}

// A ledger entry added while the state is applied survives the hooks' save.
TEST_F(StateUpdaterTest, HooksAreAddedWithoutLosingOtherChanges) {
  persistence::SqliteForeshadowingRepository other(*db_);
  domain::ChapterState state;
  state.foreshadowing_planted = {{{"description", "井底的钟声"}, {"importance", "关键"}}};
  bool interfered = false;
  // The other process's save lands between this change's load and its save.
  const auto saved =
      foreshadowing_->change(domain::NovelId("n1"), [&](domain::ForeshadowingRegistry& registry) {
        // The change may call this function again on a freshly loaded registry after it finds that
        // another save came first. The flag limits the interference to the first run; without it
        // each retry would meet a new conflict.
        if (!interfered) {
          interfered = true;
          // Loaded through the second repository, so this copy knows nothing of the registry being
          // changed here. Saving it makes the registry already loaded by change() out of date.
          auto copy = *other.get_by_novel_id(domain::NovelId("n1"));
          domain::SubtextLedgerEntry::Fields fields;
          fields.id = "fsw-1";
          fields.character_id = "林舟";
          fields.question = "谁敲的钟？";
          copy.add_subtext_entry(domain::SubtextLedgerEntry(fields));
          other.save(copy);
          ASSERT_TRUE(idle());
        }
        registry.register_(
            domain::Foreshadowing("f-new", 2, "月下的人影", domain::ImportanceLevel::kLow));
      });
  ASSERT_TRUE(saved.has_value());
  updater(false).update_from_chapter("n1", 10, state);
  const auto registry = foreshadowing_->get_by_novel_id(domain::NovelId("n1"));
  ASSERT_TRUE(registry.has_value());
  EXPECT_TRUE(registry->get_subtext_entry_by_id("fsw-1").has_value());
  ASSERT_EQ(registry->foreshadowings().size(), 2u);
  // Index 1 is the hook from the state, because f-new was registered first. It was planted in
  // chapter 10 with importance 关键, which adds 15 and gives 25.
  EXPECT_EQ(registry->foreshadowings()[1].suggested_resolve_chapter(), 25);
}

// Both threads load, alter and save the same registry. If a save could overwrite one that landed
// after its own load, entries would vanish and the final count would fall below 2 × 10 = 20.
TEST_F(StateUpdaterTest, TwoThreadsChangingOneRegistryKeepBothChanges) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop variable moves on, and ends, while the thread is
    // running. The rest is captured by reference, which holds because the threads are joined
    // before the test returns.
    threads.emplace_back([&, t] {
      persistence::SqliteForeshadowingRepository mine(*db_);
      for (int k = 0; k < 10; ++k) {
        mine.change(domain::NovelId("n1"), [&](domain::ForeshadowingRegistry& registry) {
          domain::SubtextLedgerEntry::Fields fields;
          // Ids run from t0-0 to t1-9 with no repeats, so a missing entry can only come from a
          // lost save and not from two entries sharing an id.
          fields.id = "t" + std::to_string(t) + "-" + std::to_string(k);
          fields.character_id = "林舟";
          fields.question = "问题";
          registry.add_subtext_entry(domain::SubtextLedgerEntry(fields));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(foreshadowing_->get_by_novel_id(domain::NovelId("n1"))->subtext_entries().size(), 20u);
}

// A save the writer reaches after the deadline is refused whole.
TEST_F(StateUpdaterTest, ASaveReachedAfterItsDeadlineStoresNothing) {
  domain::RegistryChangeLimits limits;
  // One microsecond in the past is enough: the deadline has already gone by when change() starts,
  // so the test needs no waiting.
  limits.save_deadline = domain::utcnow() - std::chrono::microseconds(1);
  EXPECT_THROW(foreshadowing_->change(
                   domain::NovelId("n1"),
                   [](domain::ForeshadowingRegistry& registry) {
                     registry.register_(
                         domain::Foreshadowing("late", 1, "迟到", domain::ImportanceLevel::kLow));
                   },
                   limits),
               domain::RegistryChangeAbandoned);
  // The deadline is cleared so that the second refusal can come only from may_save returning
  // false.
  limits.save_deadline.reset();
  limits.may_save = [] { return false; };
  EXPECT_THROW(foreshadowing_->change(
                   domain::NovelId("n1"), [](domain::ForeshadowingRegistry&) {}, limits),
               domain::RegistryChangeAbandoned);
  // Zero hooks shows that the registration made inside the first change was thrown away with it. A
  // novel that does not exist is a different outcome: change() returns an empty optional and does
  // not throw.
  EXPECT_EQ(foreshadowing_->get_by_novel_id(domain::NovelId("n1"))->foreshadowing_count(), 0u);
  EXPECT_FALSE(
      foreshadowing_->change(domain::NovelId("nobody"), [](domain::ForeshadowingRegistry&) {})
          .has_value());
}

// A step checks its whole list before it saves. The valid hook stands before the blank one, so a
// step that saved item by item would leave one hook behind; the count must be 0.
TEST_F(StateUpdaterTest, RefusedItemsStopTheirStepBeforeAnythingIsSaved) {
  domain::ChapterState state;
  state.foreshadowing_planted = {{{"description", "有效"}}, {{"description", ""}}};
  EXPECT_THROW(updater(false).update_from_chapter("n1", 2, state), std::invalid_argument);
  EXPECT_EQ(foreshadowing_->get_by_novel_id(domain::NovelId("n1"))->foreshadowing_count(), 0u);

  // A bible belongs to a book: none is made for an id that names no book.
  domain::ChapterState characters;
  characters.new_characters = {{{"name", "甲"}}};
  // Only the failure itself is required, not a particular exception type. The check after it
  // matters as much: the failed update must leave no bible behind.
  EXPECT_ANY_THROW(updater(false).update_from_chapter("nobody", 1, characters));
  EXPECT_FALSE(bibles_->get_by_novel_id(domain::NovelId("nobody")).has_value());
}

// The model names a hook again in later chapters: it stays one hook, planted
// where it was first found, with the importance the model gave it.
TEST_F(StateUpdaterTest, AHookNamedAgainStaysOneWithItsImportance) {
  for (int chapter = 3; chapter <= 5; ++chapter) {
    domain::ChapterState state;
    state.foreshadowing_planted = {
        {{"description", "井底传来的钟声"}, {"importance", chapter == 3 ? "high" : "medium"}}};
    updater(false).update_from_chapter("n1", chapter, state);
  }
  const auto hooks = foreshadowing_->get_by_novel_id(domain::NovelId("n1"))->foreshadowings();
  ASSERT_EQ(hooks.size(), 1u);
  // Chapters 4 and 5 call the same hook medium. The high from chapter 3 stays, so a later and
  // weaker rating does not lower it.
  EXPECT_EQ(hooks[0].importance(), domain::ImportanceLevel::kHigh);
  EXPECT_EQ(hooks[0].planted_in_chapter(), 3);
}

// The timeline panels read the bible's notes: every event lands there, placed
// at its chapter, once however often the same state is applied; an item
// without a time still counts and one without an event is dropped.
TEST_F(StateUpdaterTest, TimelineEventsBecomeNotesAtTheirChapter) {
  domain::ChapterState state;
  // Four items, three kept. The second has no time and is labelled with the chapter alone, the
  // third has only blanks for an event and is dropped, and the fourth has an unknown timestamp
  // type, which is stored as "vague".
  state.timeline_events = {
      {{"event", "渡口夜袭"}, {"timestamp", "三日后"}, {"timestamp_type", "relative"}},
      {{"event", "钟声再响"}},
      {{"event", "  "}, {"timestamp", "某日"}},
      {{"event", "旧信失窃"}, {"timestamp", "黄昏"}, {"timestamp_type", "unknown"}}};
  updater(false).update_from_chapter("n1", 3, state);
  updater(false).update_from_chapter("n1", 3, state);

  const auto bible = bibles_->get_by_novel_id(domain::NovelId("n1"));
  ASSERT_TRUE(bible.has_value());
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& note : bible->timeline_notes())
    notes.emplace_back(note.time_point(), note.event());
  EXPECT_EQ(
      notes,
      (std::vector<std::pair<std::string, std::string>>{
          {"第3章 · 三日后", "渡口夜袭"}, {"第3章", "钟声再响"}, {"第3章 · 黄昏", "旧信失窃"}}));
  const auto timeline = timeline_->get_by_novel_id(domain::NovelId("n1"));
  ASSERT_TRUE(timeline.has_value());
  // The two stores treat a repeated state differently. The notes above are still three after two
  // updates, while the timeline takes the three kept events each time, 3 × 2 = 6.
  ASSERT_EQ(timeline->get_events_by_chapter(3).size(), 6u);
  EXPECT_EQ(timeline->events[1].timestamp, "第3章");
  // Index 2 is the fourth item of the state, since the blank third one never reached the timeline.
  EXPECT_EQ(timeline->events[2].timestamp_type, "vague");

  // What the chronicle shows of them: all three at chapter 3.
  std::vector<runtime::TimelineNote> rows_in;
  for (const auto& note : bible->timeline_notes())
    rows_in.push_back({note.id(), note.time_point(), note.event(), ""});
  const auto rows = runtime::build_chronicles_rows(rows_in, nlohmann::json::array(), {});
  // One row is expected because the three notes all begin with 第3章 and are grouped under that
  // chapter, whatever time follows it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["chapter_index"], 3);
  EXPECT_EQ(rows[0]["story_events"].size(), 3u);
}

// An item may point at a storyline by id or by name, and both lookups must stay inside the novel
// being updated. The two stored storylines share the name 复仇, so a lookup by name that ignored the
// novel could pick the wrong one.
TEST_F(StateUpdaterTest, StorylinesAreAdvancedOnlyWithinTheBook) {
  add_novel("n2");
  domain::Storyline foreign("sl-foreign", domain::NovelId("n2"), domain::StorylineType::kGrowth,
                            domain::StorylineStatus::kActive, 1, 10);
  foreign.name = "复仇";
  storylines_->save(foreign);
  domain::Storyline own("sl-own", domain::NovelId("n1"), domain::StorylineType::kGrowth,
                        domain::StorylineStatus::kActive, 1, 10);
  own.name = "复仇";
  storylines_->save(own);
  domain::ChapterState state;
  // The first item carries a real id that belongs to n2 and must change nothing there. The second
  // gives only a name, which has to find n1's own storyline.
  state.advanced_storylines = {{{"storyline_id", "sl-foreign"}, {"progress_summary", "越界"}},
                               {{"storyline_name", "复仇"}, {"progress_summary", "找到仇人"}}};
  state.new_storylines = {{{"type", "main"}, {"name", "主线"}},
                          {{"type", "romance"}, {"name", "情感"}}};
  updater(false).update_from_chapter("n1", 4, state);
  EXPECT_EQ(storylines_->get_by_id("sl-foreign")->progress_summary, "");
  EXPECT_EQ(storylines_->get_by_id("sl-own")->progress_summary, "找到仇人");
  const auto all = storylines_->get_by_novel_id(domain::NovelId("n1"));
  int main_plots = 0;
  for (const auto& storyline : all) {
    if (storyline.name == "主线") {
      ++main_plots;
      EXPECT_EQ(storyline.storyline_type, domain::StorylineType::kMainPlot);
      EXPECT_EQ(storyline.progress_summary, "在第4章引入");
      // This updater has no last chapter to respect, so the end is the chapter of introduction
      // plus 50: 4 + 50 = 54.
      EXPECT_EQ(storyline.estimated_chapter_end, 54);
    }
    // "romance" has no storyline type of its own here and is stored as growth, while "main"
    // becomes the main plot.
    if (storyline.name == "情感") {
      EXPECT_EQ(storyline.storyline_type, domain::StorylineType::kGrowth);
    }
  }
  EXPECT_EQ(main_plots, 1);
}

// A book whose bible was never made: its chapter's new characters and
// timeline events make the bible (under the id the bible route gives it)
// instead of being dropped, and the timeline gets them too.
TEST_F(StateUpdaterTest, ABookWithoutABibleGetsOneWithItsCharactersAndEvents) {
  // Adds the novel without a bible, unlike n1, so the update itself has to create one.
  add_novel("n2");
  domain::ChapterState state;
  state.new_characters = {{{"name", "沈秋"}, {"description", "渡口的船娘"}}, {{"name", "林舟"}}};
  state.timeline_events = {
      {{"event", "渡口夜袭"}, {"timestamp", "三日后"}, {"timestamp_type", "relative"}}};
  updater(false).update_from_chapter("n2", 2, state);

  const auto bible = bibles_->get_by_novel_id(domain::NovelId("n2"));
  ASSERT_TRUE(bible.has_value());
  // The "-bible" suffix tells it apart from the fixture's bibles, which put the word first, as in
  // "bible-n1".
  EXPECT_EQ(bible->id(), "n2-bible");
  std::vector<std::string> names;
  for (const auto& character : bible->characters()) names.push_back(character.name);
  std::sort(names.begin(), names.end());  // the store lists them by id
  EXPECT_EQ(names, (std::vector<std::string>{"林舟", "沈秋"}));
  ASSERT_EQ(bible->timeline_notes().size(), 1u);
  EXPECT_EQ(bible->timeline_notes()[0].time_point(), "第2章 · 三日后");
  const auto timeline = timeline_->get_by_novel_id(domain::NovelId("n2"));
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(timeline->get_events_by_chapter(2).size(), 1u);
  // The first book's bible is untouched.
  EXPECT_TRUE(bibles_->get_by_novel_id(domain::NovelId("n1"))->characters().empty());
}

// Storylines the model begins end with the book, never 50 chapters past it,
// and one it reports as new again is the stored one brought forward, not a
// copy; the same name of another kind is a storyline of its own.
TEST_F(StateUpdaterTest, NewStorylinesEndWithinTheBookAndAreStoredOnce) {
  execute("UPDATE novels SET target_chapters = 10 WHERE id = 'n1'");
  for (int chapter : {3, 6, 9}) {
    domain::ChapterState state;
    // Each state names 复仇 three times. The padded name must match once trimmed, but as a main plot
    // it is a second storyline. The last item repeats the first without a description, which must
    // neither add a line nor wipe the description just stored.
    state.new_storylines = {{{"type", "sub"},
                             {"name", "复仇"},
                             {"description", "第" + std::to_string(chapter) + "章的复仇"}},
                            {{"type", "main"}, {"name", " 复仇 "}},
                            {{"type", "sub"}, {"name", "复仇"}}};
    bounded_updater().update_from_chapter("n1", chapter, state);
  }
  const auto lines = storylines_->get_by_novel_id(domain::NovelId("n1"));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    SCOPED_TRACE(std::string(domain::to_text(line.storyline_type)));
    EXPECT_EQ(line.estimated_chapter_start, 3);
    // Without the bound the first introduction would end at 3 + 50 = 53; the target of 10 cuts it
    // to 10. The start and the progress text stay as chapter 3 set them, and only the last active
    // chapter moves on, through 6 to 9.
    EXPECT_EQ(line.estimated_chapter_end, 10);
    EXPECT_EQ(line.last_active_chapter, 9);
    EXPECT_EQ(line.progress_summary, "在第3章引入");
    if (line.storyline_type == domain::StorylineType::kGrowth) {
      EXPECT_EQ(line.description, "第9章的复仇");
    }
  }

  // A book written past its target ends its storylines at its last chapter.
  execute(
      "INSERT INTO chapters (id, novel_id, number, title, content) VALUES ('n1-c12', 'n1', 12, "
      "'章', '正文')");
  // Chapter 12 now lies past the target of 10, so the book's last chapter is 12. The storyline
  // begins and ends there, and its end is neither 10, which would lie before its start, nor 62.
  domain::ChapterState late;
  late.new_storylines = {{{"type", "sub"}, {"name", "尾声"}}};
  bounded_updater().update_from_chapter("n1", 12, late);
  std::vector<int> ends;
  for (const auto& line : storylines_->get_by_novel_id(domain::NovelId("n1"))) {
    if (line.name == "尾声") ends.push_back(line.estimated_chapter_end);
  }
  // Comparing the whole list checks two things at once: that exactly one storyline has this name
  // and that it ends at 12.
  EXPECT_EQ(ends, std::vector<int>{12});
}

}  // namespace
}  // namespace vellumor::application
