// The character kernel over real stores in a temp database file: planning,
// stored slots, locks, new-character candidates and their admission, and the
// after-chapter reconciliation.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "application/bible/bible_service.h"
#include "application/character/character_narrative_kernel.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"

namespace vellumor::application::character {
namespace {

using Json = nlohmann::ordered_json;

// Runs the character kernel against real SQLite repositories, with small helpers that seed
// characters, chapter nodes and cast slots. The usual path is to add characters to the bible,
// create a chapter node, and call plan_cast to rank a cast and propose newcomers; the plan then
// feeds the context locks or is written back through apply_cast_plan. After a chapter,
// reconcile_after_chapter compares the text with the stored cast and copies character states
// across. Bible characters, slots and states live in different stores joined by character id, and
// a slot also needs the chapter's story node, so tests must seed these before planning.
class CharacterKernelTest : public DatabaseTest {
 protected:
  // The base SetUp has to come first because the repositories are built on db_. Only n1 is given a
  // novel and a bible here; a test that needs a novel without a bible adds its own.
  void SetUp() override {
    DatabaseTest::SetUp();
    bibles_ = std::make_unique<persistence::SqliteBibleRepository>(*db_);
    novels_ = std::make_unique<persistence::SqliteNovelRepository>(*db_);
    elements_ = std::make_unique<persistence::SqliteChapterElementRepository>(*db_);
    nodes_ = std::make_unique<persistence::SqliteStoryNodeRepository>(*db_);
    triples_ = std::make_unique<persistence::SqliteTripleRepository>(*db_);
    states_ = std::make_unique<persistence::SqliteCharacterStateRepository>(*db_);
    debts_ = std::make_unique<persistence::SqliteNarrativeDebtRepository>(*db_);
    unified_ = std::make_unique<persistence::SqliteUnifiedCharacterRepository>(*db_);
    service_ = std::make_unique<BibleService>(BibleService::Collaborators{*bibles_, novels_.get()});
    add_novel("n1");
    service_->ensure_bible_for_novel("n1");
    // The kernel receives plain pointers, so it owns none of these and everything listed must
    // already exist and outlive it.
    kernel_ =
        std::make_unique<CharacterNarrativeKernelImpl>(CharacterNarrativeKernelImpl::Collaborators{
            service_.get(), bibles_.get(), elements_.get(), nodes_.get(), triples_.get(),
            states_.get(), debts_.get(), unified_.get(), db_.get()});
  }

  // Entries in extra are merged last and replace the defaults, so a test can add profile fields or
  // override relationships.
  void character(const std::string& id, const std::string& name, const std::string& description,
                 Json extra = Json::object()) {
    Json fields{
        {"id", id}, {"name", name}, {"description", description}, {"relationships", Json::array()}};
    fields.update(extra);
    service_->add_character("n1", fields);
  }

  // Node ids are predictable, for example "n1-ch3" for chapter 3 of n1, which lets tests name a
  // chapter in raw SQL. The number also serves as the order index.
  std::string node(int number, const std::string& novel_id = "n1") {
    const std::string id = novel_id + "-ch" + std::to_string(number);
    db_->get_connection().execute(
        "INSERT INTO story_nodes (id, novel_id, node_type, number, title, order_index) VALUES (?, "
        "?, 'chapter', ?, ?, ?)",
        nlohmann::json::array(
            {id, novel_id, number, "第" + std::to_string(number) + "章", number}));
    db_->get_connection().commit();
    return id;
  }

  // Notes are passed through as a raw string, so a test can store text that is not valid JSON.
  // Order and notes stay unset unless given.
  void slot(const std::string& node_id, const std::string& character_id,
            const std::string& importance, std::optional<int> order = std::nullopt,
            std::optional<std::string> notes = std::nullopt) {
    domain::CastSlotUpdate update;
    update.chapter_id = node_id;
    update.character_id = character_id;
    update.importance = importance;
    update.appearance_order = order;
    update.notes = notes;
    elements_->upsert_cast_slot_sync(update);
  }

  ChapterCastPlan plan(int chapter, const std::string& outline = "",
                       ports::CastPlanOptions options = {}) {
    return kernel_->plan_cast("n1", chapter, outline, options);
  }

