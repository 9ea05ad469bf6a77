#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

class SharedStateRepository;

// Hands one persistence command (type, payload) to the writer's queue; false
// when it was refused. The queue stamps it.
using CommandPusher = std::function<bool(std::string_view command_type, const Json& payload)>;

// The write path of a novel's live state: every update goes first into the
// shared dictionary, where the status queries see it at once, then to the
// persistence queue as a command the single writer applies later. Values are
// stored and sent as given; the publisher never reads the database.
//
// Thread safety: any thread; no lock of its own, so a typed update races with
// other writers of the same record as the repository describes.
class StatePublisher {
 public:
  // Null `repository`: the process-wide one. Empty `pusher`: the process's
  // persistence queue.
  StatePublisher(std::shared_ptr<SharedStateRepository> repository, CommandPusher pusher);

  // Typed update (created when absent), heartbeat, then "update_novel_state"
  // with the record as written, or with `novel_id` and the given fields only
  // when this call created it. Names that are not NovelState fields are dropped.
  void update_novel_state(std::string_view novel_id, const Json& fields);
  void set_autopilot_status(std::string_view novel_id, std::string_view status);
  void set_current_stage(std::string_view novel_id, std::string_view stage);
  // Nothing when the novel has no record.
  void increment_auto_chapters(std::string_view novel_id);

  void upsert_chapter(std::string_view novel_id, std::string_view chapter_id,
                      long long chapter_number, std::string_view title = "",
                      std::string_view status = "draft", long long word_count = 0,
                      std::string_view content = "");
  void update_chapter_status(std::string_view novel_id, long long chapter_number,
                             std::string_view status);
  void update_chapter_word_count(std::string_view novel_id, long long chapter_number,
                                 long long word_count);

  void update_foreshadows(std::string_view novel_id, Json entries);
  void update_storylines(std::string_view novel_id, Json storylines);
  void update_plot_arc(std::string_view novel_id, Json arc);
  void update_chronicles(std::string_view novel_id, Json rows);
  void update_knowledge(std::string_view novel_id, Json knowledge);
  void update_bible(std::string_view novel_id, Json bible);
  void update_triples(std::string_view novel_id, Json triples);
  void update_snapshots(std::string_view novel_id, Json snapshots);
  // Shared memory only: no command.
  void update_last_audit(std::string_view novel_id, Json audit);
  void update_audit_progress(std::string_view novel_id, Json progress);
  void update_heartbeat();

  // Applies "novel_state", "chapters" (shared memory only), "foreshadows",
  // "storylines", "plot_arc", "chronicles", "knowledge" in this order, each
  // when present. Throws std::invalid_argument at a chapter map without `id`
  // or `number` (the updates before it stay).
  void batch_update(std::string_view novel_id, const Json& updates);
  // Fields the typed record does not declare (an error message, the node a
  // graph runs), laid over the shared record only; false when the record is
  // absent.
  bool merge_loose_fields(std::string_view novel_id, const Json& fields);

 private:
  void push(std::string_view command_type, const Json& payload);
  void replace_side(std::string_view novel_id, std::string_view side, std::string_view command_type,
                    std::string_view payload_key, Json value);
  SharedStateRepository& repository();

  std::shared_ptr<SharedStateRepository> repository_;  // null: the process-wide one
  CommandPusher pusher_;
};

// The process-wide publisher over the process-wide repository and queue.
StatePublisher& get_state_publisher();

}  // namespace vellumor::runtime
