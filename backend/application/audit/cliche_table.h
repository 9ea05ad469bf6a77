#pragma once

#include <cstddef>
#include <vector>

#include "application/chapter_craft/rules/cliche_pattern_source.h"

// The fixed table of machine-sounding stock phrasing: 51 rows of expression,
// name, severity, category and the advice shown to the writer.
namespace vellumor::application::audit {

using chapter_craft::rules::ClichePatternRow;

// The 51 rows in their fixed order; names are unique. Constant.
const std::vector<ClichePatternRow>& ai_cliche_patterns_enhanced();

// How many leading rows the plain (not enhanced) scanner keeps.
inline constexpr std::size_t kPlainTableRows = 10;

// Installs the table as the stream scanner's phrase source for the whole
// process. Each process (the HTTP one and the worker) calls it at start-up.
void install_cliche_table();

}  // namespace vellumor::application::audit
