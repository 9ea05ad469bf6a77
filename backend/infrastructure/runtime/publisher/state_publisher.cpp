/*
 * Applies each change to a novel's shared state and, for most changes, then pushes a command with
 * the same data to the persistence queue. The shared state is written first, so an exception there
 * leaves nothing queued. Novel fields go through update_novel_state and side data through
 * replace_side, while the chapter methods build their own payloads. Audit data, loose fields and
 * the chapters of a batch stay in the shared state alone.
 */
#include "infrastructure/runtime/publisher/state_publisher.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

namespace vellumor::runtime {

namespace {

// The base of the command payloads built here by hand: the novel's id, to which the caller adds
// its own keys.
Json payload_for(std::string_view novel_id) {
  Json payload = Json::object();
  payload["novel_id"] = std::string(novel_id);
  return payload;
}

// An object with a single key, so that a setter hands update_novel_state only the field it means
// to change.
Json one_field(const char* name, Json value) {
  Json fields = Json::object();
  fields[name] = std::move(value);
  return fields;
}

// Changes the listed chapter of that number, when the record lists it.
template <typename Change>
void change_listed_chapter(SharedStateRepository& repo, std::string_view novel_id,
                           long long chapter_number, Change change) {
  // Stops at the first match, after writing the changed summary back through the repository. When
  // no chapter has the number, the shared state stays as it is and nothing is reported to the
  // caller.
  for (auto& chapter : repo.get_chapters(novel_id)) {
    if (chapter.number == chapter_number) {
      change(chapter);
      repo.update_chapter(novel_id, chapter);
      return;
    }
  }
}

}  // namespace

// Either argument may be null: a null repository selects the process-wide one, and a null pusher
// selects the persistence queue.
StatePublisher::StatePublisher(std::shared_ptr<SharedStateRepository> repository,
                               CommandPusher pusher)
    : repository_(std::move(repository)), pusher_(std::move(pusher)) {}

// The process-wide repository is looked up on each call rather than stored, so constructing a
// publisher does not touch it.
SharedStateRepository& StatePublisher::repository() {
  if (repository_) return *repository_;
  return *get_shared_state_repository();
}

// A given pusher replaces the queue entirely; a command never goes to both.
void StatePublisher::push(std::string_view command_type, const Json& payload) {
  if (pusher_) {
    pusher_(command_type, payload);
  } else {
    persistence::get_persistence_queue().push(command_type, nlohmann::json(payload));
  }
}

// Lays the fields over the current state, merges the result into the shared record and queues a
// command. The payload depends on whether the novel was known: a known one sends its whole updated
// state, an unknown one sends just its id and the recognised fields that were passed. Otherwise
// the default values of a fresh state would be queued as if someone had set them.
void StatePublisher::update_novel_state(std::string_view novel_id, const Json& fields) {
  SharedStateRepository& repo = repository();
  auto current = repo.get_novel_state(novel_id);
  Json payload;
  NovelState state;
  if (!current) {
    NovelState fresh;
    fresh.novel_id = std::string(novel_id);
    state = fresh.with_fields(fields);
    payload = payload_for(novel_id);
    if (fields.is_object()) {
      for (const auto& [name, value] : fields.items()) {
        // The id comes from the argument, so a "novel_id" among the fields cannot redirect the
        // command to another novel. Names that NovelState does not know are left out.
        if (NovelState::is_field(name) && name != "novel_id") payload[name] = value;
      }
    }
  } else {
    state = current->with_fields(fields);
  }
  // Merged, never rewritten whole: the record also holds parked results,
  // cached aggregates and sub-steps that the typed state does not know.
  repo.merge_novel_state(novel_id, state, fields);
  repo.update_daemon_heartbeat();
  // For a known novel the payload is the full state after the change, including fields this call
  // did not touch.
  if (current) payload = state.to_dict();
  push("update_novel_state", payload);
}

void StatePublisher::set_autopilot_status(std::string_view novel_id, std::string_view status) {
  update_novel_state(novel_id, one_field("autopilot_status", std::string(status)));
}

void StatePublisher::set_current_stage(std::string_view novel_id, std::string_view stage) {
  update_novel_state(novel_id, one_field("current_stage", std::string(stage)));
}

// Does nothing for a novel without shared state. The new total is stored, not a step: with 4
// chapters so far, the field is set to 5.
void StatePublisher::increment_auto_chapters(std::string_view novel_id) {
  auto state = repository().get_novel_state(novel_id);
  if (!state) return;
  update_novel_state(novel_id,
                     one_field("current_auto_chapters", state->current_auto_chapters + 1));
}

// The chapter text travels only in the queued command; the summary kept in the shared state has no
// content.
void StatePublisher::upsert_chapter(std::string_view novel_id, std::string_view chapter_id,
                                    long long chapter_number, std::string_view title,
                                    std::string_view status, long long word_count,
                                    std::string_view content) {
  SharedStateRepository& repo = repository();
  repo.update_chapter(novel_id,
                      ChapterSummary{std::string(chapter_id), chapter_number, std::string(title),
                                     std::string(status), word_count});
  repo.update_daemon_heartbeat();
  Json payload = payload_for(novel_id);
  payload["id"] = std::string(chapter_id);
  payload["chapter_number"] = chapter_number;
  payload["title"] = std::string(title);
  payload["status"] = std::string(status);
  payload["word_count"] = word_count;
  payload["content"] = std::string(content);
  push("upsert_chapter", payload);
}

// The command is queued even when the shared record does not list the chapter, as
// change_listed_chapter gives no sign of a miss.
void StatePublisher::update_chapter_status(std::string_view novel_id, long long chapter_number,
                                           std::string_view status) {
  change_listed_chapter(repository(), novel_id, chapter_number,
                        [&](ChapterSummary& chapter) { chapter.status = std::string(status); });
  Json payload = payload_for(novel_id);
  payload["chapter_number"] = chapter_number;
  payload["status"] = std::string(status);
  push("update_chapter_status", payload);
}

void StatePublisher::update_chapter_word_count(std::string_view novel_id, long long chapter_number,
                                               long long word_count) {
  change_listed_chapter(repository(), novel_id, chapter_number,
                        [&](ChapterSummary& chapter) { chapter.word_count = word_count; });
  Json payload = payload_for(novel_id);
  payload["chapter_number"] = chapter_number;
  payload["word_count"] = word_count;
  push("update_chapter_word_count", payload);
}

// Stores the value under the side's name, then queues it under payload_key. An empty command_type
// ends the work after the shared state is written.
void StatePublisher::replace_side(std::string_view novel_id, std::string_view side,
                                  std::string_view command_type, std::string_view payload_key,
                                  Json value) {
  // Passed without a move, because the payload below still needs the value.
  repository().set_side(novel_id, side, value);
  if (command_type.empty()) return;
  Json payload = payload_for(novel_id);
  payload[std::string(payload_key)] = std::move(value);
  push(command_type, payload);
}

// The payload key may differ from the side's name: here "foreshadows" is sent as "entries", and
// further down "chronicles" as "rows" and "plot_arc" as "arc".
void StatePublisher::update_foreshadows(std::string_view id, Json entries) {
  replace_side(id, "foreshadows", "update_foreshadows", "entries", std::move(entries));
}
void StatePublisher::update_storylines(std::string_view id, Json storylines) {
  replace_side(id, "storylines", "update_storylines", "storylines", std::move(storylines));
}
void StatePublisher::update_plot_arc(std::string_view id, Json arc) {
  replace_side(id, "plot_arc", "update_plot_arc", "arc", std::move(arc));
}
void StatePublisher::update_chronicles(std::string_view id, Json rows) {
  replace_side(id, "chronicles", "update_chronicles", "rows", std::move(rows));
}
void StatePublisher::update_knowledge(std::string_view id, Json knowledge) {
  replace_side(id, "knowledge", "update_knowledge", "knowledge", std::move(knowledge));
}
void StatePublisher::update_bible(std::string_view id, Json bible) {
  replace_side(id, "bible", "update_bible", "bible", std::move(bible));
}
void StatePublisher::update_triples(std::string_view id, Json triples) {
  replace_side(id, "triples", "update_triples", "triples", std::move(triples));
}
void StatePublisher::update_snapshots(std::string_view id, Json snapshots) {
  replace_side(id, "snapshots", "update_snapshots", "snapshots", std::move(snapshots));
}
// The empty command type keeps audit results in the shared state, with nothing queued;
// update_audit_progress does the same.
void StatePublisher::update_last_audit(std::string_view id, Json audit) {
  replace_side(id, "last_audit", "", "", std::move(audit));
}
void StatePublisher::update_audit_progress(std::string_view id, Json progress) {
  replace_side(id, "audit_progress", "", "", std::move(progress));
}
void StatePublisher::update_heartbeat() { repository().update_daemon_heartbeat(); }

// Applies the novel state first, then the chapters, then the sides; absent parts are skipped, and
// so is a novel state that is no object or a chapter list that is no array. Chapters here update
// only their summaries. With two chapters and a "plot_arc", the repository gets two chapter
// updates and one side, and a single command is queued, update_plot_arc.
void StatePublisher::batch_update(std::string_view novel_id, const Json& updates) {
  if (!updates.is_object()) return;
  if (auto state = updates.find("novel_state"); state != updates.end() && state->is_object()) {
    update_novel_state(novel_id, *state);
  }
  if (auto chapters = updates.find("chapters"); chapters != updates.end() && chapters->is_array()) {
    for (const auto& chapter : *chapters)
      repository().update_chapter(novel_id, ChapterSummary::from_dict(chapter));
  }
  using SideUpdate = void (StatePublisher::*)(std::string_view, Json);
  // Maps a key of the batch to the method that handles it. Keys outside this table, such as
  // "bible" or "triples", are ignored, so a new side needs an entry here to work in batches.
  static constexpr std::pair<const char*, SideUpdate> kSides[] = {
      {"foreshadows", &StatePublisher::update_foreshadows},
      {"storylines", &StatePublisher::update_storylines},
      {"plot_arc", &StatePublisher::update_plot_arc},
      {"chronicles", &StatePublisher::update_chronicles},
      {"knowledge", &StatePublisher::update_knowledge}};
  for (const auto& [key, update] : kSides) {
    if (auto value = updates.find(key); value != updates.end()) (this->*update)(novel_id, *value);
  }
}

// Created on first use and never destroyed, so it stays usable while other statics are torn down
// at exit. The two nulls select the process-wide repository and the persistence queue.
StatePublisher& get_state_publisher() {
  static StatePublisher* publisher = new StatePublisher(nullptr, nullptr);
  return *publisher;
}

// Goes straight to the raw record, past the typed state: no command is queued, and the result is
// whatever the repository reports.
bool StatePublisher::merge_loose_fields(std::string_view novel_id, const Json& fields) {
  return repository().merge_raw_state(novel_id, fields);
}

}  // namespace vellumor::runtime