  static std::vector<std::string> names(const ChapterCastPlan& plan) {
    std::vector<std::string> out;
    for (const auto& slot : plan.slots) out.push_back(slot.name);
    return out;
  }

  // Members are destroyed in reverse order of declaration: the kernel goes first, then the
  // service, then the repositories they point to, and this bypass last. Keep users below what they
  // use when adding a member.
  persistence::SqliteWritesBypass direct_writes_;
  std::unique_ptr<persistence::SqliteBibleRepository> bibles_;
  std::unique_ptr<persistence::SqliteNovelRepository> novels_;
  std::unique_ptr<persistence::SqliteChapterElementRepository> elements_;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::unique_ptr<persistence::SqliteTripleRepository> triples_;
  std::unique_ptr<persistence::SqliteCharacterStateRepository> states_;
  std::unique_ptr<persistence::SqliteNarrativeDebtRepository> debts_;
  std::unique_ptr<persistence::SqliteUnifiedCharacterRepository> unified_;
  std::unique_ptr<BibleService> service_;
  std::unique_ptr<CharacterNarrativeKernelImpl> kernel_;
};

// Neither a missing bible nor a missing chapter node is an error: planning returns an empty cast
// and records the gaps in its log.
TEST_F(CharacterKernelTest, NoBibleAndNoSlotsPlansNothingAndLocksNothing) {
  add_novel("n2");
  const auto empty = kernel_->plan_cast("n2", 1, "林夜走进雨里", {});
  EXPECT_TRUE(empty.slots.empty());
  EXPECT_EQ(empty.generated_context, "");
  // The outline still produces candidates without a bible. Its six characters are cut into runs of
  // at most four, 林夜走进 and 雨里, which gives two.
  EXPECT_EQ(empty.scheduling_log,
            (std::vector<std::string>{"known_characters=0", "existing_slots=0", "selected=0",
                                      "new_candidates=2", "chapter_node_id=missing"}));
  const auto locks = kernel_->build_context_locks("n2", 1, nullptr);
  EXPECT_EQ(locks.t0 + locks.t1 + locks.t2, "");
  EXPECT_EQ(locks.combined(), "");
}

// With no limit passed, seven slots are kept. Slots 1 to 9 are stored, so 8 and 9 are cut, and the
// tenth character never gets a place although its description says lead.
TEST_F(CharacterKernelTest, StoredSlotsComeFirstAndAreCutToTheLimit) {
  const std::string ch5 = node(5);
  for (int i = 1; i <= 10; ++i)
    character("c" + std::to_string(i), "角色" + std::to_string(i), "主角");
  for (int i = 1; i <= 9; ++i) slot(ch5, "c" + std::to_string(i), "normal", i);
  const auto planned = plan(5);
  EXPECT_EQ(names(planned), (std::vector<std::string>{"角色1", "角色2", "角色3", "角色4", "角色5",
                                                      "角色6", "角色7"}));
  for (const auto& s : planned.slots) EXPECT_FALSE(s.is_new_suggestion);
  // The log reports the nine slots found, not the seven kept, so it can exceed the size of the
  // plan.
  EXPECT_EQ(planned.scheduling_log[1], "existing_slots=9");
  EXPECT_EQ(planned.scheduling_log[4], "chapter_node_id=" + ch5);
}

TEST_F(CharacterKernelTest, NamedCharactersOutrankImportanceAndTiesGoByName) {
  character("hero", "林夜", "本书主角");
  character("b", "甲", "配角");
  character("a", "乙", "配角");
  character("named", "沈秋", "配角");
  // 沈秋 is named by the outline, 苏白 only by the scene direction.
  character("scene", "苏白", "配角");
  ports::CastPlanOptions options;
  options.scene_characters = std::vector<std::string>{"苏白"};
  // Seven leaves room for all five characters, so the result shows the whole ranking and not the
  // effect of the cut.
  options.max_characters = 7;
  const auto planned = plan(1, "沈秋推门而入。", options);
  // The outline mention comes first, then the scene direction, then the lead, although the lead
  // has the highest importance. 甲 was added before 乙, so the order of the last two comes from the
  // name (乙 has the lower code point) and not from insertion.
  EXPECT_EQ(names(planned), (std::vector<std::string>{"沈秋", "苏白", "林夜", "乙", "甲"}));
  const CastSlot& named = planned.slots[0];
  // Being named moves a character up and gives it the conflict function, but does not raise its
  // importance.
  EXPECT_EQ(named.importance, "normal");
  EXPECT_EQ(named.notes.scene_function, "conflict");
  EXPECT_EQ(named.notes.dramatic_pressure, "由本章大纲点名出场");
  EXPECT_EQ(planned.slots[1].notes.scene_function, "conflict");
  EXPECT_EQ(planned.slots[2].importance, "major");
  EXPECT_EQ(planned.slots[2].notes.scene_function, "pov");  // the lead, not named by the outline
  EXPECT_EQ(planned.slots[2].notes.dramatic_pressure, "");
  EXPECT_EQ(planned.slots[2].notes.allowed_change, "允许轻微状态推进，不允许无因性格反转");
}

// The role word that leads a bible description ranks the cast: the lead first
// as a major slot with the point of view, a mentor (whose description names
// the lead further in) as a supporting part, a walk-on last.
TEST_F(CharacterKernelTest, ChineseRoleWordsRankTheCast) {
  // Characters are added in an order unlike the expected one, so insertion order cannot produce
  // the ranking by accident.
  character("w", "路人", "龙套 - 茶馆里的客人");
  character("m", "师父", "导师 - 隐居的剑客，主角的引路人");
  character("l", "林夜", "主角 - 少年");
  character("s", "沈秋", "重要配角 - 同门");
  const auto planned = plan(1);
  // 师父 would precede 沈秋 by code point, so their places show that an important supporting role
  // outranks a mentor before names are compared.
  EXPECT_EQ(names(planned), (std::vector<std::string>{"林夜", "沈秋", "师父", "路人"}));
  ASSERT_EQ(planned.slots.size(), 4u);
  EXPECT_EQ(planned.slots[0].importance, "major");
  EXPECT_EQ(planned.slots[0].notes.scene_function, "pov");
  EXPECT_EQ(planned.slots[1].importance, "normal");
  EXPECT_EQ(planned.slots[1].notes.scene_function, "support");
  EXPECT_EQ(planned.slots[3].importance, "minor");
}

// Appearances outside the five preceding chapters, whether older or later, must not affect the
// ranking.
TEST_F(CharacterKernelTest, ActivityCountsOnlyTheFiveChaptersBefore) {
  character("x", "甲", "配角");
  character("y", "乙", "配角");
  // Chapter 3's window is chapters -2..2; chapter 8's is 3..7.
  const std::string ch1 = node(1), ch2 = node(2);
  node(3);
  const std::string ch4 = node(4);
  node(8);
  slot(ch1, "x", "normal");
  slot(ch2, "x", "normal");
  slot(ch4, "y", "normal");
  ports::CastPlanOptions one;
  // A limit of one makes the result show just the top-ranked character.
  one.max_characters = 1;
  // For chapter 3, 甲 has two appearances in the window, and the slot in chapter 4 lies ahead and
  // is ignored. Without the activity count 乙 would win the tie by name.
  EXPECT_EQ(names(plan(3, "", one)), std::vector<std::string>{"甲"});
  // For chapter 8 only 乙's slot in chapter 4 is inside the window. If chapters 1 and 2 still
  // counted, 甲 would lead by two appearances to one.
  EXPECT_EQ(names(plan(8, "", one)), std::vector<std::string>{"乙"});
}

TEST_F(CharacterKernelTest, ARemovedBibleCharacterKeepsItsIdAndGivesNoLockLine) {
  character("hero", "林夜", "主角");
  const std::string ch1 = node(1);
  // This id has no bible entry. The upper-case importance and the unreadable notes check that
  // loading lower-cases the one and falls back to default notes for the other.
  slot(ch1, "ghost", "MAJOR", 1, "not json");
  // An empty importance is read back as "normal".
  slot(ch1, "hero", "", 2);
  const auto slots = kernel_->get_cast_slots("n1", 1);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].name, "ghost");
  EXPECT_EQ(slots[0].importance, "major");
  EXPECT_EQ(slots[0].notes.source, "kernel");
  EXPECT_EQ(slots[0].notes.scene_function, "support");
  EXPECT_EQ(slots[1].importance, "normal");
  // With a null plan the locks are built from the stored slots.
  const auto locks = kernel_->build_context_locks("n1", 1, nullptr);
  // The ghost is a major slot and would belong to this tier, but without a bible entry there is
  // nothing to lock, so the tier stays empty.
  EXPECT_EQ(locks.t0, "");
  EXPECT_EQ(locks.t1, "- 林夜 | 状态:NORMAL | 场景功能:support");
}

