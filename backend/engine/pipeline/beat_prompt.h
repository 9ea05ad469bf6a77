#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/ports/prompt.h"

// The per-beat prompt texts of the chapter prose family. A beat is a map
// with the runtime beat's fields ("description", "focus", "visible_action",
// "conflict", "delta", "handoff_to_next", "must_include",
// "must_not_include", "card_prompt_block", "subbeat_descriptions"); a
// missing field counts as empty.
namespace vellumor::engine::pipeline {

struct PipelineContext;

inline constexpr char kAutopilotStreamBeatNode[] = "autopilot-stream-beat";
// The user text for writing beat `beat_index` (from 0) of the context's beats.
std::string build_generation_prompt(const PipelineContext& context,
                                    const nlohmann::ordered_json& beat, int beat_index);
// The per-beat node's system text with `text` as user text. Throws the
// prompt library's error when the node has no system text.
domain::Prompt make_prompt(const std::string& text);

}  // namespace vellumor::engine::pipeline
