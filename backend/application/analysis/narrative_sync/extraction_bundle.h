#pragma once

#include <string>
#include <vector>

#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/ports/llm_service.h"

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

// One model call turns a chapter into the extraction bundle: summary, key
// events, open threads and the capped item lists every narrative store reads.
namespace vellumor::application::narrative {

inline constexpr std::size_t kMaxPendingInPrompt = 15;

// The bundle of a reply object: each list capped, items of the wrapped lists
// as {data, status "pending"}, and the fixed `_meta`. A value that is no
// object reads as {}.
Json build_extraction_bundle(const Json& reply);

// The bundle of an extraction that gave nothing: empty texts and the two
// empty lists the later steps look at.
Json empty_extraction_bundle();

// The pending foreshadowing block of the prompt ("" without any).
std::string foreshadow_context_block(const std::vector<std::string>& pending);

struct ExtractionOutcome {
  Json bundle;
  bool extracted = false;  // the reply gave a JSON object
};

// Renders "chapter-narrative-sync" (the trimmed text, cut to 24000 code
// points and the truncation mark), calls the model once and builds the
// bundle. An empty cleaned reply gives the empty bundle, not extracted.
// Throws when the prompt cannot be rendered, the call fails, the answer was cut
// off at its token limit, or the reply holds no bundle: not JSON, a list of
// other than one object, or an object (read through one wrapper key) without
// any asked-for field (ModelFailureError, its message in Chinese).
ExtractionOutcome llm_chapter_extract_bundle(
    domain::LLMService& llm, const std::string& chapter_content, int chapter_number,
    const std::vector<std::string>& pending_foreshadows,
    infrastructure::prompts::PromptRegistry* registry = nullptr);

}  // namespace vellumor::application::narrative
