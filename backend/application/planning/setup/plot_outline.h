#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/invocation/continuation_registry.h"

// The canonical plot outline of a new book: an overview, five stages with
// chapter ranges and their share of the book, the expected ending and the
// core conflict; and the normaliser that turns every accepted form (wrapped,
// bound, legacy flat, aliased) into it. Refusals are std::invalid_argument
// with the author-facing text.
namespace vellumor::application::planning::setup {

// The default (start, end) range of each of the five phases for a target of
// `target` chapters, kept inside 1..target where the target allows it.
std::vector<std::pair<int, int>> default_chapter_ranges(int target);
// "{start}-{end}%" of a range against `total` chapters.
std::string range_percent_label(int start, int end, int total);
// The canonical phase a text names ("" for none).
std::string canonical_phase(const std::string& text);

nlohmann::ordered_json normalize_setup_plot_outline_payload(
    const nlohmann::ordered_json& raw_outline, int target_chapters);

// The continuation "setup_plot_outline".
domain::JsonMap setup_plot_outline_handler(const invocation::ContinuationContext& context);
void register_setup_plot_outline_continuation();

}  // namespace vellumor::application::planning::setup
