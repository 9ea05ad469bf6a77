/*
 * Writes one extracted chapter state into the bible, the foreshadowing registry, the timeline, the
 * storylines, the knowledge entry and the chapter-element links. The items are loose JSON from a
 * model, so the helpers at the top first turn each field into text, a number or a level, with a
 * fallback for bad input. update_from_chapter then settles the chapter number and runs one step
 * per store, skipping a step whose store is null. The order matters: characters are saved before
 * the element links, which look them up by name. Cleaned timeline events pass from the timeline
 * step to the bible notes.
 */
#include "application/analysis/state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "application/knowledge/knowledge_service.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/chapter_appearance_store.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

// The logger is made at the first call and shared afterwards, so nothing depends on the logging
// setup during static initialization.
auto& state_updater_log() {
  static auto logger = logging::get_logger("application.analysis.state_updater");
  return logger;
}

// A text field of a model item; absent or null is `fallback`, a non-text
// value its JSON text.
std::string item_text(const Json& item, const char* key, const std::string& fallback = "") {
  if (!item.is_object()) return fallback;
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Returns a reference into `item`, or to one static null when the key is absent or the item is no
// object. Pass an item that outlives the result: a temporary would leave the reference dangling.
const Json& item_value(const Json& item, const char* key) {
  static const Json kNull;
  if (!item.is_object()) return kNull;
  const auto found = item.find(key);
  return found == item.end() ? kNull : *found;
}

// A double truncated toward zero, when it fits an int.
std::optional<int> truncated(double value) {
  // NaN fails both range comparisons below, so without this test it would reach the cast.
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // Checked before the cast, because converting a double outside the int range is undefined
  // behaviour.
  if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(whole);
}

// The first run of ASCII digits of a text, when it fits an int.
std::optional<int> first_digits(const std::string& text) {
  // The search goes byte by byte, which suits UTF-8: no byte of a multi-byte character lies
  // between '0' and '9'. A sign is passed over like any other character, so "-3" gives 3, and
  // "1.5" stops at the point and gives 1.
  std::size_t at = 0;
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  if (at == text.size()) return std::nullopt;
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // The limit is tested after each digit, so `value` is at most 2147483647 before the next
    // multiplication and a long long cannot overflow, however long the run of digits is.
    value = value * 10 + (text[at] - '0');
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(value);
}

// Takes integers only; a float such as 3.0 gives nothing here, and callers that accept fractions
// use truncated() instead.
std::optional<int> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // The library keeps unsigned and signed integers apart. Reading a huge unsigned value as int64
    // would wrap it, for example 18446744073709551615 to -1, and the range test would then accept
    // it.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(number);
  }
  return std::nullopt;
}

std::string lowered_trimmed(const std::string& text) { return text::to_lower(text::strip(text)); }

std::string short_text(const std::string& text, std::size_t count) {
  return text::head(text, count);
}

}  // namespace

// Sets no lower bound: 0 stays 0 and -2.7 becomes -2. A caller that needs a chapter of at least 1
// must clamp the result itself, as update_from_chapter does.
int safe_chapter_number(const Json& value, int fallback) {
  if (value.is_null() || value.is_boolean()) return fallback;
  if (value.is_number_integer()) return whole_number(value).value_or(fallback);
  if (value.is_number_float()) return truncated(value.get<double>()).value_or(fallback);
  if (value.is_string()) return first_digits(value.get<std::string>()).value_or(fallback);
  return fallback;
}

// Numbers and their text forms are both read: 3 and " 3 " are HIGH. A float is neither an integer
// nor a text, so 3.0 ends as MEDIUM.
domain::ImportanceLevel importance_from_value(const Json& value) {
  using domain::ImportanceLevel;
  if (value.is_number_integer()) {
    // An integer beyond the int range comes back empty and so falls to MEDIUM, like 0 or 5.
    const auto number = whole_number(value);
    if (number && *number >= 1 && *number <= 4)
      return domain::importance_level_from_number(*number);
    return ImportanceLevel::kMedium;
  }
  if (!value.is_string()) return ImportanceLevel::kMedium;
  const std::string name = lowered_trimmed(value.get<std::string>());
  if (name == "1" || name == "low" || name == "低") return ImportanceLevel::kLow;
  if (name == "2" || name == "medium" || name == "中" || name == "中等")
    return ImportanceLevel::kMedium;
  if (name == "3" || name == "high" || name == "高" || name == "重要")
    return ImportanceLevel::kHigh;
  if (name == "4" || name == "critical" || name == "关键" || name == "核心" || name == "至关重要") {
    return ImportanceLevel::kCritical;
  }
  return ImportanceLevel::kMedium;
}