TEST_F(CharacterKernelTest, T0LockCarriesEveryAnchorAndWithholdsTheHiddenFaceUntilItsChapter) {
  character("hero", "林夜", "本书主角，少年剑客",
            Json{{"public_profile", "落魄剑客"},
                 {"hidden_profile", "前朝皇子，身负血仇"},
                 {"reveal_chapter", 10},
                 {"core_belief", "守诺"},
                 {"moral_taboos", Json::array({"不杀妇孺", "不背信"})},
                 {"active_wounds", Json::array({Json{{"trigger", "火光"}, {"effect", "失神"}}})},
                 {"voice_profile", Json{{"style", "冷"}, {"speech_tempo", "慢"}}},
                 {"mental_state", "警惕"},
                 {"mental_state_reason", "被追杀"}});
  // Builds the plan by hand, so the lock text depends only on the bible entry, the two note lists
  // and the chapter number. The major importance is what puts the character in the T0 tier.
  const auto locks_at = [&](int chapter) {
    ChapterCastPlan plan;
    plan.novel_id = "n1";
    plan.chapter_number = chapter;
    CastSlot hero;
    hero.character_id = "hero";
    hero.name = "林夜";
    hero.importance = "major";
    hero.notes.knowledge_boundary = {"不知道师父下落"};
    hero.notes.forbidden_drift = {"不得无因违背核心信念：守诺"};
    plan.slots.push_back(hero);
    return kernel_->build_context_locks("n1", chapter, &plan);
  };
  // Chapter 9 is before the reveal in chapter 10, so the line shows the public face and a warning
  // not to leak, and never the hidden text itself. Taboos are written one by one, and the segment
  // order is part of the expected string.
  EXPECT_EQ(
      locks_at(9).t0,
      "- 林夜 | 公开面:落魄剑客 | 知识边界: 第10章前不得泄露隐藏身份 | 核心信念:守诺 | "
      "禁忌:不杀妇孺 | 禁忌:不背信 | "
      "创伤触发:火光->失神 | 声线:冷 / 慢 | 当前状态:警惕(被追杀) | 知识边界:不知道师父下落 | "
      "禁止漂移:不得无因违背核心信念：守诺");
  // The reveal chapter itself already counts as revealed: the hidden face appears and the warning
  // is gone.
  const auto at_reveal = locks_at(10);
  EXPECT_NE(at_reveal.t0.find("隐藏面:前朝皇子，身负血仇"), std::string::npos);
  EXPECT_EQ(at_reveal.t0.find("第10章前"), std::string::npos);
  // The other two tiers are empty, so the combined text is one heading and one body with nothing
  // trailing.
  EXPECT_EQ(at_reveal.combined(),
            std::string(CharacterContextLocks::kT0Heading) + "\n" + at_reveal.t0);
}

