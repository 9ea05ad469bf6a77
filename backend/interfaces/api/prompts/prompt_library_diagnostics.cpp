// Render diagnostics of the prompt library: the variable list, debug render,
// call chain and sandbox check.

#include <chrono>
#include <set>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"
#include "infrastructure/prompts/variables/variable_registry.h"
#include "infrastructure/prompts/workflows/prompt_binding_store.h"
#include "interfaces/api/prompts/prompt_library_handlers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::prompt_library {

namespace prompts = infrastructure::prompts;

namespace {

// Applies to the system and user previews separately, so one sandbox answer can carry up to 4000
// characters of rendered text.
constexpr std::size_t kSandboxPreviewChars = 2000;

// The logger is looked up on the first call and kept; initialising a function-local static is
// thread-safe, so concurrent requests need no lock here.
std::shared_ptr<spdlog::logger> prompt_library_diagnostics_log() {
  static auto logger = logging::get_logger("api.prompt_library");
  return logger;
}

// Uses the steady clock so that a change of the system time cannot distort the figure. The cast
// truncates: 1.9 ms is reported as 1, and anything under a millisecond as 0.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Through the registry by key, else (after seeding) by id in the library.
prompts::NodeInfo find_for_diagnostics(const std::string& key) {
  // A hit in the registry skips seeding altogether; only a miss pays for it. The second lookup
  // takes the same text as an id, so diagnostic routes accept either form in their path.
  auto node = prompts::get_prompt_registry().get_node(key);
  if (!node) {
    prompts::get_prompt_manager().ensure_seeded();
    node = prompts::get_prompt_manager().get_node(key, /*by_key=*/false);
  }
  if (!node) throw domain::EntityNotFoundError("Prompt node", key);
  return *node;
}

OrderedJson string_list(const std::vector<std::string>& items) { return OrderedJson(items); }

// Names between single braces, word characters only: sees "{name}" and
// "{{name}}", not "{{ name }}".
std::set<std::string> brace_names(const std::string& text) {
  // Compiled once and shared by later calls. Group 1 leaves the braces out, and the set sorts and
  // removes repeats: "{tone} {{tone}} {act}" gives act, tone. A dotted name such as "{user.name}"
  // gives nothing, because the dot is not a word character.
  static const text::Regex kName(R"(\{(\w+)\})");
  std::set<std::string> names;
  for (const auto& match : kName.find_all(text)) names.insert(match.group(1));
  return names;
}

}  // namespace

// Answers from one of two sources in the same nine-field shape: the variables one node declares
// when `node_key` is given, otherwise the schemas of the whole variable registry.
http::Response list_variables(http::Request& request) {
  auto& registry = prompts::get_variable_registry();
  // Has to come before get_all_schemas below, which should list the built-in variables too.
  registry.seed_builtin_variables();
  OrderedJson list = OrderedJson::array();
  const std::string node_key = request.query_text("node_key").value_or("");
  if (!node_key.empty()) {
    auto node = prompts::get_prompt_registry().get_node(node_key);
    // An unknown node, or one whose variables are not an array, is answered with an empty list and
    // not an error. The lookup is by key alone, without the fallback to ids that
    // find_for_diagnostics has.
    if (!node || !node->variables.is_array()) return http::Response::json(list);
    for (const auto& entry : node->variables) {
      if (!entry.is_object()) continue;
      // A `display_name` that is present wins even when it is null, and null then becomes "". So
      // {"desc": "语气"} shows "语气" as both display name and description, while {"display_name":
      // null, "desc": "语气"} shows an empty display name.
      OrderedJson display = entry.contains("display_name")
                                ? entry["display_name"]
                                : json_fields::member_or(entry, "desc", "");
      if (display.is_null()) display = "";
      list.push_back(OrderedJson{
          {"name", json_fields::member_or(entry, "name", "")},
          {"display_name", display},
          {"type", json_fields::member_or(entry, "type", "string")},
          {"required", json_fields::member_or(entry, "required", false)},
          {"default", json_fields::member_or(entry, "default", nullptr)},
          {"description", json_fields::member_or(entry, "desc", "")},
          {"source", json_fields::member_or(entry, "source", "")},
          {"scope", json_fields::member_or(entry, "scope", "chapter")},
          {"enum_values", json_fields::member_or(entry, "enum_values", OrderedJson::array())}});
    }
    return http::Response::json(list);
  }
  // Type and scope are enumerations in the registry's schemas, so they are turned into text to
  // match the strings that node entries hold.
  for (const auto& [name, schema] : registry.get_all_schemas()) {
    list.push_back(OrderedJson{{"name", name},
                               {"display_name", schema.display_name},
                               {"type", prompts::to_text(schema.type)},
                               {"required", schema.required},
                               {"default", schema.default_},
                               {"description", schema.description},
                               {"source", schema.source},
                               {"scope", prompts::to_text(schema.scope)},
                               {"enum_values", schema.enum_values}});
  }
  return http::Response::json(list);
}

