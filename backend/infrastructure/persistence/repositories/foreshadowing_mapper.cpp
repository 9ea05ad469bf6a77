/*
 * Converts the foreshadowing registry to its stored JSON document and back. Writing goes through
 * to_dict, which uses hook_to_dict for the hooks and builds the ledger entries itself. Reading
 * goes through from_dict, which hands each list item to foreshadowing_of or entry_of; these throw
 * when a required part is missing or malformed. take_unreadable_entries runs the same two readers
 * as a trial, so a caller that wants to keep the good entries of a damaged document calls it
 * before from_dict.
 */
#include "infrastructure/persistence/repositories/foreshadowing_mapper.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "domain/shared/enum_text.h"
#include "domain/shared/record_fields.h"

namespace vellumor::persistence {
namespace {

using nlohmann::ordered_json;
namespace fields = domain::record_fields;

// An absent number is written as null, so the key stays in the document.
ordered_json optional_number(std::optional<int> value) {
  return value ? ordered_json(*value) : ordered_json();
}

// A missing key reads as the key's quoted name, the form the stored documents'
// older readers reported.
const ordered_json& at(const ordered_json& map, const char* key) {
  // Checks presence alone: a key holding null passes and is left for the caller to judge.
  if (!map.is_object() || !map.contains(key))
    throw std::invalid_argument(std::string("'") + key + "'");
  return map.at(key);
}

// A field the stored document must hold: throws as `at` does when it is missing.
std::string required_field_text(const ordered_json& map, const char* key) {
  const ordered_json& value = at(map, key);
  // Strings are returned exactly as stored; other types are left to the shared field reader.
  return value.is_string() ? value.get<std::string>() : fields::text(map, key);
}

domain::ImportanceLevel importance_of(const ordered_json& value) {
  if (value.is_number() && !value.is_boolean()) {
    const double number = value.get<double>();
    // Accepts whole numbers in either JSON form: 3.0 casts to 3 and compares equal, while 2.5
    // casts to 2, differs and falls through to the error. Text such as "3" is refused too.
    if (number == static_cast<int>(number))
      return domain::importance_level_from_number(static_cast<int>(number));
  }
  throw std::invalid_argument(domain::not_a_member_message(
      text::str(nlohmann::json(value)), "ImportanceLevel", {"1", "2", "3", "4"}));
}

domain::Foreshadowing foreshadowing_of(const ordered_json& item) {
  // C++ does not fix the order in which these arguments are evaluated, so for an item with several
  // bad fields it is open which one the error names.
  return domain::Foreshadowing(
      required_field_text(item, "id"), fields::strict_integer(item, "planted_in_chapter"),
      required_field_text(item, "description"), importance_of(at(item, "importance")),
      domain::foreshadowing_status_from_text(required_field_text(item, "status")),
      fields::optional_strict_integer(item, "suggested_resolve_chapter"),
      fields::optional_strict_integer(item, "resolved_in_chapter"));
}

std::string trimmed_text(const ordered_json& item, const char* key) {
  // Missing and non-string values both read as empty, which lets entry_of try another key instead
  // of failing.
  const auto found = item.find(key);
  if (found == item.end() || !found->is_string()) return "";
  return text::strip(found->get_ref<const std::string&>());
}

domain::SubtextLedgerEntry entry_of(const ordered_json& item) {
  domain::SubtextLedgerEntry::Fields entry;
  entry.id = required_field_text(item, "id");
  entry.chapter = fields::strict_integer(item, "chapter");
  entry.character_id = fields::text(item, "character_id");
  entry.question = trimmed_text(item, "question");
  // The text is trimmed before this test, so a question made up of blanks also falls back.
  if (entry.question.empty()) entry.question = trimmed_text(item, "hidden_clue");  // the older key
  entry.status = required_field_text(item, "status");
  entry.consumed_at_chapter = fields::optional_strict_integer(item, "consumed_at_chapter");
  entry.suggested_resolve_chapter =
      fields::optional_strict_integer(item, "suggested_resolve_chapter");
  entry.resolve_chapter_window = fields::optional_strict_integer(item, "resolve_chapter_window");
  entry.importance = fields::text(item, "importance", "medium");
  entry.is_priority_for_chapter = fields::flag(item, "is_priority_for_chapter", false);
  // The creation time is required and must parse; there is no substitute such as the current time.
  // Digits finer than a microsecond are cut off.
  const std::string created = required_field_text(item, "created_at");
  const auto parsed = timestamps::parse(created);
  if (!parsed) throw std::invalid_argument("Invalid isoformat string: '" + created + "'");
  entry.created_at = std::chrono::time_point_cast<std::chrono::microseconds>(*parsed);
  return domain::SubtextLedgerEntry(std::move(entry));
}

}  // namespace

// importance is written as its number, the form importance_of reads, and status as its text. A key
// renamed here must be renamed in foreshadowing_of as well.
ordered_json ForeshadowingMapper::hook_to_dict(const domain::Foreshadowing& f) {
  return {{"id", f.id()},
          {"planted_in_chapter", f.planted_in_chapter()},
          {"description", f.description()},
          {"importance", static_cast<int>(f.importance())},
          {"status", domain::to_text(f.status())},
          {"suggested_resolve_chapter", optional_number(f.suggested_resolve_chapter())},
          {"resolved_in_chapter", optional_number(f.resolved_in_chapter())}};
}

ordered_json ForeshadowingMapper::to_dict(const domain::ForeshadowingRegistry& registry,
                                          bool with_hooks) {
  // The list is written even when hooks are left out, because from_dict requires the key.
  ordered_json foreshadowings = ordered_json::array();
  if (with_hooks) {
    for (const auto& f : registry.foreshadowings()) foreshadowings.push_back(hook_to_dict(f));
  }
  ordered_json entries = ordered_json::array();
  for (const auto& e : registry.subtext_entries()) {
    entries.push_back(
        {{"id", e.id()},
         {"chapter", e.chapter()},
         {"character_id", e.character_id()},
         {"question", e.question()},
         {"status", e.status()},
         {"consumed_at_chapter", optional_number(e.consumed_at_chapter())},
         {"created_at", timestamps::iso_utc_naive(e.created_at())},
         {"suggested_resolve_chapter", optional_number(e.suggested_resolve_chapter())},
         {"resolve_chapter_window", optional_number(e.resolve_chapter_window())},
         {"importance", e.importance()},
         {"is_priority_for_chapter", e.is_priority_for_chapter()}});
  }
  return {{"id", registry.id()},
          {"novel_id", registry.novel_id().value()},
          {"foreshadowings", std::move(foreshadowings)},
          {"subtext_entries", std::move(entries)}};
}

// Each entry is judged alone, so a duplicate id is not noticed here and still surfaces in
// from_dict. For a list of good, missing id, good, `data` keeps the two good entries and the
// result receives the middle one.
ordered_json ForeshadowingMapper::take_unreadable_entries(ordered_json& data) {
  ordered_json unreadable = {{"foreshadowings", ordered_json::array()},
                             {"subtext_entries", ordered_json::array()}};
  if (!data.is_object()) return unreadable;
  const auto split = [&](const char* key, auto read) {
    const auto list = data.find(key);
    // A key that is absent or not a list is left in place, so from_dict still reports a value of
    // the wrong type.
    if (list == data.end() || !list->is_array()) return;
    ordered_json kept = ordered_json::array();
    for (auto& item : *list) {
      try {
        // The result is thrown away; what counts is whether reading throws. The reader takes the
        // item by const reference, so it is still whole when moved to either list.
        read(item);
        kept.push_back(std::move(item));
      } catch (const std::exception&) {
        unreadable[key].push_back(std::move(item));
      }
    }
    *list = std::move(kept);
  };
  split("foreshadowings", [](const ordered_json& item) { foreshadowing_of(item); });
  split("subtext_entries", [](const ordered_json& item) { entry_of(item); });
  return unreadable;
}

domain::ForeshadowingRegistry ForeshadowingMapper::from_dict(const ordered_json& data) {
  // Optional because the registry is built inside the try block but filled after it. Hooks and
  // entries wait in vectors until the whole document has been read.
  std::optional<domain::ForeshadowingRegistry> registry;
  std::vector<domain::Foreshadowing> foreshadowings;
  std::vector<domain::SubtextLedgerEntry> entries;
  try {
    // Runs first, so that data.at below finds its key and a missing field gets its own message.
    fields::require(data, {"id", "novel_id", "foreshadowings"});
    registry.emplace(fields::text(data, "id"), domain::NovelId(fields::text(data, "novel_id")));
    const ordered_json& items = data.at("foreshadowings");
    if (!items.is_array()) throw std::invalid_argument("foreshadowings 不是列表");
    for (const auto& item : items) foreshadowings.push_back(foreshadowing_of(item));
    const auto ledger = data.find("subtext_entries");
    // Documents without a ledger, or with null in its place, read as having no entries; any other
    // type that is not a list is damage.
    if (ledger != data.end() && !ledger->is_null()) {
      if (!ledger->is_array()) throw std::invalid_argument("subtext_entries 不是列表");
      for (const auto& item : *ledger) entries.push_back(entry_of(item));
    }
  } catch (const std::invalid_argument&) {
    // The code after the catch dereferences `registry`, which may still be empty here, so this
    // call must not return.
    fields::rethrow_as_damaged("伏笔登记");
  }
  // Outside the catch: a duplicate id is the registry's own error and passes unchanged.
  registry->register_all(std::move(foreshadowings));
  for (auto& e : entries) registry->add_subtext_entry(std::move(e));
  // The move spares a copy of the whole registry, which the optional would otherwise hand out.
  return std::move(*registry);
}

}  // namespace vellumor::persistence