// Tiers are trimmed before joining: the first loses its indent and newline, the second is only
// whitespace and vanishes with its heading, and a single blank line separates the two that remain.
TEST(CharacterContextLocksCombined, HeadsOnlyTheNonBlankTiers) {
  CharacterContextLocks locks{"  - 甲\n", " \n ", "- 丙：允许过场/提及，禁止抢走主线焦点"};
  EXPECT_EQ(locks.combined(),
            "【T0_CHARACTER_LOCK｜本章绝对锁定角色】\n- 甲\n\n【T2_CAST_PERMISSION｜过场许可】\n"
            "- 丙：允许过场/提及，禁止抢走主线焦点");
  EXPECT_EQ(CharacterContextLocks{}.combined(), "");
}

// Outline text is cut into runs of at most four characters with no sense of words, so 张三和李四在客栈里喝酒
// becomes 张三和李, 四在客栈 and 里喝酒. Results are sorted by code point, not by position in the outline.
TEST_F(CharacterKernelTest, CandidatesFollowTheRulesInCodePointOrder) {
  character("hero", "林夜", "主角");
  struct Case {
    const char* outline;
    std::vector<std::string> scene;
    std::vector<std::tuple<std::string, std::string, double>>
        expected;  // name, recommendation, confidence
  };
  const std::vector<Case> cases = {
      {"张三和李四在客栈里喝酒，店小二端来了一壶",
       {},
       {{"四在客栈", "ephemeral", 0.62},
        {"店小二端", "ephemeral", 0.62},
        {"张三和李", "ephemeral", 0.62},
        {"来了一壶", "ephemeral", 0.62},
        {"里喝酒", "ephemeral", 0.62}}},
      {"夜雨独坐", {}, {{"夜雨独坐", "ignore", 0.45}}},
      {"", {"沈秋", "林夜"}, {{"沈秋", "create_bible_character", 0.82}}},
      {"守门人甲", {}, {{"守门人甲", "ephemeral", 0.62}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outline);
    ports::CastPlanOptions options;
    // Leaves the option unset for the cases without scene characters instead of passing an empty
    // list.
    if (!c.scene.empty()) options.scene_characters = c.scene;
    const auto candidates = plan(1, c.outline, options).new_character_candidates;
    // An assertion, because the loop below indexes the expected list by the candidate's position.
    ASSERT_EQ(candidates.size(), c.expected.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].name, std::get<0>(c.expected[i]));
      // The evidence is the candidate's own text, not the sentence around it. In the scene case 林夜
      // is dropped because the bible already has that name, and only 沈秋 is proposed.
      EXPECT_EQ(candidates[i].evidence, std::get<0>(c.expected[i]));
      EXPECT_EQ(candidates[i].recommendation, std::get<1>(c.expected[i]));
      EXPECT_DOUBLE_EQ(candidates[i].confidence, std::get<2>(c.expected[i]));
    }
  }
  // Eleven weak runs: the first ten in code-point order, "ignore" ones counted.
  const auto many = plan(1, "一二，三四，五六，七八，九十，百千，万亿，甲子，乙丑，丙寅，丁卯")
                        .new_character_candidates;
  EXPECT_EQ(many.size(), 10u);
}

