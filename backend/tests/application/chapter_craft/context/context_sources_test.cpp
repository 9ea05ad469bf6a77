// The story slots and the context assembler over a real database file.

#include "application/chapter_craft/services/context/sources/book_context_sources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/context/context_budget_allocator.h"
#include "application/chapter_craft/services/context/sources/story_slots.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "common/text/code_points.h"
#include "domain/bible/bible.h"
#include "domain/causality/narrative_debt.h"
#include "domain/structure/story_node.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::chapter_craft {
namespace {

using persistence::DatabaseConnection;
namespace prompts = infrastructure::prompts;

// Builds an act node of book n1 whose id, number and title all follow from the number. Two calls
// with the same number therefore describe the same node, which lets a later test replace act 1 by
// updating with a fresh act(1, ...). An empty arc leaves narrative_arc untouched instead of
// storing an empty string.
domain::StoryNode act(int number, int start, int end, const std::string& arc = "") {
  domain::StoryNode node("act" + std::to_string(number), "n1", domain::NodeType::kAct, number,
                         "第" + std::to_string(number) + "幕", number);
  node.chapter_start = start;
  node.chapter_end = end;
  node.description = "幕" + std::to_string(number) + "梗概";
  if (!arc.empty()) node.narrative_arc = arc;
  return node;
}

// Gives each test its own set-up with book n1 in the database, and helpers that write rows for
// that book. The stores handed out here share nothing but *db_, so what one saves another finds
// through the database.
class ContextSourcesTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the novel below is added to the database it
    // prepares.
    DatabaseTest::SetUp();
    // No writer runs here: the stores write on the test's thread.
    bypass_ = std::make_unique<persistence::SqliteWritesBypass>();
    add_novel("n1");
  }

  // Runs one statement and commits it at once, so that a later read does not depend on an open
  // transaction. The params fill the ? marks in order; the default empty array suits statements
  // without marks.
  void exec(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) {
    db_->get_connection().execute(sql, params);
    db_->get_connection().commit();
  }

  // Each call makes a new repository over the same database. A bible saved through one is read
  // back through another, which is how tests change the book behind sources already built.
  std::shared_ptr<persistence::SqliteBibleRepository> bibles() {
    return std::make_shared<persistence::SqliteBibleRepository>(*db_);
  }

  // Saves two unlike characters: 林羽 has nothing but a verbal tic, while 沈雁 has a mental state with
  // its reason, a belief and a taboo. Between them they show which parts of an anchor line appear
  // only when their field is filled.
  void save_cast() {
    domain::bible::Bible bible("b1", domain::NovelId("n1"));
    domain::bible::CharacterProfile calm;
    calm.verbal_tic = "罢了";
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c1"), "林羽", "主角，少年剑客", {}, calm));
    domain::bible::CharacterProfile torn;
    torn.mental_state = "ANXIOUS";
    torn.mental_state_reason = "师门被灭";
    // The padding is deliberate: the anchor must show 剑不可轻出 without the spaces around it.
    torn.core_belief = "  剑不可轻出 ";
    // The blank second taboo must vanish, so that the anchor shows a single T0·禁忌 entry.
    torn.moral_taboos = {"不杀降者", " "};
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c2"), "沈雁", "配角，船娘", {}, torn));
    bibles()->save(bible);
  }

  // Fills in the stores that most tests here need. The triples and the memory engine stay unset,
  // and a test that wants their slots assigns them before it moves the parts into
  // BookContextSources.
  BookContextSourceParts parts() {
    BookContextSourceParts sources;
    sources.bibles = bibles();
    sources.story_nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    sources.chapter_elements = std::make_shared<persistence::SqliteChapterElementRepository>(*db_);
    sources.reads = std::make_shared<persistence::ContextSourceReads>(*db_);
    return sources;
  }

  SlotRequest request(int chapter, const std::string& outline = "") {
    return SlotRequest{"n1", chapter, outline};
  }

  // Held as a member so that it lasts through the test body. A local in SetUp would end before the
  // helpers make their first write.
  std::unique_ptr<persistence::SqliteWritesBypass> bypass_;
};