// With a hook planted in chapter 12, an offset of 8 gives 20, 0.5 gives 12, and 0 or 0.0 leaves
// the choice to the importance, so HIGH gives 27. An offset sent as text is not read and also
// falls to the importance.
int suggested_resolve_chapter(int planted_chapter, const Json& resolve_offset,
                              domain::ImportanceLevel importance) {
  // A non-zero number counts, truncated (0.5 is due where it was planted).
  std::optional<int> offset;
  if (resolve_offset.is_number_integer()) offset = whole_number(resolve_offset);
  if (resolve_offset.is_number_float() && resolve_offset.get<double>() != 0.0) {
    offset = truncated(resolve_offset.get<double>());
  }
  // A float reaches this point with an offset only if it was non-zero before truncation, so 0.5,
  // now 0, must still count. An integer 0 means no offset was suggested.
  if (offset && (*offset != 0 || resolve_offset.is_number_float())) {
    // Added as long long because the sum of two ints may not fit an int; the range test then
    // decides whether it can be returned.
    const long long sum = static_cast<long long>(planted_chapter) + *offset;
    if (sum >= std::numeric_limits<int>::min() && sum <= std::numeric_limits<int>::max())
      return static_cast<int>(sum);
  }
  switch (importance) {
    case domain::ImportanceLevel::kHigh:
    case domain::ImportanceLevel::kCritical:
      return planted_chapter + 15;
    case domain::ImportanceLevel::kMedium:
      return planted_chapter + 10;
    case domain::ImportanceLevel::kLow:
      return planted_chapter + 5;
  }
  // Reached only by a value outside the listed levels, which is then treated as MEDIUM.
  return planted_chapter + 10;
}

// Works from the surest evidence to the weakest: a known id, an equal description, then a single
// partial match. The caller skips an empty result and passes any other to mark_resolved.
std::string resolve_foreshadowing_reference(const Json& item,
                                            const domain::ForeshadowingRegistry& registry) {
  const std::string id_text = text::strip(item_text(item, "foreshadowing_id"));
  if (!id_text.empty() && registry.get_by_id(id_text)) return id_text;
  std::string reference;
  // The first key with a non-blank text wins and the later ones are not read.
  for (const char* key : {"description", "foreshadowing_description", "resolved_foreshadowing"}) {
    reference = text::strip(item_text(item, key));
    if (!reference.empty()) break;
  }
  // Without a description, the unknown id text is itself searched for among the descriptions, so a
  // model that wrote the description into the id field still finds its hook.
  if (reference.empty()) reference = id_text;
  if (reference.empty()) return id_text;
  const std::string wanted = lowered_trimmed(reference);
  std::vector<std::string> candidates;
  for (const auto& hook : registry.foreshadowings()) {
    const std::string description = lowered_trimmed(hook.description());
    // An empty description is contained in every text and would turn each reference into a match.
    if (description.empty()) continue;
    // Returns at once, even when partial matches were already collected, so an equal description
    // is never reported as ambiguous.
    if (description == wanted) return hook.id();
    // Containment counts in both directions: "the broken sword" matches a hook described as
    // "broken sword", and the reverse. Both sides are trimmed and lower-cased first.
    if (description.find(wanted) != std::string::npos ||
        wanted.find(description) != std::string::npos) {
      candidates.push_back(hook.id());
    }
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) {
    VLOG_WARN(state_updater_log(), "Ambiguous foreshadowing resolution for '{}', candidates={}",
              reference, Json(candidates).dump());
    return "";
  }
  // An id the registry does not hold goes back unchanged. If it is empty the caller skips the
  // item; otherwise mark_resolved gets it, and an exception from there is logged for that item
  // alone.
  return id_text;
}