// Both ids are derived from their inputs, not drawn at random, and that is what lets a repeated
// apply find its earlier rows.
TEST(CharacterKernelIds, WalkOnIdsDifferByChapterAndAdmittedIdsByNovel) {
  const std::string third = CharacterNarrativeKernelImpl::walk_on_id(3, "店小二");
  const std::string fourth = CharacterNarrativeKernelImpl::walk_on_id(4, "店小二");
  EXPECT_EQ(third.rfind("ephemeral-3-", 0), 0u);
  EXPECT_EQ(third.size(), std::string("ephemeral-3-").size() + 8);
  // The prefix "ephemeral-3-" is 12 characters long, so what is compared is the eight-character
  // tail. It depends on the name alone, and the chapter number is what tells the two ids apart.
  EXPECT_EQ(third.substr(12), fourth.substr(12));
  const std::string admitted = CharacterNarrativeKernelImpl::admitted_character_id("n1", "沈秋");
  // Five characters of prefix and twelve derived from novel and name. The same name in another
  // novel must give another id, or two books would share a character.
  EXPECT_EQ(admitted.size(), 5u + 12u);
  EXPECT_EQ(admitted, CharacterNarrativeKernelImpl::admitted_character_id("n1", "沈秋"));
  EXPECT_NE(admitted, CharacterNarrativeKernelImpl::admitted_character_id("n2", "沈秋"));
}

