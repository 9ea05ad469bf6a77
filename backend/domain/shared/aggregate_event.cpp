/*
 * Gives every event its own id and time at construction and turns it into an ordered JSON record.
 */
#include "domain/shared/aggregate_event.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/time/timestamps.h"

namespace vellumor::domain {

AggregateDomainEvent::AggregateDomainEvent(std::string aggregate_id)
    : event_id_(ids::uuid4()), aggregate_id_(std::move(aggregate_id)), occurred_at_(utcnow()) {}

std::string AggregateDomainEvent::event_type() const { return "AggregateDomainEvent"; }

nlohmann::ordered_json AggregateDomainEvent::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event_id"] = event_id_;
  out["aggregate_id"] = aggregate_id_;
  out["occurred_at"] = timestamps::iso_utc_with_offset(occurred_at_);
  // The virtual call puts the subclass's name in the record, although to_dict itself is not
  // virtual; ordered_json keeps the keys in insertion order.
  out["event_type"] = event_type();
  return out;
}

}  // namespace vellumor::domain