void StateUpdaterImpl::update_from_chapter(const std::string& novel_id,
                                           const nlohmann::json& chapter_number,
                                           const domain::ChapterState& state) {
  // A number that cannot be read becomes chapter 1, and so does one below 1: "第0章" is read as 0
  // and then raised.
  int chapter = safe_chapter_number(Json(chapter_number), 1);
  if (chapter < 1) chapter = 1;
  VLOG_INFO(state_updater_log(),
            "StateUpdater.update_from_chapter: novel={}, chapter={}, new_characters={}, "
            "planted={}, resolved={}",
            novel_id, chapter, state.new_characters.size(), state.foreshadowing_planted.size(),
            state.foreshadowing_resolved.size());
  if (state.has_new_characters() && stores_.bible != nullptr) add_characters(novel_id, state);
  if (state.has_foreshadowing_activity() && stores_.foreshadowing != nullptr) {
    update_foreshadowing(novel_id, chapter, state);
  }
  // One of the two stores is enough, since add_timeline_events checks each of them again before
  // writing.
  if (state.has_timeline_events() && (stores_.timeline != nullptr || stores_.bible != nullptr)) {
    add_timeline_events(novel_id, chapter, state);
  }
  if (state.has_storyline_activity() && stores_.storylines != nullptr)
    update_storylines(novel_id, chapter, state);
  // Not tied to any content of the state: a chapter in which nothing was found still gets its
  // knowledge entry, with a placeholder for the events.
  if (stores_.knowledge != nullptr) update_knowledge(novel_id, chapter, state);
  // The bible save above has committed (it writes on this thread), so the
  // lookup finds the new characters under their bible ids.
  if (stores_.elements_db != nullptr && state.has_new_characters())
    link_chapter_elements(novel_id, chapter, state);
}

void StateUpdaterImpl::add_characters(const std::string& novel_id,
                                      const domain::ChapterState& state) {
  // A character the bible already names is the same person met again (an
  // edited chapter's text is applied anew): a second card would split them.
  const domain::NovelId novel(novel_id);
  // Starts with the names in the bible and grows with each item, so the one insert below rejects
  // both a character already stored and a name repeated within this chapter. Names are compared
  // trimmed but stored as given.
  std::set<std::string> known;
  for (const auto& name : stores_.bible->character_names(novel)) known.insert(text::strip(name));
  std::vector<domain::bible::Character> added;
  for (const auto& item : state.new_characters) {
    // Items without a name share this placeholder, so at most one of them is added.
    const std::string name = item_text(item, "name", "未知角色");
    if (!known.insert(text::strip(name)).second) continue;
    added.emplace_back(domain::CharacterId(ids::uuid4()), name, item_text(item, "description"));
  }
  // Returning here keeps an empty list from reaching append, which would begin a bible for a book
  // that has none.
  if (added.empty()) return;
  // A book whose bible was never made still has characters: the append
  // begins it, as the bible route begins it.
  stores_.bible->append(novel, added, {});
  VLOG_INFO(state_updater_log(), "Added {} new characters to bible for novel {}", added.size(),
            novel_id);
}

void StateUpdaterImpl::update_foreshadowing(const std::string& novel_id, int chapter,
                                            const domain::ChapterState& state) {
  // Built before the registry is loaded: a refused item stops the step
  // before anything is saved.
  std::vector<domain::Foreshadowing> planted;
  for (const auto& item : state.foreshadowing_planted) {
    // Refers into the state's own item, which outlives the loop body.
    const Json& importance_value = item_value(item, "importance");
    const auto importance =
        importance_from_value(importance_value.is_null() ? Json("medium") : importance_value);
    // The item's own chapter goes before the one being processed, and the resolve chapter is
    // counted from it. In chapter 12, a HIGH hook that names chapter 7 and no offset is due in 22.
    const int planted_chapter = safe_chapter_number(item_value(item, "chapter"), chapter);
    planted.emplace_back(
        ids::uuid4(), planted_chapter, item_text(item, "description"), importance,
        domain::ForeshadowingStatus::kPlanted,
        suggested_resolve_chapter(planted_chapter, item_value(item, "resolve_offset"), importance));
  }
  // Planting comes before resolving on the same registry, so a hook planted and resolved in one
  // chapter can be found by its description. The new hooks and their ids are made outside the
  // callback, which only applies them.
  const auto saved = stores_.foreshadowing->change(
      domain::NovelId(novel_id), [&](domain::ForeshadowingRegistry& registry) {
        // The sync of the same chapter may have planted the very hook already:
        // one hook, listed once, with the higher importance.
        for (const auto& hook : planted) registry.plant_once(hook);
        for (const auto& item : state.foreshadowing_resolved) {
          const std::string id = resolve_foreshadowing_reference(item, registry);
          if (id.empty()) {
            VLOG_WARN(state_updater_log(),
                      "Skipping foreshadowing resolution with no identifiable reference: {}",
                      item.dump());
            continue;
          }
          // Caught for each item, so one refused resolution loses neither the planted hooks nor
          // the other resolutions.
          try {
            registry.mark_resolved(id, safe_chapter_number(item_value(item, "chapter"), chapter));
          } catch (const std::exception& error) {
            VLOG_WARN(state_updater_log(), "Failed to resolve foreshadowing {}: {}", id,
                      error.what());
          }
        }
      });
  // A false result is raised as an error, which also stops the timeline, storyline, knowledge and
  // element steps that follow in update_from_chapter.
  if (!saved) throw std::invalid_argument("Novel " + novel_id + " does not exist");
  VLOG_INFO(state_updater_log(), "ForeshadowingRegistry updated for novel {}", novel_id);
}