// Admission applied twice (the prompt assembly applies a plan for every
// chapter it assembles) leaves one bible character, one state, two triples
// and one slot row.
TEST_F(CharacterKernelTest, ApplyingAnAdmissionTwiceWritesEachRowOnce) {
  character("hero", "林夜", "主角");
  node(3);
  ports::CastPlanOptions options;
  options.scene_characters = std::vector<std::string>{"沈秋"};
  auto planned = plan(3, "林夜在客栈等人，店小二上茶", options);
  kernel_->apply_cast_plan(planned, true);
  // The second plan is made after the first was stored, so it sees 沈秋 as a known character and the
  // earlier slots as existing ones. Applying it must find those rows and not insert new ones.
  auto again = plan(3, "林夜在客栈等人，店小二上茶", options);
  kernel_->apply_cast_plan(again, true);

  // The id is worked out again from novel and name, so the queries below also prove that admission
  // used this derivation.
  const std::string id = CharacterNarrativeKernelImpl::admitted_character_id("n1", "沈秋");
  EXPECT_EQ(count("SELECT COUNT(*) FROM unified_characters WHERE novel_id = 'n1' AND id = ?",
                  nlohmann::json::array({id})),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM character_states WHERE character_id = ?",
                  nlohmann::json::array({id})),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM triples WHERE novel_id = 'n1'"), 2);
  for (const char* predicate : {"是", "首次出场"}) {
    const auto triple = triples_->get_by_id(
        "n1", CharacterNarrativeKernelImpl::admitted_triple_id("n1", id, predicate));
    ASSERT_TRUE(triple) << predicate;
    EXPECT_EQ(triple->subject_id, id);
    // Compared as sets because the order in which tags come back does not matter.
    EXPECT_EQ(std::set<std::string>(triple->tags.begin(), triple->tags.end()),
              (std::set<std::string>{"character_kernel", "auto_inferred"}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_elements WHERE element_id = ?",
                  nlohmann::json::array({id})),
            1);
  const auto slots = kernel_->get_cast_slots("n1", 3);
  std::map<std::string, CastSlot> by_id;
  // Keying by id makes lookups easy but would hide duplicate rows, which is why the raw row count
  // is compared with the slot list at the end.
  for (const auto& s : slots) by_id[s.character_id] = s;
  ASSERT_EQ(by_id.count(id), 1u);
  EXPECT_EQ(by_id[id].importance, "normal");
  EXPECT_EQ(by_id[id].notes.new_character_policy, "create_bible_character");
  EXPECT_EQ(by_id[id].notes.allowed_change, "首次登场，只建立最小性格轮廓");
  // 店小二上茶 is cut after four characters, so the walk-on is stored as 店小二上, and the leftover 茶 is
  // too short to be a candidate.
  const std::string walk_on = CharacterNarrativeKernelImpl::walk_on_id(3, "店小二上");
  ASSERT_EQ(by_id.count(walk_on), 1u) << "the heuristic run is admitted as it stands";
  EXPECT_EQ(by_id[walk_on].importance, "minor");
  // Every slot row once, orders kept from the first apply.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_elements WHERE chapter_id = 'n1-ch3'"),
            static_cast<long long>(slots.size()));
}

