#pragma once

#include <vector>

#include "application/ai/invocation/contracts/contract_publishing.h"
#include "domain/invocation/invocation_records.h"

// The two chapter-writing contracts of the control plane: the manual chapter
// generation reviewed before the call ("chapter.generate" with
// "chapter-generation-main") and the interactive chapter prose
// ("chapter.generate.prose" with "chapter-prose-generation"), whose accepted
// text is written to the chapter's variables and projected into the chapters
// table.
namespace vellumor::application::invocation {

class ContinuationRegistry;

inline constexpr char kChapterProseContinuationKey[] = "chapter_generate_prose_commit";
inline constexpr char kManualChapterContinuationKey[] = "manual_chapter_generation_stream";

// target_words, chapter_outline, previous_summary, previous_ending (all optional).
std::vector<domain::VariableBinding> chapter_prose_input_bindings();
// content, accepted_content (required), generation_notes, quality_flags.
std::vector<domain::VariableBinding> chapter_prose_output_bindings();

// Publish and return the definition. Throw std::runtime_error when the node is
// missing or has no active version; store errors pass through.
domain::InvocationDefinition ensure_chapter_prose_generation_contract(
    const ContractStores& stores = {});
domain::InvocationDefinition ensure_manual_chapter_generation_contract(
    const ContractStores& stores = {});

// The continuation of both contracts: the accepted text trimmed, with notes
// and a chapters-table projection plan. Throws std::invalid_argument
// "accepted prose content is empty" for a blank text.
void register_chapter_prose_generation_continuation(ContinuationRegistry& registry);
void register_manual_chapter_generation_continuation(ContinuationRegistry& registry);

}  // namespace vellumor::application::invocation
