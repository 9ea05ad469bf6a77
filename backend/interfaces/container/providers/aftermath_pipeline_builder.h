#pragma once

#include <memory>
#include <string>

namespace vellumor::engine::analysis {
class ChapterAftermathPipeline;
}

namespace vellumor::interfaces::providers {

// Which process the pipeline serves. The worker has no character
// reconciliation or prop sync: those belong to the author's edits in the
// HTTP process.
enum class AftermathProcess { kHttp, kWorker };

// A new after-chapter pipeline over the container's services; a collaborator
// that fails to build is left out with its warning. Logs, at info level,
// which collaborators stay behind their interfaces. Throws only when the
// required model or knowledge service cannot be had.
std::shared_ptr<engine::analysis::ChapterAftermathPipeline> build_chapter_aftermath_pipeline(
    AftermathProcess process);

// Runs the process's pipeline (get_chapter_aftermath_pipeline) over the
// chapter's stored text with the given micro beats (a JSON list, or empty).
// A chapter gone or emptied since, or no pipeline, runs nothing. Throws
// when the chapter cannot be read.
void digest_stored_chapter(const std::string& novel_id, int chapter_number,
                           const std::string& micro_beats_json = "");

// digest_stored_chapter on the process's digest pool, without waiting; false
// when the pool refused it (shutting down). Failures inside are logged as
// `failure_text` "novel=… ch=…: …".
bool start_stored_chapter_digest(const std::string& novel_id, int chapter_number,
                                 const std::string& failure_text);

// The digest-pool lane of a book's after-chapter runs: a serial lane, so a run
// waiting for the book's previous one (on its model calls) holds no thread.
std::string after_chapter_lane(const std::string& novel_id);

}  // namespace vellumor::interfaces::providers
