#pragma once

#include <vector>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::domain {
class Novel;
}

namespace vellumor::application {

// The Variable Hub writes that mirror a novel's setup into the keys prompts
// read ("novel.title", "novel.premise", "novel.target_chapters", ...,
// "novel.special_requirements"), in that fixed order. Text entries whose value
// is empty are left out; the two integer entries are always written. The
// genre label is split at "/" into its major category and theme.
std::vector<NovelVariableWrite> build_novel_variable_writes(const domain::Novel& novel);

// Writes them through `hub`; a null hub skips the sync. A failed write ends
// the sync with its error.
void sync_novel_variables(const domain::Novel& novel, VariableHubWriter* hub);

}  // namespace vellumor::application