// The parts carry no memory engine, so the text can only come from the stores. The outline names
// 沈雁 and she is listed ahead of 林羽, though she was saved second; 林羽 is still listed, with the
// state NORMAL because none was set for him.
TEST_F(ContextSourcesTest, WithoutAKernelTheAnchorsComeFromTheBible) {
  save_cast();
  BookContextSources sources(parts());
  const std::string anchors = sources.slot_content("character_anchors", request(5, "沈雁撑船"));
  // No chapter-element rows at all: every scheduled character is new.
  EXPECT_EQ(anchors,
            "【角色状态锚点】\n\n"
            "- 沈雁: 配角，船娘 | 心理: ANXIOUS（师门被灭） | T0·信念:剑不可轻出 · "
            "T0·禁忌:不杀降者 | 刚登场，需保持一致性\n\n"
            "- 林羽: 主角，少年剑客 | 心理: NORMAL | 口头禅: 罢了 | 刚登场，需保持一致性");
  // The outline is empty here, and the lock must still hold 林羽 and his tic: it does not depend on
  // the outline naming him.
  const std::string lock = sources.slot_content("character_state_lock", request(5));
  EXPECT_NE(lock.find("林羽"), std::string::npos) << lock;
  EXPECT_NE(lock.find("罢了"), std::string::npos) << lock;
}

// A field the author clears in the bible leaves the character's state lock at
// the next chapter, not at the next start of the program.
TEST_F(ContextSourcesTest, AClearedBibleFieldLeavesTheStateLockAtOnce) {
  add_novel("n-cleared");
  // Saves a whole bible under the same ids each time, so a second call replaces the first. Passing
  // empty strings is how the test clears the two fields.
  const auto save_hero = [this](const std::string& tic, const std::string& habit) {
    domain::bible::Bible bible("b-cleared", domain::NovelId("n-cleared"));
    domain::bible::CharacterProfile profile;
    profile.verbal_tic = tic;
    profile.idle_behavior = habit;
    bible.add_character(
        domain::bible::Character(domain::CharacterId("c-hero"), "周岚", "主角", {}, profile));
    bibles()->save(bible);
  };
  // Built once, before the first save, and asked both times. Anything it kept from the first
  // answer would show up in the second.
  BookContextSources sources(parts());
  // The same request serves both reads, so the bible is the one thing that differs between them.
  const SlotRequest asked{"n-cleared", 4, ""};
  save_hero("可惜了", "摩挲袖口");
  const std::string before = sources.slot_content("character_state_lock", asked);
  EXPECT_NE(before.find("可惜了"), std::string::npos) << before;
  EXPECT_NE(before.find("摩挲袖口"), std::string::npos) << before;
  // The hero stays in the book and only the tic and habit go, which separates a cleared field from
  // a removed character.
  save_hero("", "");
  const std::string after = sources.slot_content("character_state_lock", asked);
  EXPECT_EQ(after.find("可惜了"), std::string::npos) << after;
  EXPECT_EQ(after.find("摩挲袖口"), std::string::npos) << after;
}

// The bible store as the sources see it, counting its reads; it may fail.
class CountingBibles final : public domain::bible::BibleRepository {
 public:
  // Wraps a real repository and passes each call on to it. Lookups by novel id are the ones
  // counted and able to fail; a read by bible id would go unnoticed by the counter.
  explicit CountingBibles(std::shared_ptr<domain::bible::BibleRepository> inner)
      : inner_(std::move(inner)) {}
  void save(const domain::bible::Bible& bible) override { inner_->save(bible); }
  std::optional<domain::bible::Bible> get_by_id(std::string_view id) override {
    return inner_->get_by_id(id);
  }
  std::optional<domain::bible::Bible> get_by_novel_id(const domain::NovelId& novel_id) override {
    // Counted before the failure check, so a read that throws is counted too. That is why the test
    // sets the counter back to zero after the failing round.
    ++reads;
    if (fail) throw std::runtime_error("bible store down");
    return inner_->get_by_novel_id(novel_id);
  }
  void delete_(std::string_view id) override { inner_->delete_(id); }
  bool exists(std::string_view id) override { return inner_->exists(id); }

  // Public so that a test can reset the count and switch failures on and off between rounds on the
  // same object.
  int reads = 0;
  bool fail = false;

 private:
  std::shared_ptr<domain::bible::BibleRepository> inner_;
};

