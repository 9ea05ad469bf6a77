/*
 * Gathers the workbench data from its stores one after another and flattens the domain objects
 * into JSON slices. Order matters in the middle: the bible's notes, the chapter id-to-number map
 * and the snapshots must be collected before the chronicle rows are built from them. The
 * confluence point and event count reads tolerate failures and leave a default value, and so does
 * the snapshot read for operational database errors. Errors from the other reads propagate to the
 * caller.
 */
#include "application/workbench/workbench_database_step.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "application/bible/bible_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/novel_service.h"
#include "application/ports/narrative_state_services.h"
#include "common/json/json_fields.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/storyline/storyline_repository.h"
#include "domain/tension/plot_arc_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/workbench_reads.h"
#include "infrastructure/runtime/bootstrap/chronicle_rows.h"

namespace vellumor::application::workbench {

namespace {

using nlohmann::ordered_json;

auto step_log() {
  static auto instance = logging::get_logger("workbench.database_step");
  return instance;
}

// An absent value becomes JSON null, so a reader can tell it from a stored 0.
ordered_json optional_number(const std::optional<int>& value) {
  return value ? ordered_json(*value) : ordered_json();
}

// A storyline without a parent carries a null `parent_id`; the key itself stays, so the map has
// the same shape for every line.
ordered_json storyline_map(const domain::Storyline& line) {
  return {{"id", line.id()},
          {"storyline_type", domain::to_text(line.storyline_type)},
          {"status", domain::to_text(line.status)},
          {"estimated_chapter_start", line.estimated_chapter_start},
          {"estimated_chapter_end", line.estimated_chapter_end},
          {"name", line.name},
          {"description", line.description},
          {"role", domain::to_text(line.role)},
          {"parent_id", line.parent_id ? ordered_json(*line.parent_id) : ordered_json()},
          {"chapter_weight", line.chapter_weight},
          {"progress_summary", line.progress_summary}};
}

ordered_json confluence_map(const domain::ConfluencePoint& point) {
  return {{"id", point.id()},
          {"source_storyline_id", point.source_storyline_id},
          {"target_storyline_id", point.target_storyline_id},
          {"target_chapter", point.target_chapter},
          {"merge_type", point.merge_type},
          {"context_summary", point.context_summary},
          {"pre_reveal_hint", point.pre_reveal_hint},
          {"behavior_guards", point.behavior_guards},
          {"resolved", point.resolved}};
}

ordered_json plot_arc_map(const domain::PlotArc& arc) {
  ordered_json points = ordered_json::array();
  for (const auto& point : arc.key_points) {
    // The tension is a numbered level: its number is its stored value.
    points.push_back({{"chapter_number", point.chapter_number()},
                      {"tension", domain::tension_level_number(point.tension())},
                      {"description", point.description()},
                      {"point_type", domain::to_text(point.point_type())}});
  }
  return {{"id", arc.id()}, {"novel_id", arc.novel_id.value()}, {"key_points", std::move(points)}};
}

// Both lists are present even when empty, and a fact tied to no chapter gets a null `chapter_id`.
ordered_json knowledge_map(const domain::knowledge::StoryKnowledge& knowledge) {
  ordered_json chapters = ordered_json::array();
  for (const auto& chapter : knowledge.chapters) {
    chapters.push_back({{"chapter_id", chapter.chapter_id},
                        {"summary", chapter.summary},
                        {"key_events", chapter.key_events},
                        {"open_threads", chapter.open_threads},
                        {"consistency_note", chapter.consistency_note},
                        {"beat_sections", chapter.beat_sections},
                        {"sync_status", chapter.sync_status}});
  }
  ordered_json facts = ordered_json::array();
  for (const auto& fact : knowledge.facts) {
    facts.push_back({{"id", fact.id},
                     {"subject", fact.subject},
                     {"predicate", fact.predicate},
                     {"object", fact.object},
                     {"chapter_id", optional_number(fact.chapter_id)},
                     {"note", fact.note}});
  }
  return {{"version", knowledge.version},
          {"premise_lock", knowledge.premise_lock},
          {"chapters", std::move(chapters)},
          {"facts", std::move(facts)}};
}

// The two optional fields differ when unset: the consuming chapter becomes null, while the
// creation time becomes an empty text.
ordered_json foreshadow_map(const domain::SubtextLedgerEntry& entry) {
  return {{"id", entry.id()},
          {"chapter", entry.chapter()},
          {"character_id", entry.character_id()},
          {"question", entry.question()},
          {"status", entry.status()},
          {"consumed_at_chapter", optional_number(entry.consumed_at_chapter())},
          {"created_at",
           entry.fields().created_at ? timestamps::iso_utc_naive(*entry.fields().created_at) : ""}};
}

// Reads numbers leniently: 7 stays 7, 12.9 is cut to 12, and null or a text such as "12" gives 0.
long long integer_of(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  return 0;
}

}  // namespace

WorkbenchDatabaseSlices read_workbench_database_slices(const std::string& novel_id,
                                                       const WorkbenchStores& stores) {
  // Checked before the first read, so a wiring mistake fails at once instead of partway through
  // the step.
  if (!stores.novels || !stores.bibles || !stores.snapshots || !stores.storylines ||
      !stores.plot_arcs || !stores.knowledge || !stores.foreshadowing || !stores.database) {
    throw std::logic_error("workbench stores missing");
  }
  WorkbenchDatabaseSlices slices;
  if (!stores.novels->has_novel(novel_id)) return slices;
  slices.novel_found = true;

  std::vector<runtime::TimelineNote> notes;
  // Without a bible the character count stays 0 and the chronicle rows are built with no notes.
  if (const auto bible = stores.bibles->load_bible(novel_id)) {
    slices.bible_character_count = static_cast<long long>(bible->characters().size());
    for (const auto& note : bible->timeline_notes()) {
      notes.push_back({note.id(), note.time_point(), note.event(), note.description()});
    }
  }

  // Filled by the digest loop below and needed again by the chronicle builder, which is why the
  // digest is read first.
  std::map<std::string, long long> chapter_numbers;
  long long highest = 0;
  persistence::WorkbenchReads reads(*stores.database);
  for (const auto& row : reads.chapter_digest_rows(novel_id)) {
    // A missing column reads as null here, which integer_of turns into 0 instead of failing the
    // step.
    const long long number = integer_of(row.value("number", nlohmann::json()));
    const std::string id = json_fields::string_field(row, "id");
    chapter_numbers[id] = number;
    highest = std::max(highest, number);
    slices.chapters_digest.push_back(
        {{"id", id},
         {"number", number},
         {"title", json_fields::string_field(row, "title")},
         {"word_count", integer_of(row.value("word_count", nlohmann::json()))}});
  }
  // The highest number counts, not the number of rows: chapters 1, 2 and 5 give 5. A book without
  // chapters gives 1, matching the default of the slice.
  slices.max_chapter_in_book = static_cast<int>(chapter_numbers.empty() ? 1 : highest);

  ordered_json snapshots = ordered_json::array();
  try {
    // If this throws, the assignment does not happen and the list stays empty, so the chronicle
    // rows are still built, from the notes and chapter numbers.
    snapshots = stores.snapshots->list_snapshots_with_pointers(novel_id);
  } catch (const persistence::SqliteError& error) {
    // Only operational database errors are absorbed. Another kind of SqliteError is rethrown, and
    // other exception types are not caught here at all.
    if (!error.is_operational()) throw;
    VLOG_WARN(step_log(), "workbench-context: novel_snapshots unreadable: {}", error.what());
  }
  slices.chronicle_rows =
      ordered_json(runtime::build_chronicles_rows(notes, snapshots, chapter_numbers));

  for (const auto& line : stores.storylines->get_by_novel_id(domain::NovelId(novel_id))) {
    slices.storylines.push_back(storyline_map(line));
  }

  if (stores.confluence_points) {
    try {
      // Collected in a local list and moved over only when complete, so a failure midway leaves
      // the slice empty instead of cut short.
      ordered_json points = ordered_json::array();
      for (const auto& point : stores.confluence_points->get_by_novel_id(novel_id))
        points.push_back(confluence_map(point));
      slices.confluence_points = std::move(points);
    } catch (const std::exception& error) {
      VLOG_DEBUG(step_log(), "workbench-context confluence points skip: {}",
                 vellumor::text::error_text(error));
    }
  }

  // Without an arc the slice keeps its JSON null, unlike the list sections, which stay empty
  // arrays.
  if (const auto arc = stores.plot_arcs->get_by_novel_id(domain::NovelId(novel_id)))
    slices.plot_arc = plot_arc_map(*arc);
  // No handler surrounds this read: a knowledge failure ends the whole step, and the slices
  // gathered so far are lost.
  slices.knowledge = knowledge_map(stores.knowledge->get_knowledge(novel_id));

  // A novel without a registry keeps the ledger as an empty array.
  if (const auto registry = stores.foreshadowing->get_by_novel_id(domain::NovelId(novel_id))) {
    for (const auto& entry : registry->subtext_entries())
      slices.foreshadow_ledger.push_back(foreshadow_map(entry));
  }

  try {
    // The count is assigned only on success, so after a failure it keeps its default of 0.
    slices.narrative_event_count = reads.narrative_event_count(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(step_log(), "narrative_events count skip: {}", vellumor::text::error_text(error));
  }
  return slices;
}

}  // namespace vellumor::application::workbench
