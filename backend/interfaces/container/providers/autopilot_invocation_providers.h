#pragma once

namespace vellumor::engine::pipeline {
struct AutopilotInvocationFactories;
}

// The autopilot's invocation services as this process builds them.
namespace vellumor::interfaces::providers {

// The orchestrator and helper-invoker factories over the process database,
// for the pipeline contexts this process builds.
engine::pipeline::AutopilotInvocationFactories get_autopilot_invocation_factories();

// Installs the helper invoker where the code asks for one through a
// process-wide slot (the beat bridge). Called once at start-up in each
// process.
void install_autopilot_helper_invoker();

}  // namespace vellumor::interfaces::providers
