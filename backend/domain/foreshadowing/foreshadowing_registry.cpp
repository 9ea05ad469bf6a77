/*
 * Keeps a book's hooks and subtext entries in two ordered lists and answers which are due, late,
 * lingering or worth a place in the prompt. Queries filter a list and hand out copies, so changes
 * go through the mutating methods, which look up or check first, replace items in place and then
 * call touch(). Hooks are immutable values, so a change means assigning a newly checked one over
 * the old. The deferral rule is shared by the T0 selection and the deferred query, which keeps the
 * two in agreement. Methods that drop, defer or fail to renumber items report it through the note
 * sink.
 */
#include "domain/foreshadowing/foreshadowing_registry.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "common/text/code_points.h"
#include "domain/shared/errors.h"

namespace vellumor::domain {
namespace {

constexpr int kImminentWindow = 3;
constexpr int kDeferAge = 10;

// Both ends count, and an unset due chapter is never inside the range.
bool due_between(std::optional<int> due, int from, int to) {
  return due && *due >= from && *due <= to;
}

// HIGH and CRITICAL hooks are never deferred. A MEDIUM hook planted in chapter 1 with no due
// chapter has age 10 in chapter 11 and stays; in chapter 12 it is deferred. A due chapter at most
// three ahead, or already past, keeps it in.
bool is_deferred(const Foreshadowing& f, int current_chapter) {
  const bool minor =
      f.importance() == ImportanceLevel::kLow || f.importance() == ImportanceLevel::kMedium;
  const auto due = f.suggested_resolve_chapter();
  return minor && f.age_at(current_chapter) > kDeferAge &&
         (!due || *due > current_chapter + kImminentWindow);
}

// Lower sorts first. In chapter 10, a hook due in 10 or earlier gives 0, one due in 11 to 13 gives
// 1, and one due in 14 or without a due chapter gives 2.
int urgency_class(const Foreshadowing& f, int current_chapter) {
  const auto due = f.suggested_resolve_chapter();
  if (!due) return 2;
  if (*due <= current_chapter) return 0;
  return *due <= current_chapter + kImminentWindow ? 1 : 2;
}

// An unset chapter stays unset, so renumbering never invents a reference.
std::optional<int> shift(const ChapterRenumberSpec& spec, std::optional<int> chapter) {
  if (!chapter) return std::nullopt;
  return static_cast<int>(spec.shift_chapter_ref(*chapter));
}

template <class Item>
auto find_id(std::vector<Item>& items, std::string_view id) {
  return std::find_if(items.begin(), items.end(),
                      [&](const Item& item) { return item.id() == id; });
}

template <class Item, class Keep>
std::vector<Item> filtered(const std::vector<Item>& items, Keep keep) {
  std::vector<Item> out;
  for (const Item& item : items) {
    if (keep(item)) out.push_back(item);
  }
  return out;
}

// Being noreturn, it lets callers use their iterator after the check without another branch.
[[noreturn]] void subtext_not_found(std::string_view entry_id) {
  throw ChildNotFoundError("SubtextLedgerEntry", std::string(entry_id));
}

// The words of a description: its ASCII letters (lower-cased), digits and
// ideographs, without blanks or punctuation.
std::string description_identity(const std::string& description) {
  // "Old Key, 3!" becomes "oldkey3". Characters between ASCII and 0x2E80, such as accented Latin
  // letters, are dropped, so a description made only of those gives an empty identity.
  std::u32string kept;
  for (char32_t point : text::to_u32(description)) {
    if (point >= 'A' && point <= 'Z') point = point - 'A' + 'a';
    const bool ascii_word = (point >= 'a' && point <= 'z') || (point >= '0' && point <= '9');
    // The two excluded ranges hold CJK punctuation and full-width forms, so full-width letters and
    // digits are dropped as well.
    const bool ideograph_or_kana = point >= 0x2E80 && !(point >= 0x3000 && point <= 0x303F) &&
                                   !(point >= 0xFF00 && point <= 0xFF65);
    if (ascii_word || ideograph_or_kana) {
      kept.push_back(point);
    }
  }
  return text::to_utf8(kept);
}

}  // namespace

ForeshadowingRegistry::ForeshadowingRegistry(std::string id, NovelId novel_id)
    : BaseEntity(std::move(id)), novel_id_(std::move(novel_id)) {}

void ForeshadowingRegistry::register_(Foreshadowing foreshadowing) {
  if (find_id(foreshadowings_, foreshadowing.id()) != foreshadowings_.end()) {
    throw DuplicateIdError("Foreshadowing", foreshadowing.id());
  }
  foreshadowings_.push_back(std::move(foreshadowing));
  touch();
}

void ForeshadowingRegistry::register_all(std::vector<Foreshadowing> foreshadowings) {
  // Holds ids from the registry and from the batch, so a duplicate within the batch is caught too.
  // The set stores views into both vectors, so it must not be consulted once the moves below
  // begin.
  std::unordered_set<std::string_view> ids;
  for (const auto& known : foreshadowings_) ids.insert(known.id());
  for (const auto& foreshadowing : foreshadowings) {
    if (!ids.insert(foreshadowing.id()).second)
      throw DuplicateIdError("Foreshadowing", foreshadowing.id());
  }
  if (foreshadowings.empty()) return;
  // Growing first means that running out of memory strikes before the first hook is added, which
  // keeps the call all or nothing.
  foreshadowings_.reserve(foreshadowings_.size() + foreshadowings.size());
  for (auto& foreshadowing : foreshadowings) foreshadowings_.push_back(std::move(foreshadowing));
  touch();
}

bool ForeshadowingRegistry::plant_once(Foreshadowing foreshadowing) {
  const std::string identity = description_identity(foreshadowing.description());
  for (auto& known : foreshadowings_) {
    // An empty identity matches nothing; otherwise all descriptions without countable characters
    // would merge into one hook. The known hook's status is not considered, so a resolved or
    // abandoned one also stops a new planting.
    if (identity.empty() || description_identity(known.description()) != identity) continue;
    // Importance only rises: a known LOW hook found again as HIGH becomes HIGH, while the reverse
    // changes nothing and skips touch(). Id, chapters, wording and status stay those of the known
    // hook.
    if (static_cast<int>(foreshadowing.importance()) > static_cast<int>(known.importance())) {
      known = Foreshadowing(known.id(), known.planted_in_chapter(), known.description(),
                            foreshadowing.importance(), known.status(),
                            known.suggested_resolve_chapter(), known.resolved_in_chapter());
      touch();
    }
    return false;
  }
  register_(std::move(foreshadowing));
  return true;
}

void ForeshadowingRegistry::mark_resolved(std::string_view foreshadowing_id, int resolved_chapter) {
  auto it = find_id(foreshadowings_, foreshadowing_id);
  if (it == foreshadowings_.end()) {
    throw ChildNotFoundError("Foreshadowing", std::string(foreshadowing_id));
  }
  *it = it->resolved_in(resolved_chapter);  // built and checked before it replaces the old value
  touch();
}

std::optional<Foreshadowing> ForeshadowingRegistry::get_by_id(std::string_view id) const {
  for (const auto& f : foreshadowings_) {
    if (f.id() == id) return f;
  }
  return std::nullopt;
}

std::vector<Foreshadowing> ForeshadowingRegistry::get_unresolved() const {
  return filtered(foreshadowings_, [](const Foreshadowing& f) { return f.is_planted(); });
}

// The due chapter itself counts here and in the upcoming query, but not in the overdue one. In
// chapter 10, a hook due in 10 is ready and upcoming, and becomes overdue in 11.
std::vector<Foreshadowing> ForeshadowingRegistry::get_ready_to_resolve(int current_chapter) const {
  return filtered(foreshadowings_, [&](const Foreshadowing& f) {
    return f.is_planted() && f.suggested_resolve_chapter() &&
           *f.suggested_resolve_chapter() <= current_chapter;
  });
}

std::vector<Foreshadowing> ForeshadowingRegistry::get_overdue_foreshadowings(
    int current_chapter) const {
  return filtered(foreshadowings_, [&](const Foreshadowing& f) {
    return f.is_planted() && f.suggested_resolve_chapter() &&
           *f.suggested_resolve_chapter() < current_chapter;
  });
}

std::vector<Foreshadowing> ForeshadowingRegistry::get_upcoming_foreshadowings(int current_chapter,
                                                                              int window) const {
  return filtered(foreshadowings_, [&](const Foreshadowing& f) {
    return f.is_planted() &&
           due_between(f.suggested_resolve_chapter(), current_chapter, current_chapter + window);
  });
}

// Uniqueness is checked within the subtext list only, so an entry may share its id with a hook.
void ForeshadowingRegistry::add_subtext_entry(SubtextLedgerEntry entry) {
  if (find_id(subtext_entries_, entry.id()) != subtext_entries_.end()) {
    throw DuplicateIdError("SubtextLedgerEntry", entry.id());
  }
  subtext_entries_.push_back(std::move(entry));
  touch();
}

void ForeshadowingRegistry::update_subtext_entry(std::string_view entry_id,
                                                 SubtextLedgerEntry entry) {
  auto it = find_id(subtext_entries_, entry_id);
  if (it == subtext_entries_.end()) subtext_not_found(entry_id);
  *it = std::move(entry);
  touch();
}

void ForeshadowingRegistry::remove_subtext_entry(std::string_view entry_id) {
  auto it = find_id(subtext_entries_, entry_id);
  if (it == subtext_entries_.end()) subtext_not_found(entry_id);
  // Erasing closes the gap, so the remaining entries keep their order.
  subtext_entries_.erase(it);
  touch();
}

std::optional<SubtextLedgerEntry> ForeshadowingRegistry::get_subtext_entry_by_id(
    std::string_view entry_id) const {
  for (const auto& entry : subtext_entries_) {
    if (entry.id() == entry_id) return entry;
  }
  return std::nullopt;
}

std::vector<SubtextLedgerEntry> ForeshadowingRegistry::get_pending_subtext_entries() const {
  return filtered(subtext_entries_, [](const SubtextLedgerEntry& e) { return e.is_pending(); });
}

std::vector<SubtextLedgerEntry> ForeshadowingRegistry::get_overdue_subtext_entries(
    int current_chapter) const {
  return filtered(subtext_entries_, [&](const SubtextLedgerEntry& e) {
    return e.is_pending() && e.suggested_resolve_chapter() &&
           *e.suggested_resolve_chapter() < current_chapter;
  });
}

// Mirrors the hook query with both ends included: chapter 10 and window 3 cover 10 to 13. Entries
// without a suggested chapter appear neither here nor among the overdue.
std::vector<SubtextLedgerEntry> ForeshadowingRegistry::get_upcoming_subtext_entries(
    int current_chapter, int window) const {
  return filtered(subtext_entries_, [&](const SubtextLedgerEntry& e) {
    return e.is_pending() &&
           due_between(e.suggested_resolve_chapter(), current_chapter, current_chapter + window);
  });
}

int ForeshadowingRegistry::apply_ttl_downgrade(int current_chapter, int ttl_chapters,
                                               const NoteSink& notes) {
  int abandoned = 0;
  for (auto& f : foreshadowings_) {
    if (!f.is_planted()) continue;
    if (f.importance() == ImportanceLevel::kHigh || f.importance() == ImportanceLevel::kCritical)
      continue;
    int effective_ttl = ttl_chapters;
    if (const auto due = f.suggested_resolve_chapter()) {
      if (current_chapter - *due <= 0) continue;  // not yet due
      // Adding the planned span makes the TTL count from the due chapter. With TTL 15, planted 5
      // and due 12, the limit is 22: a LOW hook is abandoned from age 23, chapter 28, and a MEDIUM
      // one from age 27, chapter 32, as 135 > 132.
      effective_ttl = ttl_chapters + (*due - f.planted_in_chapter());
    }
    const int age = f.age_at(current_chapter);
    // Stays null when the hook is within its limit, which leaves it planted.
    const char* rule = nullptr;
    // 1.2 × TTL compared in integers: age × 5 > TTL × 6.
    if (f.importance() == ImportanceLevel::kMedium && age * 5 > effective_ttl * 6) {
      rule = "伏笔 TTL 降级 (1.2x): ";
    } else if (f.importance() == ImportanceLevel::kLow && age > effective_ttl) {
      rule = "伏笔 TTL 降级 (1x): ";
    }
    if (!rule) continue;
    note(notes, NoteLevel::kInfo,
         rule + text::head(f.description(), 40) + "... (age=" + std::to_string(age) +
             ", importance=" + std::string(importance_name(f.importance())) + ")");
    f = f.abandoned();
    ++abandoned;
  }
  // Called once for the whole pass, and not when nothing was abandoned.
  if (abandoned > 0) touch();
  return abandoned;
}

std::vector<Foreshadowing> ForeshadowingRegistry::get_t0_eligible_foreshadowings(
    int current_chapter, int max_count, const NoteSink& notes) const {
  std::vector<Foreshadowing> eligible;
  // Counts hooks set aside by the deferral rule and, later, those lost to the cut, so the closing
  // note reports both.
  std::size_t deferred = 0;
  for (const auto& f : foreshadowings_) {
    if (!f.is_planted()) continue;
    if (is_deferred(f, current_chapter)) {
      ++deferred;
      note(notes, NoteLevel::kDebug,
           "[T0剥离] " + text::head(f.description(), 30) +
               " (age=" + std::to_string(f.age_at(current_chapter)) +
               ", importance=" + std::string(importance_name(f.importance())) + ")");
      continue;
    }
    eligible.push_back(f);
  }
  const auto key = [current_chapter](const Foreshadowing& f) {
    // Tuples compare left to right, and importance is negated so that higher comes first. Urgency
    // outweighs importance: in chapter 20, a LOW hook due in 18 precedes a CRITICAL one without a
    // due chapter.
    return std::make_tuple(urgency_class(f, current_chapter), -static_cast<int>(f.importance()),
                           f.age_at(current_chapter));
  };
  std::stable_sort(eligible.begin(), eligible.end(),
                   [&](const Foreshadowing& a, const Foreshadowing& b) { return key(a) < key(b); });
  // A negative max_count becomes 0 and keeps nothing; cast directly, it would turn into a huge
  // limit and disable the cut.
  const std::size_t limit = static_cast<std::size_t>(std::max(max_count, 0));
  if (eligible.size() > limit) {
    const std::size_t cut = eligible.size() - limit;
    deferred += cut;
    eligible.erase(eligible.begin() + static_cast<std::ptrdiff_t>(limit), eligible.end());
    note(notes, NoteLevel::kDebug,
         "[T0截断] " + std::to_string(cut) + "个低优先级伏笔被剥离到 T1/T3");
  }
  if (deferred > 0) {
    note(notes, NoteLevel::kInfo,
         "[爽文GC] T0 伏笔筛选: 保留" + std::to_string(eligible.size()) + ", 剥离" +
             std::to_string(deferred) + "个冗长 pending 到 T1/T3");
  }
  return eligible;
}

std::vector<Foreshadowing> ForeshadowingRegistry::get_deferred_foreshadowings(
    int current_chapter) const {
  return filtered(foreshadowings_, [&](const Foreshadowing& f) {
    return f.is_planted() && is_deferred(f, current_chapter);
  });
}

void ForeshadowingRegistry::apply_chapter_renumber_after_chapter_deleted(
    const ChapterRenumberSpec& spec, const NoteSink& notes) {
  for (auto& f : foreshadowings_) {
    // The planting chapter is shifted first because the other two are then held against it.
    const int planted = static_cast<int>(spec.shift_chapter_ref(f.planted_in_chapter()));
    auto suggested = shift(spec, f.suggested_resolve_chapter());
    auto resolved = shift(spec, f.resolved_in_chapter());
    // A shift can leave a suggested chapter before the planting one, which the constructor
    // rejects. With planted 5 and suggested 4, the suggestion is raised to 5.
    if (suggested && *suggested < planted) suggested = planted;
    if (resolved && *resolved < planted) resolved = planted;
    if (suggested && resolved && *resolved < *suggested) resolved = suggested;
    try {
      // The copy is checked before it is assigned, so a throw leaves the old hook in place for the
      // note below, and the loop goes on.
      f = f.with_chapters(planted, suggested, resolved);
    } catch (const std::invalid_argument& error) {
      note(notes, NoteLevel::kWarning,
           "伏笔 " + f.id() + " 章号重映射后校验失败，保留原条目: " + std::string(error.what()));
    }
  }
  for (auto& entry : subtext_entries_) {
    // Works on a copy of the fields, so the entry is still whole if rebuilding it throws.
    SubtextLedgerEntry::Fields fields = entry.fields();
    fields.chapter = static_cast<int>(spec.shift_chapter_ref(fields.chapter));
    fields.consumed_at_chapter = shift(spec, fields.consumed_at_chapter);
    fields.suggested_resolve_chapter = shift(spec, fields.suggested_resolve_chapter);
    fields.resolve_chapter_window = shift(spec, fields.resolve_chapter_window);
    if (fields.consumed_at_chapter && *fields.consumed_at_chapter < fields.chapter) {
      fields.consumed_at_chapter = fields.chapter;
    }
    if (fields.suggested_resolve_chapter && *fields.suggested_resolve_chapter < fields.chapter) {
      fields.suggested_resolve_chapter = fields.chapter;
    }
    try {
      entry = SubtextLedgerEntry(std::move(fields));
    } catch (const std::invalid_argument& error) {
      note(
          notes, NoteLevel::kWarning,
          "潜台词条目 " + entry.id() + " 章号重映射失败，保留原条目: " + std::string(error.what()));
    }
  }
  touch();
}

}  // namespace vellumor::domain