void StateUpdaterImpl::add_timeline_events(const std::string& novel_id, int chapter,
                                           const domain::ChapterState& state) {
  const domain::NovelId novel(novel_id);
  const std::string chapter_label = "第" + std::to_string(chapter) + "章";
  std::vector<domain::TimelineEvent> events;
  for (const auto& item : state.timeline_events) {
    const std::string event = text::strip(item_text(item, "event"));
    // A model item without an event names nothing; one without a time or
    // with an unknown kind of time still happened in this chapter.
    if (event.empty()) continue;
    std::string timestamp = text::strip(item_text(item, "timestamp"));
    // The label doubles as a marker: add_timeline_notes compares the timestamp with it to see that
    // no in-story time was given.
    if (timestamp.empty()) timestamp = chapter_label;
    std::string kind = item_text(item, "timestamp_type", "vague");
    // The comparison is exact, so "Absolute" with a capital also becomes "vague".
    if (kind != "absolute" && kind != "relative") kind = "vague";
    events.emplace_back(ids::uuid4(), chapter, event, timestamp, kind);
  }
  if (events.empty()) return;
  // The timeline is written before the notes, so an exception here leaves the bible without notes
  // for these events.
  if (stores_.timeline != nullptr) stores_.timeline->append_events(novel, events);
  if (stores_.bible != nullptr) add_timeline_notes(novel_id, chapter_label, events);
}

void StateUpdaterImpl::add_timeline_notes(const std::string& novel_id,
                                          const std::string& chapter_label,
                                          const std::vector<domain::TimelineEvent>& events) {
  // The timeline panels read the bible's notes; each note names its chapter
  // first so the chronicle places it there whatever the in-story time says.
  const domain::NovelId novel(novel_id);
  std::vector<domain::bible::TimelineNote> added;
  for (const auto& event : events) {
    // For chapter 12, an event at "黄昏" gets "第12章 · 黄昏", while one whose timestamp is the label
    // itself gets plain "第12章" instead of the label twice.
    const std::string time_point =
        event.timestamp == chapter_label ? chapter_label : chapter_label + " · " + event.timestamp;
    const auto same = [&](const domain::bible::TimelineNote& note) {
      return note.time_point() == time_point && note.event() == event.event;
    };
    // Notes of this batch are not in the bible until the append below, so `added` must be searched
    // as well to catch an event reported twice in one answer. A note is a duplicate only if both
    // its time point and its text are equal.
    if (std::any_of(added.begin(), added.end(), same) ||
        stores_.bible->has_timeline_note(novel, time_point, event.event)) {
      continue;
    }
    added.emplace_back("tl-" + ids::uuid4(), event.event, time_point);
  }
  stores_.bible->append(novel, {}, added);
}

