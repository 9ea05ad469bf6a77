#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
class PromptManager;
}  // namespace vellumor::infrastructure::prompts

// The model's decomposition of a prose outline into atoms: the library
// prompt "outline-beat-partition" plus the fixed director-contract block,
// one streamed call, and a tolerant reading of the answer.
namespace vellumor::application::chapter_craft {

inline constexpr char kOutlinePartitionNode[] = "outline-beat-partition";

// Receives each streamed piece of model text; the next piece is read only
// after it returns.
using PlanDeltaCallback = std::function<void(std::string_view piece)>;

// Where the prompt library lives; null members: the process-wide ones.
struct PromptLibraryAccess {
  infrastructure::prompts::PromptRegistry* registry = nullptr;
  infrastructure::prompts::PromptManager* manager = nullptr;
};

// (system, user) of the library node rendered with `outline` (trimmed) and
// `target_chapter_words`, the user text followed by the director-contract
// block; two empty texts (after a warning) when the node cannot be rendered
// or its user text is blank. Never throws.
std::pair<std::string, std::string> render_library_outline_partition_prompts(
    std::string_view outline, int target_chapter_words, const PromptLibraryAccess& library = {});

// The model's atoms (at most 12), or nullopt: a blank prompt, a missing model
// service, a failed call, an answer without usable atoms. Every failure is
// logged as "outline LLM decomposition failed: …"; nothing is thrown.
// A non-blank `user` replaces the library prompt (`system`/`user` trimmed).
std::optional<std::vector<PlanAtomSpec>> llm_decompose_outline(
    std::string_view outline, int target_chapter_words, std::string_view system,
    std::string_view user, const PlanDeltaCallback& on_delta,
    const std::shared_ptr<domain::LLMService>& llm_service,
    const PromptLibraryAccess& library = {});

// The answer's payload as a map with an "atoms" list (a bare list is put
// under "atoms"). Throws std::runtime_error ("empty payload", the repairer's
// first error, or "no json object").
nlohmann::ordered_json extract_outline_partition_payload(std::string_view text);

// The kept entries (maps, texts as {"intent": text}) normalised into atoms,
// limited to 12; entries whose intent is shorter than 2 characters are dropped.
std::vector<PlanAtomSpec> normalize_model_atoms(const nlohmann::ordered_json& entries);

}  // namespace vellumor::application::chapter_craft
