/*
 * Renders a system and a user text from the same variables and reports which names were filled,
 * left missing, invalid or unregistered. render validates first when schemas are given, then sends
 * each text through render_one, which takes a compiled template from the cache and falls back to
 * plain substitution when compiling or rendering fails. mock_render derives sample values from the
 * schemas and runs them through the same render, then compares the names used with those
 * registered.
 */
#include "infrastructure/prompts/template/prompt_template_engine.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/template/brace_preparation.h"
#include "infrastructure/prompts/template/compiled_template.h"
#include "infrastructure/prompts/template/fallback_renderer.h"
#include "infrastructure/prompts/template/template_cache.h"
#include "infrastructure/prompts/template/template_error.h"
#include "infrastructure/prompts/template/template_value.h"
#include "infrastructure/prompts/template/variable_extraction.h"

namespace vellumor::infrastructure::prompts {

namespace {

constexpr std::string_view kMissingWarning = "以下变量未提供值，保留为占位符：";
constexpr std::string_view kUnregisteredWarning = "以下变量在模板中使用但未在 Schema 中注册：";

const std::shared_ptr<spdlog::logger>& prompt_template_engine_log() {
  static const auto kLogger = logging::get_logger("prompts.template");
  return kLogger;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Keeps the first occurrence of each name and the order of first use. The set stores its own copy,
// so the name can be moved out after the insert.
void remove_repeats(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& name : names) {
    if (seen.insert(name).second) kept.push_back(std::move(name));
  }
  names = std::move(kept);
}

void append_all(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Names of the exact placeholders `{{ name }}` in `output`, name being any
// text without blanks or braces (every name `extract_variables` finds is one).
std::unordered_set<std::string_view> placeholders_in(std::string_view output) {
  // The set holds views into output, so output must stay alive and unchanged while the set is in
  // use.
  std::unordered_set<std::string_view> names;
  for (std::size_t open = output.find("{{ "); open != std::string_view::npos;
       open = output.find("{{ ", open + 1)) {
    const std::size_t begin = open + 3;
    const std::size_t end = output.find_first_of(" {}\t\n", begin);
    // With no blank or brace left after this point, no later placeholder can exist either, so the
    // search ends.
    if (end == std::string_view::npos) break;
    if (end > begin && output.compare(end, 3, " }}") == 0)
      names.insert(output.substr(begin, end - begin));
  }
  return names;
}

// A default wins over the type. Otherwise a string schema with display name "Title" gives
// "[Title]", and one without a display name shows its plain name.
nlohmann::ordered_json sample_value(const VariableSchema& schema) {
  if (!schema.default_.is_null()) return schema.default_;
  const std::string& shown = schema.display_name.empty() ? schema.name : schema.display_name;
  switch (schema.type) {
    case VariableType::kString:
      return "[" + shown + "]";
    case VariableType::kInteger:
      return 0;
    case VariableType::kFloat:
      return 0.0;
    case VariableType::kBoolean:
      return false;
    case VariableType::kEnum:
      // front() on an empty vector is undefined, so an enum without values gets a bracketed name
      // instead.
      if (!schema.enum_values.empty()) return schema.enum_values.front();
      return "[" + schema.name + "]";
    case VariableType::kList:
      return nlohmann::ordered_json::array();
    case VariableType::kObject:
      return nlohmann::ordered_json::object();
  }
  // Reached only when type holds none of the listed enumerators.
  return nullptr;
}

}  // namespace

PromptTemplateEngine::PromptTemplateEngine(bool use_jinja2, TemplateLimits limits)
    : use_jinja2_(use_jinja2), limits_(limits), cache_(std::make_unique<TemplateCache>()) {}

// Defined here because unique_ptr needs the complete TemplateCache to delete it, and the header
// only forward-declares that class.
PromptTemplateEngine::~PromptTemplateEngine() = default;

// Appends to missing and rendered instead of replacing them, so both templates can share the same
// vectors. When the text goes to render_fallback, neither vector is touched and no names are
// reported for it.
std::string PromptTemplateEngine::render_one(std::string_view text,
                                             const nlohmann::ordered_json& variables,
                                             std::vector<std::string>& missing,
                                             std::vector<std::string>& rendered) const {
  if (text.empty()) return {};
  if (!use_jinja2_) return render_fallback(text, variables, limits_.max_output_bytes);

  const auto prepared = cache_->get(text, [this](std::string_view stored) {
    PreparedTemplate entry;
    // Names are collected from the text as written and before the try block, so they are present
    // even when compiling fails.
    entry.names = prompts::extract_variables(stored);
    try {
      entry.compiled =
          CompiledTemplate::compile(prepare_template(stored, limits_.max_output_bytes), limits_);
    } catch (const std::exception& error) {
      // The message is kept in the entry, not thrown, so each render that receives this entry can
      // raise it again and take the fallback.
      entry.compile_error = error.what();
    }
    return entry;
  });

  std::string output;
  try {
    // Throwing here sends a stored compile error to the same handler as a render error, so both
    // are logged and both fall back.
    if (!prepared->compiled) throw TemplateError(prepared->compile_error);
    output = prepared->compiled->render(variables, limits_);
  } catch (const std::exception& error) {
    VLOG_ERROR(prompt_template_engine_log(), "模板渲染失败，改用简单替换渲染：{}", error.what());
    return render_fallback(text, variables, limits_.max_output_bytes);
  }

  // One pass over the output collects every placeholder left in it, so the
  // check below costs the same for one name or thousands.
  const std::unordered_set<std::string_view> placeholders = placeholders_in(output);
  const bool is_mapping = variables.is_object();
  for (const auto& name : prepared->names) {
    // A name with a non-null value counts as rendered whatever the output holds, so placeholder
    // text that came in with some value does not mark it missing.
    if (is_mapping) {
      auto entry = variables.find(name);
      if (entry != variables.end() && !entry->is_null()) {
        rendered.push_back(name);
        continue;
      }
    }
    // Without a value, a name is missing only if its placeholder is still in the output. One in a
    // branch that was not taken therefore lands in rendered.
    if (placeholders.count(name) != 0) {
      missing.push_back(name);
    } else {
      rendered.push_back(name);
    }
  }
  return output;
}

RenderResult PromptTemplateEngine::render(std::string_view system_template,
                                          std::string_view user_template,
                                          const nlohmann::ordered_json& variables,
                                          const SchemaMap& schemas) const {
  RenderResult result;
  if (!schemas.empty()) {
    ValidationResult validation = validate(variables, schemas);
    if (!validation.is_valid) {
      append_all(result.errors, validation.errors);
      result.success = false;
    }
    append_all(result.warnings, validation.warnings);
    append_all(result.missing_required, validation.missing_required);
  }

  // The system text goes first, so its names lead both lists; a name used in both texts is
  // appended twice, which remove_repeats then undoes.
  result.system =
      render_one(system_template, variables, result.missing_variables, result.rendered_variables);
  result.user =
      render_one(user_template, variables, result.missing_variables, result.rendered_variables);
  remove_repeats(result.missing_variables);
  remove_repeats(result.rendered_variables);

  // When validation has already reported errors this warning is left out, but the names remain in
  // missing_variables.
  if (!result.missing_variables.empty() && result.errors.empty()) {
    result.warnings.push_back(std::string(kMissingWarning) + join(result.missing_variables));
  }
  return result;
}

RenderResult PromptTemplateEngine::mock_render(std::string_view system_template,
                                               std::string_view user_template,
                                               const SchemaMap& schemas) const {
  nlohmann::ordered_json samples = nlohmann::ordered_json::object();
  for (const auto& [name, schema] : schemas) samples[name] = sample_value(schema);

  // Passing the schemas on validates the samples too, so a default that its own schema rejects
  // shows up as an error.
  RenderResult result = render(system_template, user_template, samples, schemas);

  // Without schemas every used name would count as unregistered, so the check is skipped.
  if (!schemas.empty()) {
    std::set<std::string> used = extract_variables(system_template);
    // merge moves over only names not yet in used, so a name found in both templates is listed
    // once.
    used.merge(extract_variables(user_template));
    std::vector<std::string> unregistered;
    for (const auto& name : used) {
      const bool registered = std::any_of(schemas.begin(), schemas.end(),
                                          [&](const auto& entry) { return entry.first == name; });
      if (!registered) unregistered.push_back(name);
    }
    // `used` is a sorted set, so the names come out sorted.
    if (!unregistered.empty())
      result.warnings.push_back(std::string(kUnregisteredWarning) + join(unregistered));
  }
  return result;
}

ValidationResult PromptTemplateEngine::validate(const nlohmann::ordered_json& variables,
                                                const SchemaMap& schemas) const {
  ValidationResult result;
  // Stands in for an absent variable, so that validate_value receives null both for a missing key
  // and for an explicit null.
  static const nlohmann::ordered_json kNothing = nullptr;
  for (const auto& [name, schema] : schemas) {
    const nlohmann::ordered_json* value = &kNothing;
    if (variables.is_object()) {
      if (auto entry = variables.find(name); entry != variables.end()) value = &*entry;
    }
    // A view is checked by the structure it carries.
    if (tmpl::is_prompt_value_view(*value)) value = &tmpl::prompt_view_raw(*value);
    ValueCheck check = schema.validate_value(*value);
    if (check.valid) continue;
    result.is_valid = false;
    result.errors.push_back(check.message);
    // The message text decides the category: one containing this word, meaning "missing", records
    // the name, any other is stored as a type mismatch. Rewording the messages of validate_value
    // therefore changes how failures are sorted.
    if (check.message.find("缺失") != std::string::npos) {
      result.missing_required.push_back(name);
    } else {
      result.type_mismatches.push_back(check.message);
    }
  }
  return result;
}

std::set<std::string> PromptTemplateEngine::extract_variables(std::string_view text) const {
  // The qualifier is needed, since an unqualified call would find this member and recurse.
  return prompts::extract_variables(text);
}

PromptTemplateEngine& get_template_engine() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static PromptTemplateEngine engine(/*use_jinja2=*/true);
  return engine;
}

}  // namespace vellumor::infrastructure::prompts
