/*
 * Finds the variables that prompt templates refer to and turns the uncovered ones into bindings.
 * prompt_declared_input_bindings runs the whole path: it collects reference paths with two regular
 * expressions, shortens each to a known key where one covers it, skips those already bound, and
 * derives alias, scope and stage from the key that is left. The other functions are the single
 * steps of that path and can be called alone. The compiled patterns are the only lasting state,
 * built on first use.
 */
#include "application/ai/variables/prompt_variable_references.h"

#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application {

namespace {

// An ASCII identifier followed by any number of ".name" or "[index]" steps; the index may be
// negative. "a.b[-1].c" fits as a whole, while a quoted subscript does not.
constexpr std::string_view kPath =
    R"([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*|\[-?[0-9]+\])*)";

// Group 1 is the path. After it only blanks, a filter part without braces and the closing braces
// may follow, so "{{ a.b | upper }}" gives "a.b" and "{{ a + b }}" gives nothing.
const text::Regex& double_brace() {
  static const text::Regex kPattern(std::string(R"(\{\{\s*()") + std::string(kPath) +
                                    R"()\s*(?:\|[^{}]*)?\}\})");
  return kPattern;
}

// The lookarounds keep this pattern off double braces, which double_brace reads, and off "{%" and
// "{#". Filters are not accepted here: "{a | upper}" does not match.
const text::Regex& single_brace() {
  static const text::Regex kPattern(std::string(R"((?<!\{)\{(?!\{)(?!\s*[%#])\s*()") +
                                    std::string(kPath) + R"()\s*\}(?!\}))");
  return kPattern;
}

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool contains(std::string_view key, std::string_view part) {
  return key.find(part) != std::string_view::npos;
}

}  // namespace

std::set<std::string> prompt_declared_variable_keys(std::string_view system_template,
                                                    std::string_view user_template) {
  std::set<std::string> references;
  for (std::string_view text : {system_template, user_template}) {
    for (const text::Regex* pattern : {&double_brace(), &single_brace()}) {
      for (const auto& match : pattern->find_all(text)) {
        std::string path = text::strip(match.group(1));
        // The path pattern allows a leading "_", so names such as "_tmp" have to be dropped here.
        if (path.empty() || path.front() == '_' || path.front() == '%' || path.front() == '#')
          continue;
        references.insert(std::move(path));
      }
    }
  }
  return references;
}

// "hero.name[0]" gives "hero". A reference that starts with a digit, a bracket or a non-ASCII
// character has no root and gives empty text.
std::string prompt_reference_root(std::string_view reference) {
  const std::string trimmed = text::strip(reference);
  if (trimmed.empty() || !(is_identifier_char(trimmed.front()) &&
                           !(trimmed.front() >= '0' && trimmed.front() <= '9'))) {
    return {};
  }
  std::size_t end = 0;
  while (end < trimmed.size() && is_identifier_char(trimmed[end])) ++end;
  return trimmed.substr(0, end);
}

std::string normalize_declared_variable_reference(std::string_view reference,
                                                  const std::set<std::string>& known_keys) {
  const std::string trimmed = text::strip(reference);
  if (trimmed.empty()) return trimmed;
  std::string best;
  for (const std::string& given : known_keys) {
    const std::string key = text::strip(given);
    if (key.empty()) continue;
    // An exact match ends the search, since no shorter prefix may replace it.
    if (key == trimmed) return trimmed;
    // The size test comes first so that the character after the prefix exists. That character must
    // be "." or "[", so "chapter" does not cover "chapters.list". With "novel" and "novel.setup"
    // both known, "novel.setup.title" becomes "novel.setup".
    if (trimmed.size() > key.size() && trimmed.starts_with(key) &&
        (trimmed[key.size()] == '.' || trimmed[key.size()] == '[') && key.size() > best.size()) {
      best = key;
    }
  }
  return best.empty() ? trimmed : best;
}

// Several references can fold into one key: with "chapter" known, "chapter.a" and "chapter.b"
// leave just "chapter".
std::set<std::string> normalize_declared_variable_keys(const std::set<std::string>& references,
                                                       const std::set<std::string>& known_keys) {
  std::set<std::string> normalized;
  for (const std::string& reference : references) {
    std::string key = normalize_declared_variable_reference(reference, known_keys);
    if (!key.empty()) normalized.insert(std::move(key));
  }
  return normalized;
}

std::string alias_for_variable_key(std::string_view variable_key) {
  std::string alias;
  // Works byte by byte, so a UTF-8 character of three bytes becomes three underscores, and inner
  // runs of "_" are kept.
  for (char c : variable_key) alias += is_identifier_char(c) ? c : '_';
  const std::size_t first = alias.find_first_not_of('_');
  if (first == std::string::npos) return "custom_variable";
  const std::size_t last = alias.find_last_not_of('_');
  return alias.substr(first, last - first + 1);
}

