#include "application/props/prop_lifecycle_syncer.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "infrastructure/logging/logger.h"

namespace vellumor::application::props {

namespace {

auto& prop_lifecycle_syncer_log() {
  static auto log = logging::get_logger("application.props.sync");
  return log;
}

PropCandidate candidate_of(const domain::Prop& prop) {
  return {prop.id.value(), prop.name, prop.aliases, prop.holder_character_id,
          std::string(domain::to_text(prop.lifecycle_state))};
}

}  // namespace

PropLifecycleSyncer::PropLifecycleSyncer(std::shared_ptr<domain::PropRepository> props,
                                         std::shared_ptr<domain::PropEventRepository> events,
                                         std::vector<std::shared_ptr<PropExtractor>> extractors,
                                         std::vector<std::shared_ptr<PropEventHandler>> handlers)
    : props_(std::move(props)), events_(std::move(events)), handlers_(std::move(handlers)) {
  for (auto& extractor : extractors) register_extractor(std::move(extractor));
}

void PropLifecycleSyncer::register_extractor(std::shared_ptr<PropExtractor> extractor) {
  extractors_.push_back(std::move(extractor));
  std::stable_sort(extractors_.begin(), extractors_.end(),
                   [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
}

void PropLifecycleSyncer::register_handler(std::shared_ptr<PropEventHandler> handler) {
  handlers_.push_back(std::move(handler));
}

nlohmann::ordered_json PropLifecycleSyncer::sync(const std::string& novel_id, int chapter_number,
                                                 const std::string& content) {
  const auto live = props_->list_active(novel_id, chapter_number);
  const auto all = props_->list_by_novel(novel_id);
  if (live.empty() && all.empty()) return {{"skipped", true}, {"reason", "no_props"}};

  // Live props first, then the rest (a dormant prop's first mark counts too).
  std::vector<domain::Prop> candidates;
  std::set<std::string> seen;
  for (const auto* list : {&live, &all}) {
    for (const auto& prop : *list) {
      if (seen.insert(prop.id.value()).second) candidates.push_back(prop);
    }
  }
  // A chapter saved again is read again: what it recorded automatically the
  // last time is replaced, not repeated. A prop this chapter introduced is
  // shown as it was before the chapter, so its mark reads as the
  // introduction again instead of a new use.
  std::vector<domain::PropEvent> recorded;
  for (auto& event : events_->list_for_chapter(novel_id, chapter_number)) {
    if (event.source != domain::PropEventSource::kManual) recorded.push_back(std::move(event));
  }
  const auto recorded_event = [&](const std::string& prop_id, domain::PropEventType type) {
    return std::find_if(recorded.begin(), recorded.end(), [&](const domain::PropEvent& event) {
      return event.prop_id == prop_id && event.event_type == type;
    });
  };
  std::vector<PropCandidate> maps;
  maps.reserve(candidates.size());
  for (const auto& prop : candidates) {
    maps.push_back(candidate_of(prop));
    if (recorded_event(prop.id.value(), domain::PropEventType::kIntroduced) != recorded.end()) {
      maps.back().state = std::string(domain::to_text(domain::LifecycleState::kDormant));
    }
  }

  std::vector<domain::PropEvent> extracted;
  bool extractor_failed = false;
  for (const auto& extractor : extractors_) {
    try {
      auto found = extractor->extract(novel_id, chapter_number, content, maps);
      extracted.insert(extracted.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
    } catch (const std::exception& error) {
      VLOG_WARN(prop_lifecycle_syncer_log(), "[PropSync] 提取器 {} 失败: {}", extractor->name(),
                error.what());
      extractor_failed = true;
    }
  }

  std::set<std::pair<std::string, domain::PropEventType>> kept_keys;
  std::vector<domain::PropEvent> kept;
  for (auto& event : extracted) {
    if (kept_keys.insert({event.prop_id, event.event_type}).second)
      kept.push_back(std::move(event));
  }

  std::map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < candidates.size(); ++i) by_id.emplace(candidates[i].id.value(), i);

  int applied = 0;
  std::set<std::string> still_found;
  for (auto event : kept) {
    const auto found = by_id.find(event.prop_id);
    if (found == by_id.end()) continue;
    if (const auto same = recorded_event(event.prop_id, event.event_type); same != recorded.end()) {
      // Recorded by an earlier sync of this chapter: its move and its mirrors
      // are in place already.
      still_found.insert(same->id);
      continue;
    }
    domain::Prop& prop = candidates[found->second];
    if (!event.actor_character_id && prop.holder_character_id && !event.is_transfer()) {
      event.actor_character_id = prop.holder_character_id;
    }
    domain::Prop changed = prop;
    try {
      changed.apply_event(event);
      changed.pop_pending_events();
      props_->save(changed);
      events_->save(event);
    } catch (const domain::LifecycleTransitionError& error) {
      VLOG_WARN(prop_lifecycle_syncer_log(), "[PropSync] 状态转换被拒绝 prop={}: {}", event.prop_id,
                error.what());
      continue;
    } catch (const std::exception& error) {
      VLOG_WARN(prop_lifecycle_syncer_log(), "[PropSync] 事件应用失败 prop={}: {}", event.prop_id,
                error.what());
      continue;
    }
    prop = std::move(changed);
    ++applied;
    for (const auto& handler : handlers_) {
      try {
        handler->handle(prop, event);
      } catch (const std::exception& error) {
        VLOG_DEBUG(prop_lifecycle_syncer_log(), "[PropSync] handler {} 失败: {}", handler->name(),
                   error.what());
      }
    }
  }
  // Marks the author has since removed from the chapter take their events
  // with them; the props keep their state (nothing is undone). Only marks:
  // a model's reading may differ from one call to the next, and after a
  // failed extractor nothing is known to be gone.
  for (const auto& event : recorded) {
    if (extractor_failed) break;
    if (event.source != domain::PropEventSource::kAutoPattern || still_found.count(event.id) != 0)
      continue;
    try {
      events_->delete_(event.id);
    } catch (const std::exception& error) {
      VLOG_WARN(prop_lifecycle_syncer_log(), "[PropSync] 旧事件删除失败 prop={}: {}", event.prop_id,
                error.what());
    }
  }
  return {{"novel_id", novel_id},
          {"chapter", chapter_number},
          {"props_checked", candidates.size()},
          {"events_extracted", extracted.size()},
          {"events_applied", applied}};
}

}  // namespace vellumor::application::props
