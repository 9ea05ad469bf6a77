/*
 * Serves one novel's ledger as JSON from a registry that holds both foreshadowing hooks and
 * subtext entries. Both kinds are shaped into the same set of keys so that a listing can mix them,
 * while single reads and all changes work on subtext entries only. Reads load the registry;
 * changes hand the repository a callback that edits it. An empty result from either path is
 * reported as a missing novel.
 */
#include "application/analysis/foreshadow_ledger_service.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "domain/shared/errors.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

// An unset number becomes JSON null, so its key still appears in the answer.
Json ledger_optional_number(std::optional<int> value) { return value ? Json(*value) : Json(); }

[[noreturn]] void throw_novel_missing(const std::string& novel_id) {
  throw ports::LedgerNotFound("Novel", novel_id);
}

// A blank id is answered as a missing novel before a NovelId is built, so callers handle it like
// an unknown one.
domain::NovelId ledger_novel(const std::string& novel_id) {
  if (text::is_blank(novel_id)) throw_novel_missing(novel_id);
  return domain::NovelId(novel_id);
}

}  // namespace

Json ledger_entry_answer(const domain::SubtextLedgerEntry& entry) {
  return Json{
      {"id", entry.id()},
      {"chapter", entry.chapter()},
      {"character_id", entry.character_id()},
      {"question", entry.question()},
      {"status", entry.status()},
      {"consumed_at_chapter", ledger_optional_number(entry.consumed_at_chapter())},
      {"suggested_resolve_chapter", ledger_optional_number(entry.suggested_resolve_chapter())},
      {"resolve_chapter_window", ledger_optional_number(entry.resolve_chapter_window())},
      {"importance", entry.importance()},
      {"is_priority_for_chapter", entry.is_priority_for_chapter()},
      {"created_at", timestamps::iso_utc_with_offset(entry.created_at())}};
}

// Hooks have no value here for character, resolve window or priority, so fixed ones keep the shape
// equal to an entry's. Status collapses to two words: planted gives "pending", anything else
// "consumed". The creation time is whatever the caller passes in.
Json ledger_hook_answer(const domain::Foreshadowing& hook, const std::string& now_iso) {
  return Json{{"id", hook.id()},
              {"chapter", hook.planted_in_chapter()},
              {"character_id", ""},
              {"question", hook.description()},
              {"status", hook.is_planted() ? "pending" : "consumed"},
              {"consumed_at_chapter", ledger_optional_number(hook.resolved_in_chapter())},
              {"suggested_resolve_chapter", nullptr},
              {"resolve_chapter_window", nullptr},
              {"importance", text::ascii_lower(domain::importance_name(hook.importance()))},
              {"is_priority_for_chapter", false},
              {"created_at", now_iso}};
}

std::vector<Json> ForeshadowLedgerServiceImpl::list(const std::string& novel_id,
                                                    const std::optional<std::string>& status) {
  const auto registry = repository_.get_by_novel_id(ledger_novel(novel_id));
  if (!registry) throw_novel_missing(novel_id);
  // Taken once, so all hooks in one answer carry the same time; it is the time of the request and
  // differs between calls.
  const std::string now = timestamps::iso_utc_with_offset();
  std::vector<Json> rows;
  // Without a status every row stays. Otherwise the match is exact and runs on the finished row,
  // so hooks are filtered by their mapped word: "pending" finds the planted ones.
  const auto keep = [&](const Json& row) {
    return !status || row["status"].get_ref<const std::string&>() == *status;
  };
  // Hooks come first and entries after them; the two groups are not merged by chapter.
  for (const auto& hook : registry->foreshadowings()) {
    Json row = ledger_hook_answer(hook, now);
    if (keep(row)) rows.push_back(std::move(row));
  }
  for (const auto& entry : registry->subtext_entries()) {
    Json row = ledger_entry_answer(entry);
    if (keep(row)) rows.push_back(std::move(row));
  }
  return rows;
}

