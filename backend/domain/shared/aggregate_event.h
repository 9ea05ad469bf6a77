#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/shared/clock.h"

namespace vellumor::domain {

// Base record of the events that aggregate roots raise. The story engine's
// events are a separate type.
class AggregateDomainEvent {
 public:
  // Draws a fresh v4 UUID as `event_id` and stamps `occurred_at` with now.
  explicit AggregateDomainEvent(std::string aggregate_id);
  virtual ~AggregateDomainEvent() = default;

  const std::string& event_id() const { return event_id_; }
  const std::string& aggregate_id() const { return aggregate_id_; }
  TimePoint occurred_at() const { return occurred_at_; }

  // The concrete event's class name; every subclass overrides it with its own.
  virtual std::string event_type() const;

  // {"event_id", "aggregate_id", "occurred_at" (ISO-8601 with "+00:00"),
  //  "event_type"}, in this order.
  nlohmann::ordered_json to_dict() const;

 private:
  std::string event_id_;
  std::string aggregate_id_;
  TimePoint occurred_at_;
};

}  // namespace vellumor::domain
