/*
 * Settles which prompt text a node uses, fills in its variables, and gives nodes their run state
 * through a thread-local pointer. effective() picks one source, and resolve_prompt and
 * build_prompt both start from it. The source label then decides the filling: "library" text goes
 * through the template engine, other text through plain placeholder replacement. Only
 * resolve_prompt pulls in fragments, and fragment_cache_ is the one member that changes after
 * construction, without a lock.
 */
#include "application/chapter_craft/dag/base_node.h"

#include "common/text/plain_placeholders.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// Borrowed, not owned: null unless a SharedStateLoan is alive on this very thread. Work passed to
// another thread doesn't see the loan.
thread_local const WorkflowJson* lent_state = nullptr;

const auto& base_node_log() {
  static const auto log = logging::get_logger("application.engine.dag.base_node");
  return log;
}

// Names the library texts use that the variables lack take the declared
// default, else the empty text: a placeholder left as written would reach
// the model as markup.
WorkflowJson with_library_defaults(const std::string& system, const std::string& user,
                                   WorkflowJson variables, const WorkflowJson& defaults) {
  const auto& engine = infrastructure::prompts::get_template_engine();
  for (const std::string* text : {&system, &user}) {
    if (text->empty()) continue;
    for (const auto& name : engine.extract_variables(*text)) {
      // Only absent names are filled, so a null or empty value stays. With variables {"a": null},
      // a text using a and b, and defaults {"b": "x"}, a stays null and b becomes "x".
      if (variables.contains(name)) continue;
      const auto found = defaults.find(name);
      variables[name] = found != defaults.end() ? *found : WorkflowJson("");
    }
  }
  return variables;
}

std::map<std::string, std::string> plain_values(const WorkflowJson& variables) {
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : variables.items()) values[name] = prompt_value_text(value);
  return values;
}

}  // namespace

// A "shared_state" in the context wins over a loan, whatever its type. The reference points into
// the context or the lent state, so it must not outlive either.
const WorkflowJson& shared_state_of(const WorkflowJson& context) {
  if (context.is_object()) {
    if (const auto given = context.find("shared_state"); given != context.end()) return *given;
  }
  if (lent_state != nullptr) return *lent_state;
  static const WorkflowJson kEmpty = WorkflowJson::object();
  return kEmpty;
}

// Keeps only the address, so the state must outlive the loan. Loans nest: with A then B alive,
// ending B brings A back and ending A restores what stood before. They must therefore end in
// reverse order, on the thread that made them.
SharedStateLoan::SharedStateLoan(const WorkflowJson& state) : previous_(lent_state) {
  lent_state = &state;
}

SharedStateLoan::~SharedStateLoan() { lent_state = previous_; }

