/*
 * Fills the trace options for one model call, taking over the novel id and looking up the label by
 * stage key.
 */
#include "application/ai/stage_trace.h"

#include <utility>

#include "application/ai/ai_call_stages.h"

namespace vellumor::ai {

llm::TraceContext::Options stage_trace(std::string novel_id, std::string_view stage_key) {
  llm::TraceContext::Options options;
  options.novel_id = std::move(novel_id);
  options.stage = std::string(stage_key);
  options.stage_label = get_stage_label(stage_key);
  return options;
}

}  // namespace vellumor::ai
