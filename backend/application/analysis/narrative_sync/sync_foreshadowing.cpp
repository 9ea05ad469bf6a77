/*
 * Turns a chapter's bundle into relation triples and into changes to the novel's foreshadowing
 * registry. persist_bundle_triples stands on its own, while persist_bundle_foreshadows works
 * inside one change call, where the TTL pass, planting and consuming follow each other on the same
 * registry. The pending count passes from the first to the second; consuming reads the registry
 * afresh. Consumed texts need not repeat the stored wording, so fuzzy_match_foreshadow ties them
 * to entries by normalized and partly shared text.
 */
#include "application/analysis/narrative_sync/sync_foreshadowing.h"

#include <algorithm>
#include <set>

#include "application/analysis/narrative_sync/sync_log.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application::narrative {

namespace {

std::string fs_normal(const std::string& value) { return text::to_lower(text::strip(value)); }

// Works on code points because different Chinese characters share UTF-8 bytes, and a set of bytes
// would find overlap between unrelated texts.
std::set<char32_t> fs_distinct(const std::string& value) {
  const std::u32string points = text::to_u32(value);
  return std::set<char32_t>(points.begin(), points.end());
}

// Compares the shared distinct characters with the smaller set, ignoring order and repeats. For
// abcd and abxyz two of four are shared, and 0.5 just passes. The test for empty sets also
// prevents a division by zero.
bool fs_shares_enough(const std::string& left, const std::string& right) {
  const auto a = fs_distinct(left);
  const auto b = fs_distinct(right);
  if (a.empty() || b.empty()) return false;
  std::size_t common = 0;
  for (char32_t point : a) common += b.count(point);
  return static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size())) >= 0.5;
}

// Expects a trimmed lower-case name; any other text, the empty one included, gives medium.
domain::ImportanceLevel hint_importance(const std::string& name) {
  if (name == "low") return domain::ImportanceLevel::kLow;
  if (name == "high") return domain::ImportanceLevel::kHigh;
  if (name == "critical") return domain::ImportanceLevel::kCritical;
  return domain::ImportanceLevel::kMedium;
}

// The initial values serve a hint given as a bare string, which carries neither offset nor
// importance.
struct PlantedHint {
  std::string description;
  int offset = 5;
  domain::ImportanceLevel importance = domain::ImportanceLevel::kMedium;
};

// Takes a bare string or an object; any other kind leaves the description empty and is dropped
// like a blank hint.
std::optional<PlantedHint> read_hint(const Json& wrapped) {
  const Json& item = unwrap_item(wrapped);
  PlantedHint hint;
  if (item.is_string()) {
    hint.description = text::strip(item.get<std::string>());
  } else if (item.is_object()) {
    hint.description = item_text(item, "description");
    hint.offset = foreshadow_resolve_offset(
        item.contains("suggested_resolve_offset") ? item["suggested_resolve_offset"] : Json());
    hint.importance = hint_importance(fs_normal(item_text(item, "importance")));
  }
  if (hint.description.empty()) return std::nullopt;
  return hint;
}