// One allocation reads the bible once for all the slots built from it (the
// contract, the fact lock, the anchors, the state lock, the graph's names),
// each slot the same as when asked alone; a failing read empties each of
// them as it would alone, and the next allocation reads again.
TEST_F(ContextSourcesTest, OneAllocationReadsTheBibleOnceForAllItsSlots) {
  save_cast();
  // One wrapper goes both to the sources and to the memory engine. With a separate repository for
  // the engine, its bible reads would escape the count and the totals of 5 and 1 would prove
  // nothing about it.
  auto counting = std::make_shared<CountingBibles>(bibles());
  BookContextSourceParts shared = parts();
  shared.bibles = counting;
  shared.triples = std::make_shared<persistence::SqliteTripleRepository>(*db_);
  shared.memory = std::make_shared<MemoryEngine>(nullptr, counting, nullptr);
  BookContextSources sources(std::move(shared));
  // The order matters, since the checks below use positions: 1 is the fact lock, 2 the anchors and
  // 3 the state lock.
  const std::vector<std::string_view> keys{"narrative_contract", "fact_lock", "character_anchors",
                                           "character_state_lock", "graph_subnetwork"};
  const SlotRequest asked = request(5, "「林羽」与沈雁战斗");

  std::vector<std::string> alone;
  // Asking slot by slot shares nothing between calls, so five keys cost five reads. The texts
  // gathered here are the yardstick for the joint calls.
  for (const auto key : keys) alone.push_back(sources.slot_content(key, asked));
  EXPECT_EQ(counting->reads, 5);
  // Guards the comparison below: if the slots came back empty, two lists of empty strings would be
  // equal and the test would pass without showing anything.
  EXPECT_NE(alone[1].find("林羽"), std::string::npos) << alone[1];
  EXPECT_NE(alone[2].find("沈雁"), std::string::npos) << alone[2];

  counting->reads = 0;
  // Comparing whole vectors also checks that the answers come back in the order of the keys, one
  // for each key.
  EXPECT_EQ(sources.slot_contents(keys, asked), alone);
  EXPECT_EQ(counting->reads, 1);

  // The store now throws, yet slot_contents must return normally.
  counting->fail = true;
  const auto failed = sources.slot_contents(keys, asked);
  // Covers positions 1 to 3, the fact lock, the anchors and the state lock. The contract at 0 and
  // the graph at 4 are not checked for emptiness.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(failed[i], "") << keys[i];
  counting->fail = false;
  counting->reads = 0;
  // Full texts and a count of 1 show that the failure did not stick, and that the bible of the
  // first joint call was not kept either: one would give empty slots, the other a count of 0.
  EXPECT_EQ(sources.slot_contents(keys, asked), alone);
  EXPECT_EQ(counting->reads, 1);
}

// Chapter 30 falls in act 3, which spans 21 to 35, so act 3 is the current one, and acts 1 and 2,
// which end at 10 and 20, are the recent ones. Act 3 must not appear in the recent list. Its arc
// adds a third line to the current act.
TEST_F(ContextSourcesTest, ActsAroundChapterThirty) {
  const std::vector<domain::StoryNode> nodes{act(1, 1, 10), act(2, 11, 20),
                                             act(3, 21, 35, "由守转攻")};
  EXPECT_EQ(format_current_act(nodes, 30), "【第3幕】\n幕3梗概\n叙事弧线: 由守转攻");
  EXPECT_EQ(format_recent_acts(nodes, 30),
            "【近期幕摘要】\n\n第1幕\n  幕1梗概\n\n第2幕\n  幕2梗概");
}

// Of the three rows, d1 is completed and unresolved, d2 is completed but resolved, and d3 is
// unresolved but failed. The right row is also the oldest, so taking just the newest, or checking
// only one of the two conditions, would return the wrong patch.
TEST_F(ContextSourcesTest, OnlyAnOpenDiagnosisGivesItsPatch) {
  BookContextSources sources(parts());
  EXPECT_EQ(sources.slot_content("diagnosis_breakpoints", request(9)), "");
  // The marks stand for id, status, resolved, context_patch and created_at, in that order; the
  // novel is fixed to n1.
  const char* insert =
      "INSERT INTO macro_diagnosis_results (id, novel_id, status, resolved, context_patch, "
      "created_at) "
      "VALUES (?, 'n1', ?, ?, ?, ?)";
  // The spaces around the patch are there to be trimmed, as the final check expects the bare text.
  exec(insert, {"d1", "completed", 0, "  旧补丁：林羽不可突然健谈 ", "2026-01-01 10:00:00"});
  exec(insert, {"d2", "completed", 1, "已处理的补丁", "2026-01-02 10:00:00"});
  exec(insert, {"d3", "failed", 0, "失败的补丁", "2026-01-03 10:00:00"});
  EXPECT_EQ(sources.slot_content("diagnosis_breakpoints", request(9)), "旧补丁：林羽不可突然健谈");
}

