#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/beat.h"
#include "application/chapter_craft/services/beat_coherence.h"

namespace vellumor::application::chapter_craft {

// A store that keeps middleware results after a chapter. None of the
// system's repositories offers it yet, so queued results stay in memory and
// end with their context.
class MiddlewareResultRepository {
 public:
  virtual ~MiddlewareResultRepository() = default;
  virtual void save_middleware_result(const std::string& novel_id, int chapter_number,
                                      const std::string& key,
                                      const nlohmann::ordered_json& value) = 0;
};

// The state the beat middlewares of one chapter share, in memory only. One
// context per chapter's writing pass, on the writer's thread.
struct BeatMiddlewareContext {
  std::string novel_id;
  int chapter_number = 0;
  int beat_index = 0;  // 0-based
  int total_beats = 0;
  const Beat* beat = nullptr;  // the current beat, owned by the writer; may be null
  int original_adjusted_target = 0;
  std::string phase = "unfurl";  // the conductor signal's phase
  std::string accumulated_content;
  std::string prev_beat_content;
  std::string prev_beat_focus;
  std::optional<BeatContext> prev_beat_context;
  std::string emotion_trend = "stable";  // "rising", "peak", "falling", "stable"
  std::string step_phase = "daily";
  int step_tension_pct = 10;

  // Queues `value` for one write after the chapter; a later value for the
  // same key replaces the earlier in place.
  void queue_persist(const std::string& key, nlohmann::ordered_json value);
  const nlohmann::ordered_json& pending_writes() const { return pending_; }

  // Hands every pending entry, in insertion order, to `repository` (a failing
  // entry is logged "中间件缓存持久化失败 key=…: …" and the next follows),
  // then clears them. Returns the number of saved entries; 0 with nothing
  // pending or no repository (the entries then stay queued).
  int flush_to_repository(MiddlewareResultRepository* repository);

  // The current beat's focus, "sensory" without a beat.
  std::string current_focus() const;

 private:
  nlohmann::ordered_json pending_ = nlohmann::ordered_json::object();
};

}  // namespace vellumor::application::chapter_craft