// Plants the hints within the budgets; answers the pending count after.
int plant_hints(const std::string& novel_id, int chapter_number, const Json& hints,
                domain::ForeshadowingRegistry& registry, int pending) {
  int counted = 0;
  for (const auto& wrapped : hints) {
    const auto hint = read_hint(wrapped);
    if (!hint) continue;
    // Counts each usable hint, even one that is found again or skipped below, so a repeated hint
    // uses up the chapter's budget while a blank one does not.
    ++counted;
    if (counted > kMaxNewForeshadowsPerChapter) {
      VLOG_INFO(narrative_sync_log(),
                "伏笔种植预算用尽 novel={} ch={}: 跳过第 {} 条（每章上限 {}）", novel_id,
                chapter_number, counted, kMaxNewForeshadowsPerChapter);
      continue;
    }
    // `pending` grows with each new entry, so this limit can be reached in the middle of the list.
    if (pending >= kMaxPendingForeshadows) {
      VLOG_INFO(narrative_sync_log(),
                "伏笔总 pending 上限达满 novel={} ch={}: 跳过种植（pending={}, 上限={}）", novel_id,
                chapter_number, pending, kMaxPendingForeshadows);
      continue;
    }
    const int planted = std::max(1, chapter_number);
    // The sum is taken in 64 bits and capped at 1 << 30 before the cast, so a huge chapter number
    // cannot overflow int. Chapter 12 with offset 5 gives 17; chapter 0 counts as 1.
    const long long due = static_cast<long long>(planted) + hint->offset;
    try {
      // A hook found again keeps its one entry (and the higher importance).
      if (!registry.plant_once(
              domain::Foreshadowing(ids::uuid4(), planted, hint->description, hint->importance,
                                    domain::ForeshadowingStatus::kPlanted,
                                    static_cast<int>(std::min<long long>(due, 1 << 30))))) {
        continue;
      }
      VLOG_DEBUG(narrative_sync_log(), "伏笔入库 novel={} ch={} resolve={} importance={}: {}",
                 novel_id, chapter_number, due, domain::importance_name(hint->importance),
                 head_chars(hint->description, 50));
      ++pending;
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "伏笔入库跳过: {}", failure.what());
    }
  }
  return pending;
}

// Tries each text on the unresolved foreshadowings first and on the pending subtext questions only
// if none fits. Both lists are read once and shrink with each match, so an entry is consumed by
// one text at most.
void consume_texts(const std::string& novel_id, int chapter_number, const Json& consumed,
                   domain::ForeshadowingRegistry& registry) {
  std::vector<domain::Foreshadowing> pending = registry.get_unresolved();
  std::vector<domain::SubtextLedgerEntry> questions = registry.get_pending_subtext_entries();
  int matches = 0;
  for (const auto& value : consumed) {
    const std::string text =
        value.is_string() ? text::strip(value.get<std::string>()) : std::string();
    if (text.empty()) continue;
    // Rebuilt for each text so that the index found fits `pending` after an earlier erase.
    std::vector<std::string> descriptions;
    for (const auto& entry : pending) descriptions.push_back(entry.description());
    if (const auto at = fuzzy_match_foreshadow(text, descriptions)) {
      try {
        // The registry changes before the local list does: if this throws, the entry stays
        // available to later texts.
        registry.mark_resolved(pending[*at].id(), chapter_number);
        VLOG_INFO(narrative_sync_log(), "伏笔已消费 novel={} ch={}: {} -> RESOLVED", novel_id,
                  chapter_number, head_chars(text, 50));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
        ++matches;
      } catch (const std::exception& failure) {
        VLOG_WARN(narrative_sync_log(), "伏笔消费状态更新失败: {}", failure.what());
      }
      // Also reached after a failed update, so a text that matched a foreshadowing never falls
      // through to the subtext questions.
      continue;
    }
    std::vector<std::string> texts;
    for (const auto& entry : questions) texts.push_back(entry.question());
    if (const auto at = fuzzy_match_foreshadow(text, texts)) {
      try {
        auto fields = questions[*at].fields();
        fields.status = "consumed";
        fields.consumed_at_chapter = chapter_number;
        registry.update_subtext_entry(fields.id, domain::SubtextLedgerEntry(fields));
        VLOG_INFO(narrative_sync_log(), "潜台词条目已消费 novel={} ch={}: {} -> consumed", novel_id,
                  chapter_number, head_chars(text, 50));
        questions.erase(questions.begin() + static_cast<std::ptrdiff_t>(*at));
        ++matches;
      } catch (const std::exception& failure) {
        VLOG_WARN(narrative_sync_log(), "潜台词条目消费状态更新失败: {}", failure.what());
      }
    }
  }
  if (matches > 0) {
    VLOG_INFO(narrative_sync_log(), "伏笔消费检测完成 novel={} ch={} consumed={}/{}", novel_id,
              chapter_number, matches, consumed.size());
  }
}

}  // namespace

