#pragma once

#include <memory>

#include "engine/runtime/autopilot/legacy_writing_stage.h"

namespace vellumor::domain {
class LLMService;
}

namespace vellumor::interfaces {

// The beat-by-beat writer's collaborators in the worker: the context
// builder, a chapter workflow per pass, the knowledge base's beat sections,
// the bridge service's seam score and continuity self-check, and the
// chain-of-thought bridge, all over the worker's model service `llm`.
engine::autopilot::LegacyWritingServices build_legacy_writing_services(
    std::shared_ptr<domain::LLMService> llm);

}  // namespace vellumor::interfaces
