#pragma once

#include <memory>

#include "engine/runtime/autopilot/stage_steps.h"

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// The book's macro structure (parts, volumes, acts) for its target chapter
// count (30 when unset), from the model through the host's orchestrator or
// from a result the author committed in the AI request panel, stored into
// the structure tree. Then act planning (auto-approve) or a review pause.
// A call that needs the author pauses the book. Errors of the call and of
// storing end the pass (the router counts them).
void run_macro_planning(DaemonHost& host, domain::Novel& novel);

// Makes sure the next act (current_act + 1) exists, plans its chapters
// (target 100 when unset) and stores them as chapter nodes and rows; then
// writing (auto-approve) or a review pause. An act with chapter nodes goes
// straight to writing; a tree without volumes goes back to macro planning.
// A pass without a usable plan counts its own failure (error at 3).
void run_act_planning(DaemonHost& host, domain::Novel& novel);

// Runs the two planning stages itself and hands every other step to
// `others` (null: those steps report themselves unavailable).
std::unique_ptr<AutopilotStageSteps> make_planning_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others = nullptr);

}  // namespace vellumor::engine::autopilot