void StateUpdaterImpl::update_storylines(const std::string& novel_id, int chapter,
                                         const domain::ChapterState& state) {
  const domain::NovelId novel(novel_id);
  // Loaded when a name first has to be looked up and kept for both loops, so advanced storylines
  // given by id alone cause no read of the whole book's list.
  std::optional<std::vector<domain::Storyline>> of_novel;
  for (const auto& item : state.advanced_storylines) {
    const std::string storyline_id = text::strip(item_text(item, "storyline_id"));
    const std::string storyline_name = item_text(item, "storyline_name");
    std::optional<domain::Storyline> found;
    // A given id is decisive: if it is unknown or belongs to another book the item is skipped,
    // even when it also carries a name that would match.
    if (!storyline_id.empty()) {
      found = stores_.storylines->get_by_id(storyline_id);
      // An id from the model names a storyline of this book or none.
      if (found && !(found->novel_id == novel)) found.reset();
      if (!found) {
        VLOG_WARN(state_updater_log(), "Storyline {} not found", storyline_id);
        continue;
      }
    } else if (!storyline_name.empty()) {
      if (!of_novel) of_novel = stores_.storylines->get_by_novel_id(novel);
      for (const auto& storyline : *of_novel) {
        // The name must be equal to the character, and the first storyline bearing it is taken.
        // The copy in `found` is what gets changed and saved.
        if (storyline.name == storyline_name) {
          found = storyline;
          break;
        }
      }
      if (!found) {
        VLOG_WARN(state_updater_log(), "Storyline '{}' not found", storyline_name);
        continue;
      }
    } else {
      continue;
    }
    found->update_progress(chapter, item_text(item, "progress_summary"));
    stores_.storylines->save(*found);
  }
  // The book's end bounds every storyline begun here; a storyline the model
  // reports as new again (same name and kind within the book) is the one
  // stored, brought up to this chapter instead of stored twice.
  const int last_chapter = state.new_storylines.empty() || !stores_.last_chapter_of
                               ? 0
                               : stores_.last_chapter_of(novel_id);
  for (const auto& item : state.new_storylines) {
    // Only the exact text "main" makes a main plot; every other value, and a missing one, makes a
    // growth line.
    const auto type = item_text(item, "type", "sub") == "main" ? domain::StorylineType::kMainPlot
                                                               : domain::StorylineType::kGrowth;
    const std::string name = item_text(item, "name");
    const std::string description = item_text(item, "description");
    if (!of_novel) of_novel = stores_.storylines->get_by_novel_id(novel);
    // Status plays no part in the match, so a stored storyline of the same kind and trimmed name
    // is reused whatever state it is in.
    const auto known =
        std::find_if(of_novel->begin(), of_novel->end(), [&](const domain::Storyline& storyline) {
          return storyline.storyline_type == type &&
                 text::strip(storyline.name) == text::strip(name);
        });
    if (known != of_novel->end()) {
      // A blank description from the model must not erase the stored one.
      if (!text::is_blank(description)) known->description = description;
      // The maximum keeps progress from moving back when an earlier chapter is applied again: with
      // 20 stored, chapter 12 leaves 20. The estimated end is likewise never left before the
      // current chapter.
      known->last_active_chapter = std::max(known->last_active_chapter, chapter);
      known->estimated_chapter_end = std::max(known->estimated_chapter_end, chapter);
      known->keep_within_book(last_chapter);
      // `known` points into the loaded list, so the merged values are also what a later item of
      // this answer meets.
      stores_.storylines->save(*known);
      continue;
    }
    domain::Storyline storyline(ids::uuid4(), novel, type, domain::StorylineStatus::kActive,
                                chapter, chapter + 50);
    storyline.name = name;
    storyline.description = description;
    storyline.last_active_chapter = chapter;
    storyline.progress_summary = "在第" + std::to_string(chapter) + "章引入";
    // The end set above is only an estimate: a storyline begun in chapter 12 is expected to run to
    // 62, which in a book of 40 chapters has to be brought back within 40.
    storyline.keep_within_book(last_chapter);
    stores_.storylines->save(storyline);
    // Appended so that a second item with the same name and kind in this answer merges into this
    // storyline. It may reallocate the list, so no iterator into it may be used afterwards; the
    // next item searches again.
    of_novel->push_back(std::move(storyline));
  }
}

