/*
 * Gives callers two ways to fetch prompt text through the registry, which differ in how they treat
 * failure. The required functions turn a registry error or a blank result into
 * PromptTemplateUnavailable, yet let storage failures through unchanged. The optional ones turn a
 * caught failure into an empty string and a debug log entry. A null registry pointer selects the
 * process-wide instance.
 */
#include "infrastructure/prompts/registry/prompt_utils.h"

#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::infrastructure::prompts {

namespace {

std::shared_ptr<spdlog::logger> prompt_utils_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.utils");
  return logger;
}

PromptRegistry& registry_or_default(PromptRegistry* registry) {
  return registry != nullptr ? *registry : get_prompt_registry();
}

}  // namespace

PromptTemplateUnavailable::PromptTemplateUnavailable(const std::string& message, std::string cause)
    : std::runtime_error(message), cause_(std::move(cause)) {}

std::string get_required_prompt_system(const std::string& node_key, PromptRegistry* registry) {
  std::string system;
  try {
    // An absent node comes back as "" rather than as an exception, so the blank check below has to
    // catch it.
    system = registry_or_default(registry).get_system(node_key);
  } catch (const std::exception& error) {
    // A full or damaged disk (the registry stores its built-in nodes on first
    // use) is the storage's failure: passed on as it is, it says what to do.
    if (persistence::is_storage_failure(error)) throw;
    throw PromptTemplateUnavailable("Vellumor PromptRegistry 不可用，已阻塞提示词读取: " + node_key,
                                    error.what());
  }
  // Checked outside the try block, so this exception is not caught and wrapped a second time; its
  // cause stays empty.
  if (text::is_blank(system)) {
    throw PromptTemplateUnavailable("Vellumor prompt node system unavailable or empty: " +
                                    node_key);
  }
  return text::strip(system);
}

domain::Prompt render_required_prompt(const std::string& node_key,
                                      const nlohmann::ordered_json& variables,
                                      PromptRegistry* registry) {
  std::optional<domain::Prompt> prompt;
  try {
    // Null variables become an empty object. A blank system text makes the registry throw
    // std::invalid_argument, whose message ends up as the cause.
    prompt = registry_or_default(registry).render_to_prompt(
        node_key, variables.is_null() ? nlohmann::ordered_json::object() : variables);
  } catch (const std::exception& error) {
    // A full or damaged disk (the registry stores its built-in nodes on first
    // use) is the storage's failure: passed on as it is, it says what to do.
    if (persistence::is_storage_failure(error)) throw;
    throw PromptTemplateUnavailable("Vellumor PromptRegistry 不可用，已阻塞提示词渲染: " + node_key,
                                    error.what());
  }
  // The optional is tested first, because the two text checks dereference it.
  if (!prompt || text::is_blank(prompt->system()) || text::is_blank(prompt->user())) {
    throw PromptTemplateUnavailable("Vellumor prompt node unavailable or incomplete: " + node_key);
  }
  return *prompt;
}

std::string get_optional_prompt_system(const std::string& node_key, PromptRegistry* registry) {
  try {
    // Returned untrimmed, unlike the required variant. Storage failures are swallowed here too, so
    // a caller cannot tell one from an absent node.
    return registry_or_default(registry).get_system(node_key);
  } catch (const std::exception& error) {
    VLOG_DEBUG(prompt_utils_log(), "optional prompt system unavailable {}: {}", node_key,
               error.what());
    return "";
  }
}

std::string get_optional_prompt_user_template(const std::string& node_key,
                                              PromptRegistry* registry) {
  try {
    return registry_or_default(registry).get_user_template(node_key);
  } catch (const std::exception& error) {
    VLOG_DEBUG(prompt_utils_log(), "optional prompt user template unavailable {}: {}", node_key,
               error.what());
    return "";
  }
}

}  // namespace vellumor::infrastructure::prompts
