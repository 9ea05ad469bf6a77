#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// Why a checkpoint was taken.
enum class CheckpointType {
  kChapter,    // "chapter": a chapter was completed
  kAct,        // "act": the story moved from one phase to the next
  kMilestone,  // "milestone": the outline changed
  kManual,     // "manual": the author intervened
};

std::string_view to_text(CheckpointType type);
// Throws std::invalid_argument for a text that is no type.
CheckpointType checkpoint_type_from_text(std::string_view text);

// One row of the retention table.
struct RetentionPolicy {
  std::optional<int> max_count;  // absent: no limit
  std::optional<int> max_hours;  // only manual checkpoints have one
  bool permanent = false;

  nlohmann::ordered_json to_dict() const;
};

// Chapter: 10 kept; act: permanent; milestone: 5 kept; manual: 24 hours.
RetentionPolicy retention_policy(CheckpointType type);

class CheckpointId {
 public:
  explicit CheckpointId(std::string value) : value_(std::move(value)) {}
  // A fresh random (v4) UUID text, 36 characters.
  static CheckpointId generate();
  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const CheckpointId&) const = default;

 private:
  std::string value_;
};

// An immutable snapshot of a story's engine state, linked to its parent so a
// story's checkpoints form a tree. `created_at` is the creation time of a
// new value (UTC ISO-8601 without offset) and the database's stamp of one
// read back.
struct Checkpoint {
  using Map = nlohmann::ordered_json;

  // Every other field starts empty.
  Checkpoint(CheckpointId checkpoint_id, std::string story_id,
             std::optional<CheckpointId> parent_id, CheckpointType trigger_type,
             std::string trigger_reason)
      : checkpoint_id(std::move(checkpoint_id)),
        story_id(std::move(story_id)),
        parent_id(std::move(parent_id)),
        trigger_type(trigger_type),
        trigger_reason(std::move(trigger_reason)) {}

  CheckpointId checkpoint_id;
  std::string story_id;
  std::optional<CheckpointId> parent_id;
  CheckpointType trigger_type = CheckpointType::kChapter;
  std::string trigger_reason;
  Map story_state = Map::object();
  Map character_masks = Map::object();
  Map emotion_ledger = Map::object();
  std::vector<std::string> active_foreshadows;
  std::string outline;
  std::string recent_chapters_summary;
  std::string created_at;

  // A new checkpoint with a fresh id, stamped now.
  static Checkpoint create(std::string story_id, CheckpointType type, std::string reason,
                           Map story_state, Map character_masks, Map emotion_ledger,
                           std::vector<std::string> active_foreshadows,
                           std::optional<CheckpointId> parent_id = std::nullopt,
                           std::string outline = "", std::string recent_chapters_summary = "");

  bool is_root() const { return !parent_id.has_value(); }
  RetentionPolicy get_retention_policy() const { return retention_policy(trigger_type); }

  Map to_dict() const;
  // Requires checkpoint_id, story_id, trigger_type and trigger_reason: a map
  // without one of them throws std::invalid_argument "Checkpoint map is
  // missing '<key>'", and an unknown type throws too. A missing or empty
  // parent_id reads as a root; other keys default.
  static Checkpoint from_dict(const Map& data);

  bool operator==(const Checkpoint&) const = default;
};

}  // namespace vellumor::engine

template <>
struct std::hash<vellumor::engine::CheckpointId> {
  std::size_t operator()(const vellumor::engine::CheckpointId& id) const {
    return std::hash<std::string>{}(id.value());
  }
};