// Renders a stored node with the caller's variables and returns the text along with what the
// engine reported about them.
http::Response debug_render(http::Request& request) {
  const std::string key = request.path_text("node_key");
  auto& registry = prompts::get_prompt_registry();
  auto node = find_for_diagnostics(key);
  const auto& body = request.json();
  // Started after the node is found, so the time covers the key check and the render but not the
  // first lookup.
  const auto start = std::chrono::steady_clock::now();
  // The registry renders by key, but the path may hold an id. When the registry does not know the
  // path text as a key, the found node's own key is used; the answer's `node_key` still echoes
  // what the client sent.
  const std::string render_key = registry.get_node(key) ? key : node.node_key;
  auto result =
      registry.render(render_key, body["variables"], body["validate_schemas"].get<bool>());
  const long long elapsed = elapsed_ms(start);
  // No result at all differs from a render that failed with diagnostics: it gets a shorter body
  // with `error` and without the rendered texts, so clients must read `success` first.
  if (!result) {
    return http::Response::json(OrderedJson{{"success", false},
                                            {"error", "渲染失败：模板引擎返回 None"},
                                            {"node_key", key},
                                            {"elapsed_ms", elapsed}});
  }
  // Lists the names only; the values are not echoed back.
  OrderedJson provided = OrderedJson::array();
  for (const auto& [name, value] : body["variables"].items()) provided.push_back(name);
  return http::Response::json(
      OrderedJson{{"success", result->success},
                  {"system", result->system},
                  {"user", result->user},
                  {"diagnostics",
                   {{"errors", string_list(result->errors)},
                    {"warnings", string_list(result->warnings)},
                    {"missing_variables", string_list(result->missing_variables)},
                    {"rendered_variables", string_list(result->rendered_variables)},
                    {"missing_required", string_list(result->missing_required)}}},
                  {"node_key", key},
                  {"node_name", node.name},
                  {"variables_provided", provided},
                  {"elapsed_ms", elapsed}});
}

