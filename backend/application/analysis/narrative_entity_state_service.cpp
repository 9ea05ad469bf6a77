/*
 * Looks up an entity's base record, refuses it when it belongs to another novel than the one asked
 * for, and folds the event mutations up to a chapter into a copy of its core attributes.
 */
#include "application/analysis/narrative_entity_state_service.h"

#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& entity_state_log() {
  static auto logger = logging::get_logger("application.analysis.entity_state");
  return logger;
}

}  // namespace

std::optional<nlohmann::json> NarrativeEntityStateServiceImpl::get_state(
    const std::string& entity_id, int chapter, const std::optional<std::string>& novel_id) {
  const std::optional<nlohmann::json> base = entities_.get_by_id(entity_id);
  if (!base || !base->is_object()) return std::nullopt;
  const std::string owner = base->value("novel_id", std::string());
  // Entity ids come from the author: one of another book is not this book's.
  if (novel_id && owner != *novel_id) return std::nullopt;
  // Missing or non-object attributes start from an empty object, so the mutations have something
  // to apply to.
  const auto found = base->find("core_attributes");
  const nlohmann::json attributes =
      found != base->end() && found->is_object() ? *found : nlohmann::json::object();
  nlohmann::json state = attributes;
  const auto note = [](const std::string& text) { VLOG_DEBUG(entity_state_log(), "{}", text); };
  // Replays by the record's own novel, not the argument, so the call works the same when no
  // novel_id is given.
  events_.for_each_entity_mutation(owner, entity_id, chapter,
                                   [&](domain::memory::EntityMutation&& mutation) {
                                     domain::memory::apply_entity_mutation(state, mutation, note);
                                   });
  return state;
}

}  // namespace vellumor::application