// Two passes let an exact match late in the list win over a loose one before it: for "ring" among
// "silver ring" and "ring" the answer is 1, not 0. The second pass returns the first loose match,
// not the best, so the order of the candidates matters.
std::optional<std::size_t> fuzzy_match_foreshadow(const std::string& consumed,
                                                  const std::vector<std::string>& candidates) {
  const std::string wanted = fs_normal(consumed);
  if (wanted.empty() || candidates.empty()) return std::nullopt;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (fs_normal(candidates[index]) == wanted) return index;
  }
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string entry = fs_normal(candidates[index]);
    // An empty entry has to be skipped, because find reports an empty string in any text and it
    // would match everything.
    if (entry.empty()) continue;
    if (entry.find(wanted) != std::string::npos || wanted.find(entry) != std::string::npos ||
        fs_shares_enough(wanted, entry)) {
      return index;
    }
  }
  return std::nullopt;
}

// An unreadable value gives 5, and others are held between 2 and 30: 1 becomes 2 and 45 becomes
// 30.
int foreshadow_resolve_offset(const Json& value) {
  const auto offset = item_whole(value);
  if (!offset) return 5;
  return std::clamp(*offset, 2, 30);
}

int persist_bundle_triples(const std::string& novel_id, int chapter_number, const Json& bundle,
                           persistence::SqliteTripleRepository& triples) {
  int stored = 0;
  for (const auto& wrapped : bundle.value("relation_triples", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string subject = item_text(item, "subject");
    const std::string predicate = item_text(item, "predicate");
    const std::string object = item_text(item, "object");
    if (subject.empty() || predicate.empty() || object.empty()) continue;
    try {
      // The pending test looks at `wrapped`, since `item` has already lost its wrapper; a pending
      // triple gets confidence 0.5 instead of 0.7. A failed save skips this triple alone.
      triples.knowledge_repository().save_triple(
          novel_id, nlohmann::json{{"id", ids::uuid4()},
                                   {"subject", subject},
                                   {"predicate", predicate},
                                   {"object", object},
                                   {"chapter_number", chapter_number},
                                   {"source_type", "autopilot_extract"},
                                   {"confidence", is_pending_wrapped(wrapped) ? 0.5 : 0.7},
                                   {"entity_type", "character"},
                                   {"note", ""}});
      ++stored;
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "三元组落库跳过: {}", failure.what());
    }
  }
  return stored;
}

void persist_bundle_foreshadows(const std::string& novel_id, int chapter_number, const Json& bundle,
                                domain::ForeshadowingRepository& foreshadowing) {
  const Json hints = bundle.value("foreshadow_hints", Json::array());
  const Json consumed = bundle.value("consumed_foreshadows", Json::array());
  // With nothing to plant or consume the registry is not opened, so the TTL pass does not run for
  // such a chapter either.
  if (hints.empty() && consumed.empty()) return;
  try {
    foreshadowing.change(domain::NovelId(novel_id), [&](domain::ForeshadowingRegistry& registry) {
      int pending = static_cast<int>(registry.get_unresolved().size());
      // Every tenth chapter the TTL pass goes first, so the entries it abandons make room for new
      // hints. If it throws, the count stays as it was and planting goes on.
      if (chapter_number % 10 == 0) {
        try {
          const int abandoned =
              registry.apply_ttl_downgrade(chapter_number, kForeshadowTtlChapters);
          if (abandoned > 0) {
            VLOG_INFO(narrative_sync_log(), "伏笔 TTL 降级 novel={} ch={}: 放弃 {} 条过期伏笔",
                      novel_id, chapter_number, abandoned);
            pending -= abandoned;
          }
        } catch (const std::exception& failure) {
          VLOG_WARN(narrative_sync_log(), "伏笔 TTL 降级失败: {}", failure.what());
        }
      }
      // Planting comes before consuming, so a text can resolve a hint planted in the same chapter,
      // but entries consumed now free no room for this chapter's hints.
      plant_hints(novel_id, chapter_number, hints, registry, pending);
      if (!consumed.empty()) consume_texts(novel_id, chapter_number, consumed, registry);
    });
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "伏笔落库失败 novel={} ch={}: {}", novel_id, chapter_number,
              failure.what());
  }
}

}  // namespace vellumor::application::narrative