// Shows where a node is used and what it takes in: the workflow slots bound to it and the
// variables it declares.
http::Response call_chain(http::Request& request) {
  auto node = find_for_diagnostics(request.path_text("node_key"));
  OrderedJson bindings = OrderedJson::array();
  OrderedJson reverse = OrderedJson::array();
  // The bindings are an extra. If the store fails, the error is logged at debug level, rows
  // gathered up to then are kept, and the node's own data is still returned.
  try {
    for (const auto& workflow : prompts::get_binding_store().list_workflows()) {
      for (const auto& binding : workflow.bindings) {
        // Compared with the node's key and not the path text, so a request made by id finds its
        // bindings too.
        if (binding.node_key != node.node_key) continue;
        bindings.push_back(OrderedJson{{"workflow_id", workflow.id},
                                       {"workflow_name", workflow.name},
                                       {"slot", binding.slot},
                                       {"priority", binding.priority},
                                       {"enabled", binding.enabled}});
        // Grows in step with `bindings`, one row for each match, but without priority and enabled
        // state. A disabled binding therefore still counts as a dependency here.
        reverse.push_back(OrderedJson{{"workflow_id", workflow.id},
                                      {"workflow_name", workflow.name},
                                      {"slot", binding.slot}});
      }
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(prompt_library_diagnostics_log(), "绑定查询失败: {}",
               vellumor::text::error_text(error));
  }
  // An entry without a source is shown as "seed" here, whereas list_variables shows it as an empty
  // string.
  OrderedJson variables = OrderedJson::array();
  if (node.variables.is_array()) {
    for (const auto& entry : node.variables) {
      variables.push_back(
          OrderedJson{{"name", json_fields::member_or(entry, "name", "")},
                      {"type", json_fields::member_or(entry, "type", "string")},
                      {"source", json_fields::member_or(entry, "source", "seed")},
                      {"required", json_fields::member_or(entry, "required", false)},
                      {"default", json_fields::member_or(entry, "default", nullptr)}});
    }
  }
  return http::Response::json(OrderedJson{{"node_key", node.node_key},
                                          {"node_name", node.name},
                                          {"category", node.category},
                                          {"source", node.source},
                                          {"bindings", bindings},
                                          {"reverse_dependencies", reverse},
                                          {"variables", variables},
                                          {"version_count", node.version_count}});
}

// Tries out template text taken from the request itself; no node is looked up and nothing is
// saved.
http::Response sandbox(http::Request& request) {
  const auto& body = request.json();
  const std::string system = body["system"].get<std::string>();
  const std::string user = body["user_template"].get<std::string>();
  const auto start = std::chrono::steady_clock::now();
  prompts::RenderResult result;
  try {
    // Evaluation only: the engine has no loader, so an author's template can
    // reach no file and include nothing.
    result = prompts::get_template_engine().render(system, user, body["variables"]);
  } catch (const std::exception& error) {
    // A template that throws ends here with a smaller body: a single `error` text in place of the
    // `errors` list, and no variable lists. Clients must check `valid` before reading the rest.
    return http::Response::json(
        OrderedJson{{"valid", false},
                    {"error", std::string("模板语法错误: ") + vellumor::text::error_text(error)},
                    {"system_preview", ""},
                    {"user_preview", ""}});
  }
  // Taken before the name scan, so it measures the render alone.
  const long long elapsed = elapsed_ms(start);
  // The scan reads the raw templates, since rendering replaces the placeholders it looks for.
  const auto system_names = brace_names(system);
  const auto user_names = brace_names(user);
  std::set<std::string> all_names = system_names;
  all_names.insert(user_names.begin(), user_names.end());
  OrderedJson missing = OrderedJson::array();
  // This list comes from the brace scan, independently of the engine's `missing_required`. With
  // system "{a} {b}", user "{b} {c}" and variables {"b": 1}, the union is a, b, c and the missing
  // names are a and c. A variable that is present but null counts as provided.
  for (const auto& name : all_names) {
    if (!body["variables"].contains(name)) missing.push_back(name);
  }
  OrderedJson provided = OrderedJson::array();
  for (const auto& [name, value] : body["variables"].items()) provided.push_back(name);
  // `valid` needs both the success flag and an empty error list from the engine. Names found
  // missing by the scan above do not enter into it, so a template can be valid and still list
  // some.
  return http::Response::json(OrderedJson{
      {"valid", result.success && result.errors.empty()},
      {"errors", string_list(result.errors)},
      {"warnings", string_list(result.warnings)},
      {"missing_variables", missing},
      {"missing_required", string_list(result.missing_required)},
      {"system_preview", text::head(result.system, kSandboxPreviewChars)},
      {"user_preview", text::head(result.user, kSandboxPreviewChars)},
      {"template_variables",
       {{"system", OrderedJson(std::vector<std::string>(system_names.begin(), system_names.end()))},
        {"user", OrderedJson(std::vector<std::string>(user_names.begin(), user_names.end()))},
        {"all", OrderedJson(std::vector<std::string>(all_names.begin(), all_names.end()))}}},
      {"provided_variables", provided},
      {"elapsed_ms", elapsed}});
}

}  // namespace vellumor::interfaces::prompt_library
