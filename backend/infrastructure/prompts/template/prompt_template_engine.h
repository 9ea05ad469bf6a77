#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/prompts/template/render_result.h"
#include "infrastructure/prompts/template/template_limits.h"
#include "infrastructure/prompts/template/variable_schema.h"

namespace vellumor::infrastructure::prompts {

class TemplateCache;

// Renders prompts: a system and a user template plus variable values become
// the two finished texts and diagnostics. Both placeholder forms work side by
// side (`{{ name }}` with the template syntax, the older `{name}`), doubled
// braces around anything else are literal braces, a variable without a value
// keeps its placeholder `{{ name }}`, and a text the template syntax cannot
// render goes to the plain fallback renderer after an error line in the log.
//
// Thread safety: one instance serves all threads. Its only mutable state is
// the cache of parsed templates, which locks internally.
class PromptTemplateEngine {
 public:
  // With `use_jinja2` false every render uses the fallback renderer.
  explicit PromptTemplateEngine(bool use_jinja2 = true, TemplateLimits limits = {});
  ~PromptTemplateEngine();
  PromptTemplateEngine(const PromptTemplateEngine&) = delete;
  PromptTemplateEngine& operator=(const PromptTemplateEngine&) = delete;

  // Renders both templates. With non-empty `schemas` the variables are
  // validated first; a failure is reported (errors, success false) but the
  // texts are rendered all the same. Never throws for any template text.
  RenderResult render(std::string_view system_template, std::string_view user_template,
                      const nlohmann::ordered_json& variables, const SchemaMap& schemas = {}) const;

  // The pre-save check: renders with one sample value per schema and warns
  // about names the templates use that no schema registers.
  RenderResult mock_render(std::string_view system_template, std::string_view user_template,
                           const SchemaMap& schemas = {}) const;

  // Checks each schema's variable in schema order (absent counts as null).
  ValidationResult validate(const nlohmann::ordered_json& variables,
                            const SchemaMap& schemas) const;

  // Every name `text` refers to in either placeholder form, as written.
  std::set<std::string> extract_variables(std::string_view text) const;

 private:
  // One template: its text, and the names it filled or left missing.
  std::string render_one(std::string_view text, const nlohmann::ordered_json& variables,
                         std::vector<std::string>& missing,
                         std::vector<std::string>& rendered) const;

  // Immutable after construction.
  const bool use_jinja2_;
  const TemplateLimits limits_;
  const std::unique_ptr<TemplateCache> cache_;
};

// The process-wide engine, created with the template syntax on at first use.
PromptTemplateEngine& get_template_engine();

}  // namespace vellumor::infrastructure::prompts