std::string prompt_value_text(const WorkflowJson& value) {
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

BaseNode::BaseNode(std::shared_ptr<const domain::NodeMeta> meta,
                   std::optional<domain::NodeConfig> config,
                   std::shared_ptr<NodePromptLibrary> library)
    : meta_(std::move(meta)),
      config_(config ? std::move(*config) : domain::NodeConfig{}),
      library_(library ? std::move(library) : registry_prompt_library()) {}

// Tries library, configured template, then the type's own, and asks the library anew on each call.
// Without metadata the key is empty, so only the configured template can supply text.
BaseNode::Effective BaseNode::effective() {
  const auto mode = meta_ ? meta_->prompt_mode : domain::PromptMode::kLibraryFirst;
  const std::string key = meta_ ? meta_->library_node_key : std::string();
  if (mode != domain::PromptMode::kTemplateOnly && !key.empty()) {
    try {
      LibraryPrompt found = library_->fetch(key);
      // One text is enough to choose the library, so system may be empty while user_template is
      // not.
      if (!found.system.empty() || !found.user_template.empty()) {
        return {{std::move(found.system), std::move(found.user_template), "library"},
                std::move(found.variable_defaults)};
      }
    } catch (const std::exception& failure) {
      // In this mode a failed fetch ends the search here; in the others it falls through to the
      // templates below.
      if (mode == domain::PromptMode::kLibraryOnly) {
        VLOG_WARN(base_node_log(), "LIBRARY_ONLY 模式但注册表不可用: {}", key);
        return {{"", "", "none"}};
      }
      VLOG_DEBUG(base_node_log(), "节点提示词库读取失败 {}: {}", key, text::error_text(failure));
    }
  }
  if (config_.prompt_template && !config_.prompt_template->empty())
    return {{*config_.prompt_template, "", "config"}};
  if (meta_ && !meta_->prompt_template.empty()) return {{meta_->prompt_template, "", "meta"}};
  return {{"", "", "none"}};
}

EffectivePrompt BaseNode::get_effective_prompt() { return effective().prompt; }

std::string BaseNode::fetch_fragment(const std::string& key) {
  if (const auto cached = fragment_cache_.find(key); cached != fragment_cache_.end())
    return cached->second;
  try {
    LibraryPrompt found = library_->fetch(key);
    std::string fragment =
        !found.system.empty() ? std::move(found.system) : std::move(found.user_template);
    // Cached before rendering, because the values put into a fragment can differ from call to
    // call.
    fragment_cache_[key] = fragment;
    return fragment;
  } catch (const std::exception&) {
    VLOG_DEBUG(base_node_log(), "Vellumor 子注入拉取失败: {}", key);
    return "";
  }
}

ResolvedPrompt BaseNode::resolve_prompt(const WorkflowJson& variables) {
  const Effective found = effective();
  WorkflowJson values = variables.is_object() ? variables : WorkflowJson::object();
  if (meta_) {
    const auto& engine = infrastructure::prompts::get_template_engine();
    // Fragments must be in place before the main text is filled, as they are variables of it. Each
    // one also joins values, so a later fragment can use an earlier one and the list order
    // matters.
    for (const auto& point : meta_->library_sub_keys) {
      const auto given = values.find(point.target_variable);
      // A caller's value replaces the fragment unless it is null or an empty string; 0, false and
      // an empty list count as given.
      if (given != values.end() && !given->is_null() &&
          !(given->is_string() && given->get<std::string>().empty())) {
        continue;
      }
      const std::string fragment = fetch_fragment(point.library_node_key);
      if (fragment.empty()) continue;
      // A fragment is library text too: its markup is rendered, never sent.
      const auto filled = with_library_defaults(fragment, "", values, WorkflowJson::object());
      values[point.target_variable] = engine.render(fragment, "", filled).system;
    }
  }
  ResolvedPrompt resolved{found.prompt.system, found.prompt.user_template, found.prompt.source};
  if (found.prompt.source == "library") {
    const auto filled =
        with_library_defaults(resolved.system, resolved.user, values, found.variable_defaults);
    const auto rendered = infrastructure::prompts::get_template_engine().render(
        resolved.system, resolved.user, filled);
    if (!resolved.system.empty()) resolved.system = rendered.system;
    if (!resolved.user.empty()) resolved.user = rendered.user;
  } else if (!values.empty()) {
    // Reached only with at least one value; with none, a configured or built-in template comes
    // back with its placeholders as written.
    const auto plain = plain_values(values);
    if (!resolved.system.empty())
      resolved.system = text::fill_plain_placeholders(resolved.system, plain);
    if (!resolved.user.empty()) resolved.user = text::fill_plain_placeholders(resolved.user, plain);
  }
  return resolved;
}

// Fills the system text alone and fetches no fragments, so a fragment's target variable must come
// from the caller or the defaults. A library entry with only a user template gives "".
std::string BaseNode::build_prompt(const WorkflowJson& variables) {
  const Effective found = effective();
  if (found.prompt.system.empty()) return "";
  if (found.prompt.source == "library") {
    const WorkflowJson values = variables.is_object() ? variables : WorkflowJson::object();
    const auto filled =
        with_library_defaults(found.prompt.system, "", values, found.variable_defaults);
    return infrastructure::prompts::get_template_engine()
        .render(found.prompt.system, "", filled)
        .system;
  }
  return text::fill_plain_placeholders(
      found.prompt.system,
      plain_values(variables.is_object() ? variables : WorkflowJson::object()));
}

}  // namespace vellumor::application::chapter_craft::dag
