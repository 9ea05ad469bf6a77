#pragma once

#include <string>

// The chapter drafts a pipeline run keeps beside the chapter's stored text:
// the text an unattended rewrite replaces, and a chapter the model did not
// write whole (refused, stopped by the vendor's policy, cut off), which the
// author finds among the chapter's versions and never as the chapter.
namespace vellumor::engine::pipeline {

struct PipelineContext;

// The text a rewrite replaced.
inline constexpr char kRewriteDraftSource[] = "autopilot_rewrite";
// A chapter the autopilot's model call did not finish.
inline constexpr char kUnfinishedDraftSource[] = "autopilot_unfinished";

// The id of the chapter's row: its node's id, else the one the save creates.
std::string chapter_row_id(const PipelineContext& context);

// Stores `text` as a history draft of the context's chapter under `source`,
// through the context's draft store or, when none was handed in, one over the
// process's database, and returns once it is stored. Blank text is nothing
// to keep. Throws when it cannot be kept.
void keep_history_draft(const PipelineContext& context, const std::string& text,
                        const char* source);

}  // namespace vellumor::engine::pipeline
