#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/prompts/template/template_limits.h"

namespace vellumor::infrastructure::prompts {

namespace tmpl {
struct Stmt;
}

// A prepared template text parsed once into a tree, rendered any number of
// times. Immutable after compile, so one instance serves concurrent renders.
//
// Supported syntax: `{{ }}`, `{% %}` and `{# #}` with `-` trimming; names,
// `.attr`, `[index]`, `['key']`; text, whole, fraction, boolean, none and list
// literals; `== != < > <= >= in not in and or not ~ +`, parentheses,
// `x if c else y`; tests `is defined` and `is none`; `.items() .keys()
// .values() .get(k, d)`; the filters of template_filters.h; `if/elif/else`,
// `for` (with unpacking, `loop.*` and `else`), `set` and `raw`. There is no
// loader: include, import and extends are not part of the syntax.
class CompiledTemplate {
 public:
  // Parses `prepared` (a text already through brace preparation). Throws
  // TemplateError on a syntax error, an unsupported construct, or nesting
  // past `limits.max_nesting_depth`.
  static std::shared_ptr<const CompiledTemplate> compile(std::string_view prepared,
                                                         const TemplateLimits& limits);

  ~CompiledTemplate();
  CompiledTemplate(const CompiledTemplate&) = delete;
  CompiledTemplate& operator=(const CompiledTemplate&) = delete;

  // Renders with `variables` (a mapping; anything else counts as empty).
  // Undefined names print as `{{ name }}`. Throws TemplateError when an
  // expression fails (an undefined value read, called, ordered or computed
  // with; an unsupported operation) or a limit is passed.
  std::string render(const nlohmann::ordered_json& variables, const TemplateLimits& limits) const;

 private:
  CompiledTemplate();

  std::unique_ptr<std::vector<tmpl::Stmt>> body_;
  std::size_t size_hint_ = 0;
};

}  // namespace vellumor::infrastructure::prompts