Json ForeshadowLedgerServiceImpl::get(const std::string& novel_id, const std::string& entry_id) {
  const auto registry = repository_.get_by_novel_id(ledger_novel(novel_id));
  if (!registry) throw_novel_missing(novel_id);
  // Only subtext entries are searched, so an id that belongs solely to a listed hook ends in
  // LedgerNotFound.
  const auto entry = registry->get_subtext_entry_by_id(entry_id);
  if (!entry) throw ports::LedgerNotFound("SubtextLedgerEntry", entry_id);
  return ledger_entry_answer(*entry);
}

Json ForeshadowLedgerServiceImpl::create(const std::string& novel_id,
                                         const ports::LedgerEntryDraft& draft,
                                         const domain::RegistryChangeLimits& limits) {
  domain::SubtextLedgerEntry::Fields fields;
  fields.id = draft.entry_id;
  fields.chapter = draft.chapter;
  fields.character_id = text::strip(draft.character_id);
  fields.question = text::strip(draft.question);
  fields.importance = draft.importance;
  fields.suggested_resolve_chapter = draft.suggested_resolve_chapter;
  const domain::SubtextLedgerEntry entry(fields);  // the entry's own rules, before any load
  // The novel id is checked only here, so a draft the entry's constructor rejects is reported
  // before a missing novel.
  const auto saved = repository_.change(
      ledger_novel(novel_id),
      [&](domain::ForeshadowingRegistry& registry) { registry.add_subtext_entry(entry); }, limits);
  if (!saved) throw_novel_missing(novel_id);
  return ledger_entry_answer(entry);
}

Json ForeshadowLedgerServiceImpl::update(const std::string& novel_id, const std::string& entry_id,
                                         const ports::LedgerEntryPatch& patch,
                                         const domain::RegistryChangeLimits& limits) {
  // Filled inside the callback and read after the change, so the answer shows the very entry that
  // was put in the registry.
  std::optional<domain::SubtextLedgerEntry> changed;
  const auto saved = repository_.change(
      ledger_novel(novel_id),
      [&](domain::ForeshadowingRegistry& registry) {
        // The lookup runs inside the callback, so the patch builds on the entry in the registry
        // being changed, not on an earlier read.
        const auto old = registry.get_subtext_entry_by_id(entry_id);
        if (!old) throw ports::LedgerNotFound("SubtextLedgerEntry", entry_id);
        // Starts from all the old fields, and only those present in the patch are replaced. A
        // patch with just a status of "consumed" keeps the question and chapter, and leaves the
        // consumed chapter as it was.
        domain::SubtextLedgerEntry::Fields fields = old->fields();
        if (patch.chapter) fields.chapter = *patch.chapter;
        if (patch.character_id) fields.character_id = text::strip(*patch.character_id);
        if (patch.question) fields.question = text::strip(*patch.question);
        if (patch.status) fields.status = *patch.status;
        if (patch.consumed_at_chapter) fields.consumed_at_chapter = *patch.consumed_at_chapter;
        if (patch.is_priority_for_chapter)
          fields.is_priority_for_chapter = *patch.is_priority_for_chapter;
        if (patch.importance) fields.importance = *patch.importance;
        if (patch.suggested_resolve_chapter)
          fields.suggested_resolve_chapter = *patch.suggested_resolve_chapter;
        // The new entry is built before the registry is touched, so an exception from its
        // constructor leaves the old entry in place.
        changed.emplace(fields);
        registry.update_subtext_entry(entry_id, *changed);
      },
      limits);
  if (!saved) throw_novel_missing(novel_id);
  return ledger_entry_answer(*changed);
}

void ForeshadowLedgerServiceImpl::remove(const std::string& novel_id, const std::string& entry_id,
                                         const domain::RegistryChangeLimits& limits) {
  const auto saved = repository_.change(
      ledger_novel(novel_id),
      [&](domain::ForeshadowingRegistry& registry) {
        // Checked first so that an unknown id is reported as LedgerNotFound, whatever the removal
        // itself would do with it.
        if (!registry.get_subtext_entry_by_id(entry_id)) {
          throw ports::LedgerNotFound("SubtextLedgerEntry", entry_id);
        }
        registry.remove_subtext_entry(entry_id);
      },
      limits);
  // A missing entry has already thrown from the callback, so an empty result here means the novel.
  if (!saved) throw_novel_missing(novel_id);
}

}  // namespace vellumor::application