// Two props go in: p1 is marked with key_context and p2 has an empty attribute object, so p2 must
// stay out of the list.
TEST_F(ContextSourcesTest, KeyPropsReadTheTableAndToleratesItsAbsence) {
  exec(
      "INSERT INTO unified_props (id, novel_id, name, description, attributes_json) VALUES "
      "('p1', 'n1', '青锋剑', '剑身有裂', '{\"key_context\": true}'), ('p2', 'n1', '斗笠', '', "
      "'{}')");
  BookContextSources sources(parts());
  EXPECT_EQ(sources.slot_content("key_props", request(3)),
            "=== 本章关键道具 ===\n- 青锋剑（剑身有裂）");
  // Dropping the table makes the query itself fail. The same sources object must then give an
  // empty slot, as for a book without props, instead of letting the error stop the chapter.
  exec("DROP TABLE unified_props");
  EXPECT_EQ(sources.slot_content("key_props", request(3)), "");
}

// A book past chapter 300 remembers far more than its memory slots hold: the
// slots keep the newest beats and clues, so the chapter builds on what just
// happened, and the slots after them in the tier (the protocol, the key
// props, the state lock) keep their place.
TEST_F(ContextSourcesTest, ALongBooksMemoryKeepsTheNewestAndLeavesTheTierItsRoom) {
  save_cast();
  exec(
      "INSERT INTO unified_props (id, novel_id, name, description, attributes_json) VALUES "
      "('p1', 'n1', '青锋剑', '剑身有裂', '{\"key_context\": true}')");
  // Both arrays run from oldest to newest, so keeping the newest means keeping the tail.
  nlohmann::ordered_json beats = nlohmann::ordered_json::array();
  nlohmann::ordered_json clues = nlohmann::ordered_json::array();
  for (int i = 0; i < 1500; ++i) {
    // Five beats and five clues fall in each chapter: index 0 gives chapter 1, and index 1499
    // gives 1 + 299 = 300. The allocation for chapter 301 thus comes directly after the newest
    // entries.
    const int chapter = 1 + i / 5;
    beats.push_back(
        {{"beat_id", "b" + std::to_string(i)},
         {"summary", "第" + std::to_string(i) + "件事：林羽在渡口与沈雁商议下一步的去向和打算"},
         {"chapter", chapter}});
    clues.push_back({{"clue_id", "c" + std::to_string(i)},
                     {"content", "第" + std::to_string(i) + "条线索：船主与师门旧案之间另有牵连"},
                     {"revealed_at_chapter", chapter}});
  }
  auto store = std::make_shared<persistence::MemoryEngineStateStore>(*db_);
  // Saved as of chapter 300, the chapter of the last entries. The engine built below reads this
  // state through the same store.
  store->save("n1",
              nlohmann::ordered_json{{"completed_beats", beats}, {"revealed_clues", clues}}.dump(),
              300);

  // Uses the real prompt packages from the source tree. The registry below keeps to this manager
  // by pointer, so the manager is declared first and is destroyed after it.
  prompts::PromptManager manager(
      db_.get(), std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "prompt_packages");
  prompts::PromptRegistry registry(&manager, nullptr, 300);
  BookContextSourceParts book = parts();
  // The engine gets the store as its third argument; with nullptr there, as in the counting test,
  // it could not reach the beats and clues saved above.
  book.memory = std::make_shared<MemoryEngine>(nullptr, bibles(), store);
  ContextBudgetCollaborators collaborators;
  collaborators.slot_sources = std::make_shared<BookContextSources>(std::move(book));
  collaborators.registry = &registry;
  collaborators.phase_thresholds = PhaseThresholds{};
  // A fixed protocol text gives the test an exact string to look for under the slot's heading.
  collaborators.anti_ai_protocol = [] {
    return std::string("【反机器腔协议】不写总结句，不写排比。");
  };
  const BudgetAllocation allocation =
      ContextBudgetAllocator(collaborators).allocate("n1", 301, "林羽渡江");

  const std::string text = allocation.get_final_context();
  // Beats 1495 and 1499 both belong to chapter 300, the first and last of its five, so the newest
  // chapter must survive whole. The protocol string joins heading and body, so a heading left
  // without its text would not match. The prop and the state lock show that the slots after the
  // memory kept their place.
  for (const char* kept :
       {"第1499件事", "第1495件事", "第1499条线索", "(ANTI_AI_PROTOCOL) ===\n【反机器腔协议】",
        "青锋剑", "(CHARACTER_STATE_LOCK) ==="}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  // The oldest beat must be gone. The search cannot hit beat 10 or 1490 by accident, because 第
  // must stand directly before the 0.
  EXPECT_EQ(text.find("第0件事"), std::string::npos);
  // None of the saved beats or clues contains 更早的, so finding it means the text itself says that
  // earlier entries were left out.
  EXPECT_NE(text.find("更早的"), std::string::npos);
  // Each memory slot must stay within its own cap, which is what leaves room for the rest of the
  // tier.
  EXPECT_LE(allocation.slot("completed_beats")->tokens, MemoryEngine::kCompletedBeatsTokens);
  EXPECT_LE(allocation.slot("revealed_clues")->tokens, MemoryEngine::kRevealedCluesTokens);
  // 舍弃 in a log entry would mean something was discarded. Shortening the memory slots is fine
  // here, giving up a slot is not.
  for (const auto& entry : allocation.compression_log) {
    EXPECT_EQ(entry.find("舍弃"), std::string::npos) << entry;
  }
}

// Inherits book n1, exec and the direct writes, and adds helpers for the premise and the main
// storyline that an anchor draws on.
class ContextAssemblerTest : public ContextSourcesTest {
 protected:
  // Makes new repositories for each call, so a test can change rows between two calls and compare
  // the anchors.
  ContextAssembler assembler() {
    ContextAssemblerSources sources;
    sources.story_nodes = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    sources.novels = std::make_shared<persistence::SqliteNovelRepository>(*db_);
    sources.storylines = std::make_shared<persistence::SqliteStorylineRepository>(*db_);
    sources.debts = std::make_shared<persistence::SqliteNarrativeDebtRepository>(*db_);
    return ContextAssembler(sources);
  }
  // Updates the row that SetUp added; without that row the statement would change nothing.
  void set_premise(const std::string& premise) {
    exec("UPDATE novels SET premise = ? WHERE id = 'n1'", {premise});
  }
  // Saves the line under the id s1, which later statements use to change its name or description
  // in place.
  void add_main_line() {
    domain::Storyline line("s1", domain::NovelId("n1"), domain::StorylineType::kMainPlot,
                           domain::StorylineStatus::kActive, 1, 100);
    line.name = "复仇";
    line.description = "林羽查清师门血案";
    persistence::SqliteStorylineRepository(*db_).save(line);
  }
};

// Follows the anchor as material is added. Arc, storyline and premise are not simply joined: a
// later stage is brought in only while the lines so far are too short. Each step changes one input
// and checks the whole text.
TEST_F(ContextAssemblerTest, AnchorStagesStopWhenTheLinesSuffice) {
  // An assembler without any stores and one over an empty book both give the bare heading, so
  // callers get a valid anchor in either case.
  EXPECT_EQ(ContextAssembler().build_story_anchor("n1"), "【全书主线锚点（绝不可忘）】");
  EXPECT_EQ(assembler().build_story_anchor("n1"), "【全书主线锚点（绝不可忘）】");
  // The premise opens with a planning block in brackets. The anchor must skip it up to the blank
  // line and keep the story sentence after it.
  set_premise("【系统内部·叙事结构规划：共 120 章】\n三卷。\n\n少年林羽为师门复仇。");
  EXPECT_EQ(assembler().build_story_anchor("n1"),
            "【全书主线锚点（绝不可忘）】\n梗概主轴：少年林羽为师门复仇。");
  add_main_line();
  persistence::SqliteStoryNodeRepository nodes(*db_);
  nodes.save(act(1, 1, 10, std::string(40 * 3, 'a').substr(0, 40)));
  // 40 characters of arc bring in the storyline, whose lines pass 36.
  EXPECT_EQ(assembler().build_story_anchor("n1"),
            "【全书主线锚点（绝不可忘）】\n起始目标：" + std::string(40, 'a') +
                "\n向导主线标题：复仇\n向导主线陈述：林羽查清师门血案");
  // The label has 5 characters, so this arc makes a line of 80, against 45 for the arc of 40. At
  // 45 the storyline joined in; at 80 the arc stands alone. Having the same id, the node replaces
  // act 1.
  auto long_arc = act(1, 1, 10, std::string(75, 'b'));
  nodes.update(long_arc);
  EXPECT_EQ(assembler().build_story_anchor("n1"),
            "【全书主线锚点（绝不可忘）】\n起始目标：" + std::string(75, 'b'));
  // With the premise gone, the storyline is the one other source left that could lengthen the
  // anchor.
  set_premise("");
  auto longest = act(1, 1, 10, std::string(80, 'c'));
  nodes.update(longest);
  // A description of 400 characters would show at once if it were brought in. The expected length
  // is 14 for the heading, 1 for the line break and 85 for the arc line, 100 in all.
  exec("UPDATE storylines SET description = ? WHERE id = 's1'", {std::string(400, 'd')});
  // The arc line alone is 85 characters: no storyline, no cut.
  EXPECT_EQ(text::code_point_length(assembler().build_story_anchor("n1")), 14u + 1u + 85u);
}

TEST_F(ContextAssemblerTest, LongAnchorIsCutTo297AndDots) {
  add_main_line();
  // Name and description hold 320 characters between them, already more than the anchor's limit of
  // 300.
  exec("UPDATE storylines SET name = ?, description = ? WHERE id = 's1'",
       {std::string(120, 'n'), std::string(200, 'd')});
  set_premise(std::string(240, 'p'));
  // An arc of one character is far too short to end the search, so the long storyline is reached.
  persistence::SqliteStoryNodeRepository(*db_).save(act(1, 1, 10, "短"));
  const std::string anchor = assembler().build_story_anchor("n1");
  // Length is counted in code points, not bytes: 297 kept plus three dots. A byte count would
  // differ, since each Chinese character takes three bytes in UTF-8.
  EXPECT_EQ(text::code_point_length(anchor), 300u);
  // The dots are ASCII, so the last three bytes are also the last three characters.
  EXPECT_EQ(anchor.substr(anchor.size() - 3), "...");
}

TEST_F(ContextAssemblerTest, DueDebtsAreListedOnceAndConflictsSeeEveryDebt) {
  persistence::SqliteNarrativeDebtRepository debts(*db_);
  debts.save(
      domain::NarrativeDebt("d0", "n1", domain::DebtType::kForeshadowing, "还剑", 2, 10, 4, true));
  // Seven more debts bring the total to eight. They differ from one another in number only, except
  // that the last one alone names 沈雁.
  for (int i = 1; i <= 7; ++i) {
    debts.save(domain::NarrativeDebt(
        "d" + std::to_string(i), "n1", domain::DebtType::kCausalChain, "债" + std::to_string(i), 3,
        11, 3, false, std::nullopt,
        i == 7 ? std::vector<std::string>{"沈雁"} : std::vector<std::string>{}));
  }
  const std::string block = assembler().build_debt_due_block("n1", 10, "林羽告别沈雁");
  // The first and last positions agree only if the text occurs no more than once, so a debt that
  // fits two headings must not be listed under both.
  EXPECT_EQ(block.find("还剑"), block.rfind("还剑"));
  EXPECT_NE(block.find("  逾期 ["), std::string::npos) << block;
  // Counts the list entries by the text each one carries. Six are expected out of eight saved
  // debts, so the list is capped.
  int listed = 0;
  for (std::size_t at = block.find("(埋于Ch"); at != std::string::npos;
       at = block.find("(埋于Ch", at + 1))
    ++listed;
  EXPECT_EQ(listed, 6);
  // 债7 is the last debt saved and the only one tied to 沈雁, whom the outline has 林羽 leave (告别). The
  // conflict must be reported although the list has room for just six, so the check may not work
  // from the shortened list.
  EXPECT_NE(block.find("  大纲冲突: 大纲试图'告别'，但'沈雁'相关的债务未结算: 债7"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("\n\n【如果你无视此指令，长篇小说的情节网将陷入崩溃】"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
