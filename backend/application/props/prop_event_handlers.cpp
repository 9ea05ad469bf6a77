/*
 * Mirrors one prop event into two places, the narrative event log and the knowledge triples. Both
 * handlers receive the prop together with its event and derive their records from that pair alone,
 * mapping the event type to an English action word for the log and to a Chinese predicate for the
 * triples. They differ on failure: an exception from the event log reaches the caller, while one
 * from the triple store ends in a log line.
 */
#include "application/props/prop_event_handlers.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/time/timestamps.h"
#include "domain/memory/narrative_events.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/prop_event_triples.h"

namespace vellumor::application::props {

namespace {

using domain::PropEventType;

std::string action_label(PropEventType type) {
  switch (type) {
    case PropEventType::kIntroduced:
      return "introduced";
    case PropEventType::kUsed:
      return "used";
    case PropEventType::kTransferred:
      return "transferred";
    case PropEventType::kDamaged:
      return "damaged";
    case PropEventType::kRepaired:
      return "repaired";
    case PropEventType::kUpgraded:
      return "upgraded";
    case PropEventType::kResolved:
      return "resolved";
  }
  // Reached only when the value matches none of the cases above; such an event is then logged as a
  // plain use, in line with the fallback of `predicate_of`.
  return "used";
}

std::string predicate_of(PropEventType type) {
  switch (type) {
    case PropEventType::kIntroduced:
      return "获得";
    case PropEventType::kUsed:
      return "使用";
    case PropEventType::kTransferred:
      return "转让";
    case PropEventType::kDamaged:
      return "损毁";
    case PropEventType::kRepaired:
      return "修复";
    case PropEventType::kUpgraded:
      return "强化";
    case PropEventType::kResolved:
      return "消亡";
  }
  return "使用";
}

}  // namespace

NarrativePropEventHandler::NarrativePropEventHandler(
    std::shared_ptr<domain::memory::NarrativeEventRepository> events)
    : events_(std::move(events)) {}

void NarrativePropEventHandler::handle(const domain::Prop& prop, const domain::PropEvent& event) {
  const std::string action = action_label(event.event_type);
  const std::string& prop_id = prop.id.value();
  nlohmann::json mutations = nlohmann::json::array();
  // This state comes from the prop as passed in, not from the event, so the caller decides which
  // state is recorded by what it hands over.
  mutations.push_back({{"entity_id", prop_id},
                       {"entity_type", "prop"},
                       {"attribute", "lifecycle_state"},
                       {"action", "add"},
                       {"value", std::string(domain::to_text(prop.lifecycle_state))}});
  // The value is a nested object: nlohmann::json reads a braced list as an object when every
  // element is a pair starting with a string. Adding an element of another shape would silently
  // turn it into an array.
  mutations.push_back({{"entity_id", prop_id},
                       {"entity_type", "prop"},
                       {"attribute", "last_event"},
                       {"action", "add"},
                       {"value",
                        {{"event_type", std::string(domain::to_text(event.event_type))},
                         {"chapter_number", event.chapter_number},
                         {"source", std::string(domain::to_text(event.source))},
                         {"description", event.description}}}});
  // The first one known wins: the recipient, then the actor, then the prop's own holder. When A
  // hands a prop to B and A is also the actor, the result is B.
  const std::optional<std::string> holder =
      event.to_holder_id
          ? event.to_holder_id
          : (event.actor_character_id ? event.actor_character_id : prop.holder_character_id);
  // With nobody known, both holder mutations are left out and the log entry carries just the two
  // prop mutations.
  if (holder) {
    mutations.push_back({{"entity_id", prop_id},
                         {"entity_type", "prop"},
                         {"attribute", "holder_character_id"},
                         {"action", "add"},
                         {"value", *holder}});
    // The reverse link, filed under the character's id, so that the prop can also be reached from
    // its holder.
    mutations.push_back({{"entity_id", *holder},
                         {"entity_type", "character"},
                         {"attribute", "related_props"},
                         {"action", "append_unique"},
                         {"value",
                          {{"prop_id", prop_id},
                           {"prop_name", prop.name},
                           {"relation", action},
                           {"chapter_number", event.chapter_number}}}});
  }
  // An event without a description still gets a readable summary, such as the prop's name followed
  // by "damaged".
  const std::string summary =
      event.description.empty() ? prop.name + " " + action : event.description;
  // The tags range from general to specific: any prop event, this kind of event (for example
  // "prop:transferred"), and this one prop.
  events_->append_event(event.novel_id, event.chapter_number, summary, mutations,
                        {"prop", "prop:" + action, "prop_id:" + prop_id});
}

TriplePropEventHandler::TriplePropEventHandler(persistence::DatabaseConnection& db) : db_(db) {}

void TriplePropEventHandler::handle(const domain::Prop& prop, const domain::PropEvent& event) {
  const std::string& prop_id = prop.id.value();
  const std::string predicate = predicate_of(event.event_type);
  std::vector<persistence::PropEventTriple> writes;
  // A transfer gives one triple for each known side: the giver with "转让" and the receiver with
  // "获得". If neither side is known nothing is written, even when the event names an actor, and the
  // event's description is not used here.
  if (event.event_type == PropEventType::kTransferred) {
    if (event.from_holder_id) {
      writes.push_back({*event.from_holder_id, "转让", prop_id, "character", prop_id,
                        *event.from_holder_id + " 转让 " + prop.name});
    }
    if (event.to_holder_id) {
      writes.push_back({*event.to_holder_id, "获得", prop_id, "character", prop_id,
                        *event.to_holder_id + " 获得 " + prop.name});
    }
  } else if (event.actor_character_id) {
    const std::string& actor = *event.actor_character_id;
    writes.push_back({actor, predicate, prop_id, "character", prop_id,
                      event.description.empty() ? actor + " " + predicate + " " + prop.name
                                                : event.description});
  } else {
    // Without an actor the prop itself becomes the subject and the chapter the object, for example
    // "第7章". The field that holds the prop's id in the other branches stays empty, since the
    // object here is not a prop.
    writes.push_back({prop_id, predicate, "第" + std::to_string(event.chapter_number) + "章",
                      "prop", std::nullopt,
                      event.description.empty() ? prop.name + " " + predicate : event.description});
  }
  try {
    persistence::PropEventTriples triples(db_);
    // The existence check lets the same event be handled again without doubling its triples. The
    // first exception ends the loop, so the remaining writes are skipped.
    for (const auto& write : writes) {
      if (triples.exists(event.novel_id, event.chapter_number, write)) continue;
      triples.add(ids::uuid4(), event.novel_id, event.chapter_number, write,
                  timestamps::iso_utc_naive());
    }
  } catch (const std::exception& error) {
    static auto log = logging::get_logger("application.props.triples");
    VLOG_WARN(log, "[TripleHandler] triple write failed prop={}: {}", prop.name, error.what());
  }
}

}  // namespace vellumor::application::props
