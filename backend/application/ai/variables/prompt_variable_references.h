#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/invocation/invocation_records.h"

// The variables a prompt's templates use, found from their placeholders,
// and the rules by which a reference becomes a binding (alias, template
// scope and stage).
namespace vellumor::application {

// Every reference path ("hero.name", "items[0]") of a double-brace
// placeholder (filters allowed) or a single-brace placeholder in either
// template. Expressions with operators, statements, comments and names that
// begin with "_" declare nothing.
std::set<std::string> prompt_declared_variable_keys(std::string_view system_template,
                                                    std::string_view user_template);

// The leading identifier of a reference, or empty.
std::string prompt_reference_root(std::string_view reference);

// A reference into a structured known key becomes that key: with the known
// key "chapter", "chapter.outline[0]" gives "chapter" (the longest known key
// it extends with "." or "["). A known key, or a reference no key covers,
// stays; blanks are trimmed.
std::string normalize_declared_variable_reference(std::string_view reference,
                                                  const std::set<std::string>& known_keys);
// The non-empty normalised references.
std::set<std::string> normalize_declared_variable_keys(const std::set<std::string>& references,
                                                       const std::set<std::string>& known_keys);

// The alias a binding of `variable_key` gets: every character other than an
// ASCII letter, digit or "_" becomes "_", outer "_" are removed, and an empty
// result is "custom_variable" ("novel.setup.title" -> "novel_setup_title").
std::string alias_for_variable_key(std::string_view variable_key);

// The scope and stage a binding built from a template reference gets. These
// template rules differ from the Hub's listing rules on purpose (see the
// tests for the pairs of examples).
std::string infer_variable_scope(std::string_view variable_key);
std::string infer_variable_stage(std::string_view variable_key);

// True when the reference reads an enabled binding: its leading identifier is
// the binding's alias, or it is the binding's variable key or a path into it.
bool is_reference_to_existing_binding(std::string_view reference,
                                      const std::vector<domain::VariableBinding>& bindings);

// The bindings a prompt draft needs: the existing ones, then for each
// reference of the templates (sorted) that no binding covers a required
// "prompt_draft" binding under a free alias ("novel_title", else
// "novel_title_2", ...) with the template scope and stage.
struct DeclaredInputBindings {
  std::vector<domain::VariableBinding> bindings;
  std::vector<std::pair<std::string, std::string>> added;  // (alias, variable key)
};
DeclaredInputBindings prompt_declared_input_bindings(
    const std::vector<domain::VariableBinding>& existing_bindings, std::string_view system_template,
    std::string_view user_template);

}  // namespace vellumor::application
