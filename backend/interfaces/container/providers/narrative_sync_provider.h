#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The narrative sync of a saved chapter over the container's stores: the
// entry of the after-chapter pipeline and of the background "extract_bundle"
// task.
namespace vellumor::interfaces::providers {

// True when the model service and the knowledge service exist, which the
// sync needs; otherwise logs why not (once per call).
bool narrative_sync_available();

// Runs the sync (see application/analysis/narrative_sync/narrative_sync.h)
// over the process's database, model, knowledge, indexing, memory and story
// stores; answers its flags. `micro_beats`: the chapter's micro beats, or
// null. Throws what the sync throws (a failed summary entry write).
nlohmann::ordered_json run_chapter_narrative_sync(
    const std::string& novel_id, int chapter_number, const std::string& content,
    const nlohmann::ordered_json* micro_beats = nullptr);

}  // namespace vellumor::interfaces::providers
