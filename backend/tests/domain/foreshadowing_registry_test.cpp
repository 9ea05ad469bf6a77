/*
 * Exercises the life of planted story hooks and subtext entries: validation on construction,
 * registration and resolution, the queries by due chapter, the ageing out of old hooks, the
 * ranking for the prompt and the shift after a chapter is deleted. Small helpers build a registry
 * from literal hooks and reduce query results to their ids, so that the expectations also pin the
 * order. Several tests reuse one registry across steps, and there the later expectations depend on
 * the earlier calls.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/shared/errors.h"

namespace vellumor::domain {
namespace {

using L = ImportanceLevel;

// The description comes from the planted chapter alone, so hooks planted in the same chapter share
// their text. Registering them side by side still works, because register_ refuses a repeated id,
// not a repeated description.
Foreshadowing hook(std::string id, int planted, L importance,
                   std::optional<int> due = std::nullopt) {
  return Foreshadowing(std::move(id), planted, "线索" + std::to_string(planted), importance,
                       ForeshadowingStatus::kPlanted, due);
}

// Order is kept, so comparing the result checks the ranking as well as the membership.
std::vector<std::string> ids(const std::vector<Foreshadowing>& items) {
  std::vector<std::string> out;
  for (const auto& f : items) out.push_back(f.id());
  return out;
}

// Hooks are registered in the order given, which the unresolved and deferred lists below are
// expected to follow. A repeated id would throw here, before the test body begins.
ForeshadowingRegistry registry_of(std::vector<Foreshadowing> hooks) {
  ForeshadowingRegistry registry("r1", NovelId("n1"));
  for (auto& f : hooks) registry.register_(std::move(f));
  return registry;
}

TEST(ForeshadowingTest, ChecksRunInOrderWithExactMessages) {
  using S = ForeshadowingStatus;
  // Most rows break more than one rule, so the message shows which check comes first. With planted
  // 5, due 2 and resolved 4 both later chapters are too early, and the resolved one is reported;
  // the last row drops it and the due message appears.
  struct Row {
    int planted;
    const char* description;
    S status;
    std::optional<int> due, resolved;
    const char* message;
  } rows[] = {
      {0, "", S::kPlanted, {}, {}, "伏笔的埋设章节须从第 1 章起，请修改后重试"},
      {1, "  ", S::kPlanted, {}, {}, "描述不能为空，请填写描述后重试"},
      {1, "d", S::kResolved, 0, {}, "已回收的伏笔须注明回收章节，请填写回收章节后重试"},
      {1, "d", S::kPlanted, 0, {}, "建议回收章节须从第 1 章起，请修改后重试"},
      {1, "d", S::kPlanted, {}, 0, "回收章节须从第 1 章起，请修改后重试"},
      {5, "d", S::kPlanted, 2, 4, "回收章节不能早于埋设章节，请修改后重试"},
      {5, "d", S::kPlanted, 4, {}, "建议回收章节不能早于埋设章节，请修改后重试"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    try {
      Foreshadowing("f", row.planted, row.description, L::kLow, row.status, row.due, row.resolved);
      // Reached only when the constructor did not throw, so a lost check cannot pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  // Resolved before the due chapter is fine.
  EXPECT_NO_THROW(Foreshadowing("f", 3, "d", L::kLow, S::kResolved, 10, 6));
}

TEST(SubtextLedgerEntryTest, ChecksCarryTheBoundTexts) {
  // Starts from a valid pending entry and lets the caller spoil one field. The unchanged entry is
  // expected to be "accepted" at the end, which proves that the refusals come from the changed
  // field and not from the base.
  const auto message = [](auto change) {
    SubtextLedgerEntry::Fields fields{.id = "s1", .chapter = 5, .question = "谁开的门？"};
    change(fields);
    try {
      SubtextLedgerEntry entry(fields);
      return std::string("accepted");
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
  };
  using F = SubtextLedgerEntry::Fields;
  EXPECT_EQ(message([](F& f) { f.status = "done"; }),
            "潜台词状态「done」无效：只能是 pending（待兑现）或 consumed（已兑现），请修改后重试");
  EXPECT_EQ(message([](F& f) { f.status = "consumed"; }),
            "已兑现的潜台词须注明兑现章节，请填写后重试");
  // The status is left at its default, so this also shows that a new entry counts as pending.
  EXPECT_EQ(message([](F& f) { f.consumed_at_chapter = 6; }),
            "待兑现的潜台词不能带兑现章节，请清空兑现章节或改为已兑现");
  EXPECT_EQ(message([](F& f) { f.importance = "urgent"; }),
            "潜台词重要度「urgent」无效：只能是 low、medium、high 或 critical，请修改后重试");
  EXPECT_EQ(message([](F& f) { f.suggested_resolve_chapter = 4; }),
            "建议回收章节不能早于埋入章节，请修改后重试");
  EXPECT_EQ(message([](F& f) {}), "accepted");
}

TEST(ForeshadowingRegistryTest, DuplicateAndMissingIdsLeaveTheRegistryUnchanged) {
  auto registry = registry_of({hook("a", 5, L::kLow)});
  try {
    // Differs from the stored hook in chapter and importance, so the id alone causes the refusal.
    registry.register_(hook("a", 6, L::kHigh));
    ADD_FAILURE();
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(), "伏笔“a”已存在，请换一个编号");
  }
  try {
    registry.mark_resolved("zz", 9);
    ADD_FAILURE();
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(), "伏笔“zz”不存在，可能已被删除，请刷新后重试");
  }
  // Chapter 4 lies before the planting in chapter 5. The refusal must come before any change,
  // which is why the status is still planted on the next line.
  EXPECT_THROW(registry.mark_resolved("a", 4), std::invalid_argument);
  EXPECT_EQ(registry.get_by_id("a")->status(), ForeshadowingStatus::kPlanted);
  registry.mark_resolved("a", 7);
  EXPECT_EQ(registry.get_by_id("a")->resolved_in_chapter(), 7);
  EXPECT_TRUE(registry.get_unresolved().empty());
  // Chapter 500 is far past the time limit for a low hook, so only its resolved status keeps it
  // from being abandoned or offered again.
  EXPECT_EQ(registry.apply_ttl_downgrade(500), 0);
  EXPECT_TRUE(registry.get_t0_eligible_foreshadowings(500).empty());

  SubtextLedgerEntry entry({.id = "s1", .chapter = 2});
  registry.add_subtext_entry(entry);
  EXPECT_THROW(registry.add_subtext_entry(entry), InvalidOperationError);
  try {
    registry.remove_subtext_entry("s9");
    ADD_FAILURE();
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(), "潜台词条目“s9”不存在，可能已被删除，请刷新后重试");
  }
  // The entry is found under the first argument but replaced as a whole, id included, so "s1" no
  // longer finds anything. The new entry is consumed, which empties the pending list.
  registry.update_subtext_entry(
      "s1", SubtextLedgerEntry(
                {.id = "s2", .chapter = 2, .status = "consumed", .consumed_at_chapter = 3}));
  EXPECT_FALSE(registry.get_subtext_entry_by_id("s1"));
  EXPECT_TRUE(registry.get_pending_subtext_entries().empty());
}

TEST(ForeshadowingRegistryTest, DueQueriesSplitAtTheCurrentChapter) {
  // Seen from chapter 10, a hook due in 10 is ready but not yet overdue. The upcoming window takes
  // in the current chapter and the next three, so 13 is inside and 14 outside. A hook without a
  // due chapter appears in none of the three lists.
  const auto registry = registry_of({hook("due10", 1, L::kLow, 10), hook("due13", 1, L::kLow, 13),
                                     hook("due14", 1, L::kLow, 14), hook("open", 1, L::kLow)});
  EXPECT_EQ(ids(registry.get_overdue_foreshadowings(10)), std::vector<std::string>{});
  EXPECT_EQ(ids(registry.get_ready_to_resolve(10)), std::vector<std::string>{"due10"});
  EXPECT_EQ(ids(registry.get_upcoming_foreshadowings(10)),
            (std::vector<std::string>{"due10", "due13"}));
}

TEST(ForeshadowingRegistryTest, TtlDowngradeAtChapterTwenty) {
  auto registry = registry_of({
      hook("low16", 4, L::kLow),        // age 16 > 15
      hook("low15", 5, L::kLow),        // age 15
      hook("medium18", 2, L::kMedium),  // 18 × 5 = 90, not > 90
      hook("medium19", 1, L::kMedium),  // 95 > 90
      hook("notdue", 1, L::kLow, 25),   // due later: never touched
      hook("high", 1, L::kHigh),
  });
  std::vector<std::string> lines;
  // Low hooks get the plain limit of 15 chapters and medium ones 1.2 times that, 18, and the age
  // must exceed the limit. The high hook is 19 chapters old and stays.
  const int abandoned = registry.apply_ttl_downgrade(
      20, 15, [&](NoteLevel, const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(abandoned, 2);
  EXPECT_EQ(ids(registry.get_unresolved()),
            (std::vector<std::string>{"low15", "medium18", "notdue", "high"}));
  EXPECT_EQ(registry.get_by_id("low16")->status(), ForeshadowingStatus::kAbandoned);
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // lines come in registration order: low16 first, then medium19.
  EXPECT_EQ(lines[0].rfind("伏笔 TTL 降级 (1x): ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("伏笔 TTL 降级 (1.2x): ", 0), 0u);

  // A due chapter that has passed extends the TTL by the planned span.
  auto late = registry_of({hook("due", 10, L::kLow, 20)});  // effective TTL 25
  // The span from 10 to 20 adds 10 to the limit of 15. At chapter 35 the age is 25, which is not
  // above 25; one chapter later it is 26.
  EXPECT_EQ(late.apply_ttl_downgrade(35), 0);
  EXPECT_EQ(late.apply_ttl_downgrade(36), 1);
}

TEST(ForeshadowingRegistryTest, T0RanksUrgencyThenImportanceThenYouth) {
  // At chapter 30 the two overdue hooks lead, and a low hook due in 32 still passes a critical one
  // with no due chapter. The overdue pair has equal importance, so the later planting wins, even
  // though overdue_old has been overdue for longer.
  auto registry = registry_of({
      hook("critical_open", 29, L::kCritical),
      hook("low_imminent", 5, L::kLow, 32),
      hook("overdue_old", 10, L::kMedium, 28),
      hook("overdue_young", 20, L::kMedium, 29),
      hook("ancient_high", 1, L::kHigh),  // never deferred
      hook("stale_low", 2, L::kLow),      // deferred: old, minor, not imminent
      hook("stale_far", 3, L::kMedium, 50),
  });
  EXPECT_EQ(ids(registry.get_t0_eligible_foreshadowings(30)),
            (std::vector<std::string>{"overdue_young", "overdue_old", "low_imminent",
                                      "critical_open", "ancient_high"}));
  EXPECT_EQ(ids(registry.get_deferred_foreshadowings(30)),
            (std::vector<std::string>{"stale_low", "stale_far"}));

  // The overflow of the cut is not part of the deferred list.
  std::vector<Foreshadowing> seven;
  // Plants seven high hooks in chapters 25 to 31, one more than the cut of six used below.
  for (int i = 0; i < 7; ++i) seven.push_back(hook("h" + std::to_string(i), 25 + i, L::kHigh));
  auto full = registry_of(seven);
  std::vector<std::string> lines;
  EXPECT_EQ(full.get_t0_eligible_foreshadowings(
                    32, 6, [&](NoteLevel, const std::string& l) { lines.push_back(l); })
                .size(),
            6u);
  // The seventh hook lost its place to the cut, not to age, so it shows up only in the log line.
  EXPECT_TRUE(full.get_deferred_foreshadowings(32).empty());
  EXPECT_EQ(lines.back(), "[爽文GC] T0 伏笔筛选: 保留6, 剥离1个冗长 pending 到 T1/T3");
}

TEST(ForeshadowingRegistryTest, RenumberShiftsAndClampsEveryReference) {
  ForeshadowingRegistry registry("r1", NovelId("n1"));
  // Planted and due in the same chapter, the one deleted later, so both numbers must move together
  // to keep due from falling before planted.
  registry.register_(hook("at5", 5, L::kLow, 5));
  registry.register_(
      Foreshadowing("resolved", 3, "d", L::kLow, ForeshadowingStatus::kResolved, 10, 6));
  registry.register_(hook("first", 1, L::kLow, 1));
  registry.add_subtext_entry(SubtextLedgerEntry({.id = "s",
                                                 .chapter = 4,
                                                 .status = "consumed",
                                                 .consumed_at_chapter = 5,
                                                 .suggested_resolve_chapter = 6,
                                                 .resolve_chapter_window = 9}));
  // The clamp runs even where nothing moved: resolved 6 rises to the due 10.
  registry.apply_chapter_renumber_after_chapter_deleted({"n1", 20});
  EXPECT_EQ(registry.get_by_id("resolved")->resolved_in_chapter(), 10);
  EXPECT_EQ(registry.get_by_id("at5")->planted_in_chapter(), 5);

  // Numbers from the deleted chapter on drop by one: 5 becomes 4, 6 becomes 5 and 9 becomes 8,
  // while the entry's own chapter 4 stays.
  registry.apply_chapter_renumber_after_chapter_deleted({"n1", 5});
  EXPECT_EQ(registry.get_by_id("at5")->planted_in_chapter(), 4);
  EXPECT_EQ(registry.get_by_id("at5")->suggested_resolve_chapter(), 4);
  const auto entry = registry.get_subtext_entry_by_id("s").value();
  EXPECT_EQ(entry.chapter(), 4);
  EXPECT_EQ(entry.consumed_at_chapter(), 4);
  EXPECT_EQ(entry.suggested_resolve_chapter(), 5);
  EXPECT_EQ(entry.resolve_chapter_window(), 8);
  // Moving down from chapter 1 would give 0, which the constructor refuses, so the number stops at
  // 1.
  registry.apply_chapter_renumber_after_chapter_deleted({"n1", 1});
  EXPECT_EQ(registry.get_by_id("first")->planted_in_chapter(), 1);
}

}  // namespace
// The same hook reported chapter after chapter stays one entry, with the
// highest importance it was given; another wording of other words is new.
TEST(ForeshadowingRegistryTest, AHookFoundAgainIsPlantedOnce) {
  ForeshadowingRegistry registry("r1", NovelId("n1"));
  EXPECT_TRUE(registry.plant_once(Foreshadowing("a", 1, "井底传来的钟声", L::kMedium)));
  struct Case {
    const char* name;
    const char* description;
    L importance;
    bool added;
  };
  const Case kCases[] = {
      {"same words", "井底传来的钟声", L::kHigh, false},
      {"other punctuation and blanks", " 井底传来的钟声…… ", L::kLow, false},
      {"quoted", "“井底传来的钟声”。", L::kMedium, false},
      {"other hook", "断剑藏在井底", L::kLow, true},
  };
  // The cases share one registry and run in order: the first raises the importance to high, and
  // the later reports with low and medium must leave it there.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The ids all differ from "a", so a match can only come from the description.
    EXPECT_EQ(registry.plant_once(
                  Foreshadowing(std::string("x-") + c.name, 3, c.description, c.importance)),
              c.added);
  }
  // The first hook and 断剑藏在井底. Sharing the word 井底 is not enough to merge them.
  ASSERT_EQ(registry.foreshadowing_count(), 2u);
  const auto first = registry.get_by_id("a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->importance(), L::kHigh);  // raised, never lowered
  EXPECT_EQ(first->planted_in_chapter(), 1);
  EXPECT_EQ(first->description(), "井底传来的钟声");
}

}  // namespace vellumor::domain