// Slots hang on a chapter node, and chapter 42 has none. Applying must then return quietly without
// leaving slot rows behind.
TEST_F(CharacterKernelTest, ApplyingWithoutAChapterNodeChangesNothing) {
  character("hero", "林夜", "主角");
  auto planned = plan(42, "林夜与店小二");
  kernel_->apply_cast_plan(planned, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_elements"), 0);
}

TEST_F(CharacterKernelTest, ReconciliationFlagsALeakBeforeTheRevealAndCopiesStates) {
  character("hero", "林夜", "主角",
            Json{{"hidden_profile", "前朝皇子"},
                 {"reveal_chapter", 10},
                 {"moral_taboos", Json::array({"弑师"})}});
  character("friend", "沈秋", "配角");
  // The same major slot is stored in chapters 9 and 10, so the two reconciliations differ in
  // chapter and text but not in cast.
  for (int chapter : {9, 10}) slot(node(chapter), "hero", "major", 1);
  // The text holds three triggers: 真实身份 hints at the secret one chapter too early, 沈秋 appears
  // without a slot, and 弑师 is one of the hero's taboos. The stored secret 前朝皇子 is never quoted, so
  // the leak is caught by the hint alone.
  const auto ninth =
      kernel_->reconcile_after_chapter("n1", 9, "他的真实身份无人知晓，沈秋却起了疑心。弑师之罪");
  EXPECT_EQ(ninth["planned_cast_count"], 1);
  EXPECT_EQ(ninth["mentioned_unplanned"],
            Json::array({Json{{"character_id", "friend"}, {"name", "沈秋"}}}));
  ASSERT_EQ(ninth["consistency_risks"].size(), 2u);
  EXPECT_EQ(ninth["consistency_risks"][0]["type"], "hidden_profile_leak");
  EXPECT_EQ(ninth["consistency_risks"][0]["message"], "隐藏身份可能在第10章前泄露");
  EXPECT_EQ(ninth["consistency_risks"][1]["type"], "taboo_collision");
  EXPECT_EQ(ninth["needs_review"], true);
  // The same hint is harmless once the reveal chapter is reached, and this text contains no taboo
  // word.
  const auto tenth = kernel_->reconcile_after_chapter("n1", 10, "他的真实身份终于揭开。");
  EXPECT_EQ(tenth["consistency_risks"], Json::array());
  EXPECT_EQ(tenth["needs_review"], false);

  // Saved after the two calls above, so the copy checked below can only come from the next
  // reconciliation.
  domain::CharacterState state;
  state.character_id = "friend";
  state.novel_id = "n1";
  state.current_state_summary = "第10章首次登场";
  state.last_updated_chapter = 4;
  state.emotional_arc.emplace_back(4, "初登场", "出场", 3);
  states_->save(state);
  // Empty chapter text is accepted, and states are copied even for a character without a slot in
  // the chapter.
  kernel_->reconcile_after_chapter("n1", 10, "");
  const auto copied = unified_->get(domain::CharacterId("friend"));
  ASSERT_TRUE(copied);
  // The mental state comes from the emotional arc entry, while the summary is copied as it is.
  EXPECT_EQ(copied->mental_state, "初登场");
  EXPECT_EQ(copied->current_state_summary, "第10章首次登场");
  // Holds the chapter just reconciled, 10, and not the 4 saved in the state.
  EXPECT_EQ(copied->last_updated_chapter, 10);
}

TEST_F(CharacterKernelTest, ProfileGathersStateHistoryDebtsAndRisks) {
  character("hero", "林夜", "主角", Json{{"hidden_profile", "前朝皇子"}});
  slot(node(2), "hero", "major", 1);
  // Fifteen debts go in and twelve come out below, which shows the cap. They are saved with empty
  // ids, so the count also shows that they do not overwrite one another.
  for (int i = 0; i < 15; ++i) {
    debts_->save(domain::NarrativeDebt("", "n1", domain::DebtType::kCharacterArc,
                                       "林夜的誓言" + std::to_string(i), 1));
  }
  // The two events differ in the colon after the name: ASCII in e1, full-width in e2. Only the
  // first is taken as dialogue.
  db_->get_connection().execute(
      "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, tags) "
      "VALUES "
      "('e1', 'n1', 3, '林夜: 走吧。', '[]'), ('e2', 'n1', 4, '林夜：不走。', '[]')");
  db_->get_connection().commit();
  const auto profile = kernel_->get_character_narrative_profile("n1", "hero");
  EXPECT_EQ(profile["name"], "林夜");
  EXPECT_EQ(profile["cast_history"].size(), 1u);
  EXPECT_EQ(profile["cast_history"][0]["number"], 2);
  EXPECT_EQ(profile["open_debts"].size(), 12u);
  ASSERT_EQ(profile["recent_dialogue_samples"].size(), 1u) << "only an ASCII colon marks a sample";
  EXPECT_EQ(profile["recent_dialogue_samples"][0]["chapter_number"], 3);
  std::vector<std::string> risk_types;
  for (const auto& risk : profile["consistency_risks"]) risk_types.push_back(risk["type"]);
  // The hero has a hidden profile but no reveal chapter, no core belief and no voice, and each gap
  // yields one risk in this fixed order.
  EXPECT_EQ(risk_types, (std::vector<std::string>{"hidden_profile_without_reveal",
                                                  "missing_core_belief", "missing_voice"}));
  // An unknown id is not an error: the id stands in for the name, the base profile is empty, and
  // no risks are reported because there is no profile to judge.
  const auto stranger = kernel_->get_character_narrative_profile("n1", "nobody");
  EXPECT_EQ(stranger["name"], "nobody");
  EXPECT_EQ(stranger["base_profile"], Json::object());
  EXPECT_EQ(stranger["consistency_risks"], Json::array());
}

}  // namespace
}  // namespace vellumor::application::character
