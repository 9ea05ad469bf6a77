/*
 * Fills a struct of callbacks for the beat-by-beat writer without running any of them. Only the
 * context builder is fetched during the build; workflows, chapter summaries and bridge checks come
 * into being when the matching callback is invoked. The callbacks that need the model hold their
 * own shared reference to it, so they stay usable after the build function returns.
 */
#include "interfaces/worker/legacy_writing_composition.h"

#include <string>
#include <utility>
#include <vector>

#include "application/analysis/chapter_bridge_service.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "application/knowledge/knowledge_service.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces {

namespace {

auto legacy_composition_log() {
  static auto log = logging::get_logger("worker.legacy_writing");
  return log;
}

}  // namespace

engine::autopilot::LegacyWritingServices build_legacy_writing_services(
    std::shared_ptr<domain::LLMService> llm) {
  engine::autopilot::LegacyWritingServices services;
  // A failure here costs only the context builder: the exception is logged, the field keeps its
  // default and the remaining callbacks are still installed.
  try {
    services.context_builder = providers::get_context_builder();
  } catch (const std::exception& error) {
    VLOG_WARN(legacy_composition_log(),
              "节拍写作的 ContextBuilder 初始化失败，章节将整章一次写成：{}", error.what());
  }
  services.make_workflow = [llm] { return providers::build_auto_workflow(llm); };
  // The one chapter's summary: a long book's whole knowledge is not read
  // for every chapter.
  services.knowledge_beat_sections = [](const std::string& novel_id, int chapter_number) {
    auto knowledge = providers::get_knowledge_service();
    if (!knowledge) return std::vector<std::string>{};
    // A missing summary yields an empty list, just as a missing knowledge service does.
    const auto summary = knowledge->get_chapter_summary(novel_id, chapter_number);
    return summary ? summary->beat_sections : std::vector<std::string>{};
  };
  services.beat_continuity = [llm](const std::string& novel_id, int chapter_number, int beat_index,
                                   const std::string& prior, const std::string& fresh) {
    application::ChapterBridgeService bridges(llm, &persistence::get_database());
    return bridges.check_beat_continuity(novel_id, chapter_number, beat_index, prior, fresh);
  };
  services.beat_bridge = [llm](const std::string& previous, const std::string& intent,
                               const std::string& outline) {
    application::chapter_craft::BeatBridgeOptions options;
    options.llm_service = llm;
    options.chapter_outline = outline;
    return application::chapter_craft::compute_beat_bridge(previous, intent, options);
  };
  services.continuity_self_check = [llm](const std::string& novel_id, int chapter_number,
                                         const std::string& text) {
    application::ChapterBridgeService bridges(llm, &persistence::get_database());
    // The text comes back unchanged when there is no previous bridge to compare with, when the
    // check was not evaluated, or when its result does not call for a fix. Only past these exits
    // is the opening rewritten, from the same bridge and result the check used.
    const auto previous = bridges.get_prev_chapter_bridge(novel_id, chapter_number);
    if (!previous) return text;
    const auto result = bridges.check_continuity(novel_id, chapter_number, text, previous);
    if (!result.evaluated || !bridges.should_auto_fix_opening(result)) return text;
    return bridges.auto_fix_opening(novel_id, chapter_number, text, previous, result);
  };
  return services;
}

}  // namespace vellumor::interfaces
