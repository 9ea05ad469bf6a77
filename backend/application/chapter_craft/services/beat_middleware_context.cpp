/*
 * Holds back one JSON value per key and writes them out together when flushed. Queuing touches
 * memory only; the flush calls the repository, one entry at a time.
 */
#include "application/chapter_craft/services/beat_middleware_context.h"

#include <exception>
#include <utility>

#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

void BeatMiddlewareContext::queue_persist(const std::string& key, nlohmann::ordered_json value) {
  pending_[key] = std::move(value);
}

int BeatMiddlewareContext::flush_to_repository(MiddlewareResultRepository* repository) {
  if (pending_.empty() || repository == nullptr) return 0;
  static const auto log = logging::get_logger("application.engine.services.beat_middlewares");
  int saved = 0;
  for (const auto& [key, value] : pending_.items()) {
    try {
      repository->save_middleware_result(novel_id, chapter_number, key, value);
      ++saved;
    } catch (const std::exception& error) {
      VLOG_WARN(log, "中间件缓存持久化失败 key={}: {}", key, error.what());
    }
  }
  // Failed entries are dropped with the saved ones, so a later flush does not retry them: with 3
  // queued and 1 failing, the result is 2 and nothing stays pending.
  pending_ = nlohmann::ordered_json::object();
  return saved;
}

std::string BeatMiddlewareContext::current_focus() const {
  return beat != nullptr ? beat->focus : std::string("sensory");
}

}  // namespace vellumor::application::chapter_craft
