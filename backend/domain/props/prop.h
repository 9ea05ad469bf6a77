#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/props/prop_lifecycle.h"

namespace vellumor::domain {

// Identity of a prop. Unlike the other ids a blank text is accepted.
class PropId {
 public:
  // Throws std::invalid_argument "PropId 不能为空" for an empty text.
  explicit PropId(std::string value);
  static PropId generate();
  const std::string& value() const { return value_; }
  bool operator==(const PropId&) const = default;

 private:
  std::string value_;
};

// One thing that happened to a prop in a chapter. Immutable.
struct PropEvent {
  std::string id{};
  std::string prop_id{};
  std::string novel_id{};
  int chapter_number = 0;
  PropEventType event_type = PropEventType::kUsed;
  PropEventSource source = PropEventSource::kManual;
  std::string description{};
  std::optional<std::string> actor_character_id{};
  std::optional<std::string> from_holder_id{};
  std::optional<std::string> to_holder_id{};
  std::string created_at{};  // ISO-8601 UTC without offset; now when empty

  std::optional<LifecycleState> target_lifecycle_state() const {
    return domain::target_lifecycle_state(event_type);
  }
  bool is_transfer() const { return event_type == PropEventType::kTransferred; }
  bool operator==(const PropEvent&) const = default;
};

// A story object whose life across the book is tracked. Events move it through
// the lifecycle table; a forbidden move leaves it entirely unchanged.
class Prop {
 public:
  Prop(PropId id, std::string novel_id, std::string name);

  // Throws LifecycleTransitionError for a forbidden move (nothing changes).
  void apply_event(const PropEvent& event);
  // The events applied since the last call, in order.
  std::vector<PropEvent> pop_pending_events();
  // Introduced at or before `chapter` and resolved after it; a missing (or 0)
  // chapter counts as 9999. The state is not consulted.
  bool is_active_in_chapter(int chapter) const;
  std::string_view display_state() const { return domain::display_state(lifecycle_state); }

  PropId id;
  std::string novel_id;
  std::string name;
  std::string description;
  std::vector<std::string> aliases;
  PropCategory category = PropCategory::kOther;
  LifecycleState lifecycle_state = LifecycleState::kDormant;
  std::optional<int> introduced_chapter;
  std::optional<int> resolved_chapter;
  std::optional<std::string> holder_character_id;
  nlohmann::json attributes = nlohmann::json::object();
  std::string created_at;
  std::string updated_at;

 private:
  std::vector<PropEvent> pending_events_;
};

class PropRepository {
 public:
  virtual ~PropRepository() = default;
  virtual std::optional<Prop> get(const PropId& id) = 0;
  virtual std::vector<Prop> list_by_novel(std::string_view novel_id) = 0;
  virtual std::vector<Prop> list_active(std::string_view novel_id, int chapter) = 0;
  virtual void save(const Prop& prop) = 0;
  virtual void delete_(const PropId& id) = 0;
};

class PropEventRepository {
 public:
  virtual ~PropEventRepository() = default;
  virtual void save(const PropEvent& event) = 0;
  // The events of one book's prop; none for a prop of another book.
  virtual std::vector<PropEvent> list_for_prop(std::string_view novel_id,
                                               std::string_view prop_id) = 0;
  virtual std::vector<PropEvent> list_for_chapter(std::string_view novel_id, int chapter) = 0;
  // Removes one event; an unknown id is no error.
  virtual void delete_(std::string_view event_id) = 0;
};

class PropSnapshotRepository {
 public:
  virtual ~PropSnapshotRepository() = default;
  virtual void save_snapshot(std::string_view prop_id, int chapter,
                             const std::optional<std::string>& holder_id,
                             std::string_view lifecycle_state,
                             const nlohmann::json& attributes) = 0;
  // prop_id, chapter_number, holder_character_id, lifecycle_state,
  // attributes_snapshot, captured_at; nullopt when none was saved.
  virtual std::optional<nlohmann::json> get_snapshot(std::string_view prop_id, int chapter) = 0;
};

}  // namespace vellumor::domain