std::string infer_variable_scope(std::string_view variable_key) {
  // A key without a dot is its own first piece: "chapter" gives the scope "chapter", and "hero"
  // falls through to "runtime".
  const std::string_view first = variable_key.substr(0, variable_key.find('.'));
  if (first == "global") return "global";
  if (first == "plot" || first == "novel" || first == "locations" || first == "characters" ||
      first == "worldbuilding") {
    return "novel";
  }
  if (first == "beat" || first == "scene" || first == "chapter") return std::string(first);
  return "runtime";
}

std::string infer_variable_stage(std::string_view key) {
  // The first matching rule wins, so the order matters: "novel.characters.review" is "characters"
  // and not "review", and "novel.setup.title" reaches the setup rule only because nothing above it
  // fits.
  if (key.starts_with("plot.") || contains(key, ".plot.")) return "planning";
  if (key.starts_with("worldbuilding.") || contains(key, ".worldbuilding.")) return "worldbuilding";
  if (key.starts_with("characters.") || contains(key, ".characters.")) return "characters";
  if (key.starts_with("locations.") || contains(key, ".locations.")) return "locations";
  if (contains(key, ".review")) return "review";
  if (contains(key, ".planning") || contains(key, ".outline")) return "planning";
  if (contains(key, ".setup") || key.starts_with("novel.")) return "setup";
  if (contains(key, ".postprocess")) return "postprocess";
  return "writing";
}

bool is_reference_to_existing_binding(std::string_view reference,
                                      const std::vector<domain::VariableBinding>& bindings) {
  const std::string trimmed = text::strip(reference);
  if (trimmed.empty()) return false;
  const std::string root = prompt_reference_root(trimmed);
  for (const auto& binding : bindings) {
    if (!binding.enabled) continue;
    // An alias covers everything below it: with the alias "hero", the reference "hero.name" is
    // already bound.
    if (!root.empty() && binding.alias == root) return true;
    const std::string key = text::strip(binding.variable_key);
    if (key.empty()) continue;
    if (trimmed == key) return true;
    if (trimmed.size() > key.size() && trimmed.starts_with(key) &&
        (trimmed[key.size()] == '.' || trimmed[key.size()] == '[')) {
      return true;
    }
  }
  return false;
}

DeclaredInputBindings prompt_declared_input_bindings(
    const std::vector<domain::VariableBinding>& existing_bindings, std::string_view system_template,
    std::string_view user_template) {
  DeclaredInputBindings result{existing_bindings, {}};
  const std::set<std::string> references =
      prompt_declared_variable_keys(system_template, user_template);
  if (references.empty()) return result;
  std::set<std::string> bound_keys;
  std::set<std::string> bound_aliases;
  // Disabled bindings are collected too, although is_reference_to_existing_binding ignores them. A
  // reference equal to a disabled binding's key or alias therefore adds no second binding.
  for (const auto& binding : existing_bindings) {
    if (!binding.variable_key.empty()) bound_keys.insert(binding.variable_key);
    bound_aliases.insert(binding.alias);
  }
  for (const std::string& reference : references) {
    // Rebuilt in each round because the loop extends both sets. The references come sorted, so
    // "chapter" is bound before "chapter.outline", which then shortens to "chapter" and is
    // skipped.
    std::set<std::string> known = bound_keys;
    known.insert(bound_aliases.begin(), bound_aliases.end());
    const std::string key = normalize_declared_variable_reference(reference, known);
    if (key.empty() || is_reference_to_existing_binding(key, result.bindings) ||
        bound_keys.count(key) != 0 || bound_aliases.count(key) != 0) {
      continue;
    }
    const std::string base = alias_for_variable_key(key);
    std::string alias = base;
    // Different keys can share an alias: "a.b.c" and "a.b_c" both give "a_b_c", so the second one
    // is bound as "a_b_c_2".
    for (int suffix = 2; bound_aliases.count(alias) != 0; ++suffix)
      alias = base + "_" + std::to_string(suffix);
    domain::VariableBinding binding;
    binding.alias = alias;
    binding.variable_key = key;
    binding.required = true;
    binding.source = "prompt_draft";
    binding.value_type = "string";
    binding.scope = infer_variable_scope(key);
    binding.stage = infer_variable_stage(key);
    binding.display_name = key;
    result.bindings.push_back(std::move(binding));
    bound_keys.insert(key);
    bound_aliases.insert(alias);
    result.added.emplace_back(alias, key);
  }
  return result;
}

}  // namespace vellumor::application
