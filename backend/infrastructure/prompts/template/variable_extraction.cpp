/*
 * Collects the names in a template text in two passes, double braces first, then single ones; both
 * fill one set, so repeats collapse and names come out sorted.
 */
#include "infrastructure/prompts/template/variable_extraction.h"

#include "infrastructure/prompts/template/placeholder_syntax.h"

namespace vellumor::infrastructure::prompts {

std::set<std::string> extract_variables(std::string_view text) {
  std::set<std::string> names;
  if (text.empty()) return names;

  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find("{{", pos);
    if (hit == std::string_view::npos) break;
    if (auto match = syntax::match_double_brace_path(text, hit, /*allow_filters=*/true)) {
      names.emplace(match->name);
      pos = match->end;
    } else {
      // One step, not two, so overlapping braces are tried again: after a failure at 0 in
      // `{{{a}}`, 1 is tried next.
      pos = hit + 1;
    }
  }

  pos = 0;
  for (;;) {
    const std::size_t hit = text.find('{', pos);
    if (hit == std::string_view::npos) break;
    if (auto match = syntax::match_single_brace(text, hit, /*allow_path=*/false)) {
      names.emplace(match->name);
      pos = match->end;
    } else {
      pos = hit + 1;
    }
  }
  return names;
}

}  // namespace vellumor::infrastructure::prompts