void StateUpdaterImpl::update_knowledge(const std::string& novel_id, int chapter,
                                        const domain::ChapterState& state) {
  try {
    std::vector<std::string> events;
    // The limit counts items, not usable descriptions: an item with an empty description among the
    // first five takes up a place, and the sixth is not read.
    for (std::size_t i = 0; i < state.events.size() && i < 5; ++i) {
      const std::string description = item_text(state.events[i], "description");
      if (!description.empty()) events.push_back(description);
    }
    std::string key_events = text::join(events, "；");
    // The key events fall back in two stages: first to the names of the new characters, then to a
    // fixed phrase, so the merged entry never gets an empty text.
    if (key_events.empty() && state.has_new_characters()) {
      std::vector<std::string> names;
      for (const auto& item : state.new_characters)
        names.push_back(item_text(item, "name", "未知角色"));
      key_events = "新登场：" + text::join(names, "、");
    }
    if (key_events.empty()) key_events = "（本章无特殊标注事件）";
    std::string open_threads;
    if (!state.foreshadowing_planted.empty()) {
      std::vector<std::string> threads;
      for (const auto& item : state.foreshadowing_planted) {
        const std::string description = short_text(item_text(item, "description"), 40);
        if (!description.empty()) threads.push_back(description);
      }
      open_threads = "伏笔：" + text::join(threads, "；");
    }
    // A merge, not a replace: the narrative sync's summary, beat sections and
    // micro beats of this chapter stay.
    stores_.knowledge->merge_chapter_state_summary(novel_id, chapter, key_events, open_threads);
    // A fact needs a real name and a description, so the placeholder name used above is not
    // applied here. These writes follow the merge, so a failing one leaves the chapter entry in
    // place but drops the remaining facts.
    for (const auto& item : state.new_characters) {
      const std::string name = item_text(item, "name");
      const std::string description = item_text(item, "description");
      if (name.empty() || description.empty()) continue;
      // The id is built from book, name and chapter, such as "char-b1-Mei-ch12". Applying the
      // chapter again therefore addresses the same fact, while an appearance reported in another
      // chapter gets its own.
      stores_.knowledge->upsert_fact(
          novel_id, "char-" + novel_id + "-" + name + "-ch" + std::to_string(chapter), name,
          "登场于", "第" + std::to_string(chapter) + "章", chapter, short_text(description, 100));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(state_updater_log(), "Failed to update Knowledge for novel {}: {}", novel_id,
              error.what());
  }
}

void StateUpdaterImpl::link_chapter_elements(const std::string& novel_id, int chapter,
                                             const domain::ChapterState& state) {
  // Dereferences the pointer without a test; update_from_chapter calls this method only when the
  // database is set.
  persistence::ChapterAppearanceStore appearances(*stores_.elements_db);
  try {
    const auto node = appearances.chapter_node(novel_id, chapter);
    // The links hang on the chapter's story node, so without one there is nothing to attach them
    // to and the step ends with a warning.
    if (!node) {
      VLOG_WARN(state_updater_log(), "Story node not found for chapter {}", chapter);
      return;
    }
    const std::string chapter_node = (*node)["id"].get<std::string>();
    struct Link {
      std::string name;
      std::string element_id;
      std::string importance;
    };
    // All lookups are done before the first insert. A lookup that throws therefore writes no links
    // at all, while a failed insert below costs only its own link.
    std::vector<Link> links;
    for (const auto& item : state.new_characters) {
      const std::string name = item_text(item, "name");
      if (name.empty()) continue;
      std::string role = item_text(item, "role");
      std::string element_id;
      // The unified record goes first because it can also supply the role the model left out; the
      // bible gives only the id. If neither knows the name, the link gets a fresh id.
      if (const auto unified = appearances.unified_character(novel_id, name)) {
        element_id = (*unified)["id"].get<std::string>();
        if (role.empty() && (*unified)["role"].is_string())
          role = (*unified)["role"].get<std::string>();
      } else if (const auto bible = appearances.bible_character(novel_id, name)) {
        element_id = (*bible)["id"].get<std::string>();
      } else {
        element_id = ids::uuid4();
      }
      // Only a protagonist is "major"; the role MAJOR itself maps to "normal", like the supporting
      // ones. A blank or unknown role stays "minor". Case and outer spaces do not matter.
      const std::string upper = text::to_upper(text::strip(role));
      std::string importance = "minor";
      if (upper == "PROTAGONIST") {
        importance = "major";
      } else if (upper == "SUPPORTING" || upper == "MAJOR_SUPPORTING" ||
                 upper == "IMPORTANT_SUPPORTING" || upper == "MAJOR") {
        importance = "normal";
      }
      links.push_back({name, element_id, importance});
    }
    // Taken once, so all links of this run carry the same time.
    const std::string now = timestamps::iso_local_naive();
    int inserted = 0;
    for (const auto& link : links) {
      try {
        appearances.link_character("elem-" + ids::uuid4_hex().substr(0, 8), chapter_node,
                                   link.element_id, link.importance, now);
        ++inserted;
      } catch (const std::exception& error) {
        VLOG_WARN(state_updater_log(), "Failed to insert chapter_element for {}: {}", link.name,
                  error.what());
      }
    }
    VLOG_INFO(state_updater_log(), "Written {} character appearances to chapter_elements",
              inserted);
  } catch (const std::exception& error) {
    VLOG_ERROR(state_updater_log(), "Failed to write chapter_elements: {}", error.what());
  }
}

}  // namespace vellumor::application
