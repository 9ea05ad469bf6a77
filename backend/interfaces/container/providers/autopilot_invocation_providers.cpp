/*
 * Supplies the autopilot's invocation factories and plugs their helper invoker into the beat
 * bridge's process-wide slot.
 */
#include "interfaces/container/providers/autopilot_invocation_providers.h"

#include "application/chapter_craft/services/beat_bridge.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/runtime/autopilot/helper_invoker.h"
#include "interfaces/container/providers/infrastructure_providers.h"

namespace vellumor::interfaces::providers {

engine::pipeline::AutopilotInvocationFactories get_autopilot_invocation_factories() {
  return engine::autopilot::make_autopilot_invocation_factories();
}

void install_autopilot_helper_invoker() {
  const auto factories = get_autopilot_invocation_factories();
  // The lambda copies the helper factory, since `factories` ends with this function. A null model
  // falls back to get_llm_service, looked up at that call.
  application::chapter_craft::install_beat_bridge_invoker_factory(
      [helper = factories.helper_invoker](std::shared_ptr<domain::LLMService> llm) {
        return helper(llm ? std::move(llm) : get_llm_service());
      });
}

}  // namespace vellumor::interfaces::providers
