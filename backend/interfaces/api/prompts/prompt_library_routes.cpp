/*
 * Binds the prompt library's HTTP routes to their handlers and to the schemas their bodies must
 * meet. A handler finds its node, template or version through the shared prompt manager, turns
 * what is missing into a not-found or client error, and answers with JSON. Handlers here that
 * change the library clear the plaza cache once the store call has returned, so later reads see
 * the change. The one piece of mutable state kept here is the linkage provider, installed from
 * outside under a mutex and used by the node detail to show where the workflow graph refers to a
 * prompt.
 */
#include "interfaces/api/prompts/prompt_library_routes.h"

#include <mutex>

#include "common/ids/ids.h"
#include "common/schema/schema.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "interfaces/api/prompts/prompt_library_handlers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace prompts = infrastructure::prompts;
using prompt_library::OrderedJson;

namespace {

// Shares the "api.prompt_library" logger name with the diagnostics handlers, so both write under
// one name.
std::shared_ptr<spdlog::logger> prompt_library_routes_log() {
  static auto logger = logging::get_logger("api.prompt_library");
  return logger;
}

// Guards linkage_provider(). Being a function-local static, it is ready even for a caller that
// runs during static initialisation.
std::mutex& linkage_mu() {
  static std::mutex mu;
  return mu;
}

// Hands out the slot itself, not a copy, so callers must hold linkage_mu() while they touch it. It
// is empty until a provider is set.
std::function<OrderedJson()>& linkage_provider() {
  static std::function<OrderedJson()> provider;
  return provider;
}

prompts::PromptManager& library() { return prompts::get_prompt_manager(); }

// Keeps the order of the nodes it is given; an empty input gives [] and not null.
OrderedJson summaries(const std::vector<prompts::NodeInfo>& nodes) {
  OrderedJson list = OrderedJson::array();
  for (const auto& node : nodes) list.push_back(node.to_dict());
  return list;
}

// By key, else by id.
std::optional<prompts::NodeInfo> find_node(const std::string& key_or_id) {
  // The key is tried first, so if a text is one node's key and another's id, the node with that
  // key is returned.
  auto node = library().get_node(key_or_id);
  if (!node) node = library().get_node(key_or_id, /*by_key=*/false);
  return node;
}

// For handlers that cannot go on without the node. They then use its `id` for store calls, because
// the path may have held a key.
prompts::NodeInfo require_node(const std::string& key_or_id) {
  auto node = find_node(key_or_id);
  if (!node) throw domain::EntityNotFoundError("Prompt node", key_or_id);
  return *node;
}

// Treats an absent member and an explicit null alike, but keeps an empty string as a value:
// {"name": null} gives nullopt, {"name": ""} gives "".
std::optional<std::string> nullable_text(const OrderedJson& body, const char* member) {
  if (!body.contains(member) || body[member].is_null()) return std::nullopt;
  return body[member].get<std::string>();
}

// --------------------------------------------------------------- schemas

const schema::Schema& backfill_body() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The other body schemas below work the same way.
  static const schema::Schema kSchema =
      schema::object("VariableHubBackfillRequest", {{"novel_id", schema::string().optional()}});
  return kSchema;
}

const schema::Schema& create_template_body() {
  // The defaults let a client post an empty object; create_template then puts a placeholder in for
  // the empty name.
  static const schema::Schema kSchema = schema::object(
      "CreateTemplateRequest", {{"name", schema::string().default_value("")},
                                {"description", schema::string().default_value("")},
                                {"category", schema::string().default_value("user")}});
  return kSchema;
}

const schema::Schema& create_node_body() {
  // An empty `template_id` or `node_key` asks the server to choose: create_node takes the first
  // template and generates a key.
  static const schema::Schema kSchema = schema::object(
      "CreateNodeRequest", {{"template_id", schema::string().default_value("")},
                            {"node_key", schema::string().default_value("")},
                            {"name", schema::string().default_value("")},
                            {"description", schema::string().default_value("")},
                            {"category", schema::string().default_value("generation")},
                            {"system", schema::string().default_value("")},
                            {"user_template", schema::string().default_value("")}});
  return kSchema;
}

const schema::Schema& update_body() {
  // The optional members let an edit tell "not sent" from "sent empty", which a default of ""
  // would blur. `change_summary` has a default because the handler reads it as a string without
  // checking for null.
  static const schema::Schema kSchema = schema::object(
      "PromptUpdateRequest", {{"system", schema::string().optional()},
                              {"user_template", schema::string().optional()},
                              {"name", schema::string().optional()},
                              {"description", schema::string().optional()},
                              {"tags", schema::list(schema::string()).optional()},
                              {"change_summary", schema::string().default_value("")}});
  return kSchema;
}

const schema::Schema& render_body() {
  // An empty object as default means a request without variables still gives the renderer a
  // dictionary.
  static const schema::Schema kSchema = schema::object(
      "PromptRenderRequest", {{"variables", schema::dict().default_value(OrderedJson::object())}});
  return kSchema;
}

const schema::Schema& debug_body() {
  // Schema validation is on unless the request turns it off, and debug_render reads the flag as a
  // plain boolean.
  static const schema::Schema kSchema = schema::object(
      "PromptDebugRequest", {{"variables", schema::dict().default_value(OrderedJson::object())},
                             {"validate_schemas", schema::boolean().default_value(true)}});
  return kSchema;
}

const schema::Schema& sandbox_body() {
  // With every member defaulted, either half of a prompt can be tried without the other.
  static const schema::Schema kSchema = schema::object(
      "PromptSandboxRequest", {{"system", schema::string().default_value("")},
                               {"user_template", schema::string().default_value("")},
                               {"variables", schema::dict().default_value(OrderedJson::object())}});
  return kSchema;
}

const schema::Schema& import_body() {
  // Only `prompts` has a default, an empty list. Its entries must be objects, but their members
  // are not checked at this level.
  static const schema::Schema kSchema = schema::object(
      "ImportPayload",
      {{"_meta", schema::dict().optional()},
       {"categories", schema::list(schema::dict()).optional()},
       {"prompts", schema::list(schema::dict()).default_value(OrderedJson::array())}});
  return kSchema;
}

// --------------------------------------------------------------- handlers

http::Response stats(http::Request&) {
  // Seeding goes before the read, so a library that has not been filled yet does not answer with
  // empty figures. The other handlers that call it first do so for the same reason.
  library().ensure_seeded();
  return http::Response::json(library().get_stats().to_dict());
}

http::Response categories_info(http::Request&) {
  library().ensure_seeded();
  return http::Response::json(library().get_categories_info());
}

http::Response list_templates(http::Request&) {
  library().ensure_seeded();
  OrderedJson list = OrderedJson::array();
  for (const auto& info : library().list_templates()) list.push_back(info.to_dict());
  return http::Response::json(list);
}

http::Response create_template(http::Request& request) {
  const auto& body = request.json();
  std::string name = body["name"].get<std::string>();
  // Only an empty name is replaced; a name made of spaces is passed on as it is.
  if (name.empty()) name = "未命名模板";
  auto created = library().create_template(name, body["description"].get<std::string>(),
                                           body["category"].get<std::string>());
  // Reached only if the creation did not throw, so a failed one leaves the caches in place.
  prompt_library::clear_plaza_cache();
  return http::Response::json(OrderedJson{{"status", "ok"}, {"template", created.to_dict()}});
}

http::Response list_prompts(http::Request& request) {
  library().ensure_seeded();
  const std::string search = request.query_text("search").value_or("");
  // A search that is not blank takes over: it is stripped (" 龙 " looks for "龙"), and `category`
  // and `template_id` are then ignored. A search made of spaces counts as none and falls through
  // to the filtered list.
  if (!text::is_blank(search))
    return http::Response::json(summaries(library().search_nodes(text::strip(search))));
  return http::Response::json(summaries(library().list_nodes(
      request.query_text("category").value_or(""), request.query_text("template_id").value_or(""),
      /*include_versions=*/true)));
}

http::Response by_category(http::Request&) {
  library().ensure_seeded();
  // The ordered JSON object keeps the categories in the order the library returns them.
  OrderedJson groups = OrderedJson::object();
  for (const auto& [category, nodes] : library().get_nodes_by_category())
    groups[category] = summaries(nodes);
  return http::Response::json(groups);
}

// Joins the node's stored detail with two lists drawn from the linkage bundle: the graph nodes
// that use this prompt, and the node types registered to it.
http::Response node_detail(http::Request& request) {
  library().ensure_seeded();
  const std::string key = request.path_text("node_key");
  auto node = find_node(key);
  if (!node) throw domain::EntityNotFoundError("Prompt node", key);
  OrderedJson detail = node->to_detail_dict();
  OrderedJson dag_bindings = OrderedJson::array();
  OrderedJson dag_registry_bindings = OrderedJson::array();
  // The linkage only adds to the detail, so whatever the provider throws must not cost the client
  // the node itself.
  try {
    const OrderedJson bundle = prompt_library::linkage_bundle();
    if (bundle.contains("nodes") && bundle["nodes"].is_array()) {
      for (const auto& row : bundle["nodes"]) {
        // The default is a JSON value and not a plain string, so a member of another type simply
        // compares unequal; asking for a string would throw and lose the whole lookup.
        if (row.is_object() && row.value("library_node_key", OrderedJson("")) == node->node_key) {
          dag_bindings.push_back(row);
        }
      }
    }
    if (bundle.contains("registry_library_by_type") &&
        bundle["registry_library_by_type"].is_object()) {
      for (const auto& [node_type, entry] : bundle["registry_library_by_type"].items()) {
        if (!entry.is_object() ||
            entry.value("library_node_key", OrderedJson("")) != node->node_key)
          continue;
        // The type is the key of the map, so it has to be copied into the row. An entry "draft":
        // {"library_node_key": "k1"} becomes {"node_type": "draft", "library_node_key": "k1"}. An
        // entry with a `node_type` field of its own overrides the map key.
        OrderedJson item = {{"node_type", node_type}};
        for (const auto& [field, value] : entry.items()) item[field] = value;
        dag_registry_bindings.push_back(std::move(item));
      }
    }
  } catch (const std::exception& error) {
    // Both lists are emptied, because the failure may have come halfway and a partial list would
    // look complete to the client.
    dag_bindings = OrderedJson::array();
    dag_registry_bindings = OrderedJson::array();
    VLOG_DEBUG(prompt_library_routes_log(), "DAG linkage lookup failed for prompt {}: {}", key,
               vellumor::text::error_text(error));
  }
  detail["dag_bindings"] = dag_bindings;
  detail["dag_registry_bindings"] = dag_registry_bindings;
  return http::Response::json(detail);
}

http::Response create_node(http::Request& request) {
  library().ensure_seeded();
  const auto& body = request.json();
  std::string template_id = body["template_id"].get<std::string>();
  // Without a template id the first one listed is used. If there is none, the request fails with
  // 400 before anything is written.
  if (template_id.empty()) {
    auto templates = library().list_templates();
    if (templates.empty())
      throw http::HttpError(400, "这个提示词节点还没有可用的模板，请先为它添加模板后再试");
    template_id = templates.front().id;
  } else if (!library().get_template(template_id)) {
    // A stale or mistyped id from the client; the store would only report
    // its foreign-key failure as a server error.
    throw domain::EntityNotFoundError("Prompt template", template_id);
  }
  std::string node_key = body["node_key"].get<std::string>();
  // Takes the first 8 hex digits of a fresh UUID, giving a 15-character key such as
  // "custom-3fa85f64".
  if (node_key.empty()) node_key = "custom-" + ids::uuid4_hex().substr(0, 8);
  std::string name = body["name"].get<std::string>();
  if (name.empty()) name = "未命名提示词";
  prompts::NewNodeFields fields;
  fields.description = body["description"].get<std::string>();
  fields.category = body["category"].get<std::string>();
  // Only a key already in use is translated, to 409, since the client can cure it by choosing
  // another. Other errors pass through unchanged.
  try {
    auto node =
        library().create_node(template_id, node_key, name, body["system"].get<std::string>(),
                              body["user_template"].get<std::string>(), fields);
    prompt_library::clear_plaza_cache();
    return http::Response::json(OrderedJson{{"status", "ok"}, {"node", node.to_dict()}});
  } catch (const prompts::DuplicateNodeKeyError& error) {
    throw http::HttpError(409, vellumor::text::error_text(error));
  }
}

http::Response delete_node(http::Request& request) {
  library().ensure_seeded();
  const std::string node_id = request.path_text("node_id");
  // Looks up by id alone, to read the built-in flag before deleting. A node that is not found
  // passes this check and is reported further down, from the result of delete_node.
  auto node = library().get_node(node_id, /*by_key=*/false);
  if (node && node->is_builtin)
    throw http::HttpError(403, "内置提示词不能删除；如需调整，请编辑它，或复制一份后修改");
  const bool deleted = library().delete_node(node_id);
  // Cleared before the result is checked, so a client told that the node is gone and asked to
  // refresh does not get the old cached list again.
  prompt_library::clear_plaza_cache();
  if (!deleted)
    throw domain::EntityNotFoundError("Prompt node", node_id,
                                      "提示词节点不存在，可能已被删除，请刷新列表后重试");
  return http::Response::json(OrderedJson{{"status", "ok"}, {"node_id", node_id}});
}

http::Response node_versions(http::Request& request) {
  library().ensure_seeded();
  // Accepts a key or an id, then asks for the versions by the node's id.
  auto node = require_node(request.path_text("node_key"));
  OrderedJson list = OrderedJson::array();
  for (const auto& version : library().get_node_versions(node.id))
    list.push_back(version.to_dict());
  return http::Response::json(list);
}

http::Response version_detail(http::Request& request) {
  const std::string version_id = request.path_text("version_id");
  // A version id is enough by itself; the route does not name the node it belongs to.
  auto version = library().get_version(version_id);
  if (!version) throw domain::EntityNotFoundError("Prompt version", version_id);
  return http::Response::json(version->to_detail_dict());
}

http::Response update_node(http::Request& request) {
  library().ensure_seeded();
  auto node = require_node(request.path_text("node_key"));
  const auto& body = request.json();
  // Collects only what the request supplied: members that were absent or null stay unset in the
  // edit, while empty strings are carried over as values.
  prompts::NodeEdit edit;
  edit.system_prompt = nullable_text(body, "system");
  edit.user_template = nullable_text(body, "user_template");
  edit.change_summary = body["change_summary"].get<std::string>();
  edit.name = nullable_text(body, "name");
  edit.description = nullable_text(body, "description");
  // Null leaves the tags unset, whereas an empty list is passed on as a value.
  if (!body["tags"].is_null()) edit.tags = body["tags"];
  auto updated = library().update_node(node.id, edit);
  prompt_library::clear_plaza_cache();
  return http::Response::json(
      OrderedJson{{"status", "ok"},
                  {"node", updated ? updated->to_dict() : OrderedJson(nullptr)},
                  {"message", "已创建新版本"}});
}

http::Response rollback_node(http::Request& request) {
  library().ensure_seeded();
  auto node = require_node(request.path_text("node_key"));
  const std::string version_id = request.path_text("version_id");
  // No result means the version could not be restored. The request then ends with 400 ahead of the
  // cache clear, as there is no new state to show.
  auto rolled_back = library().rollback_node(node.id, version_id);
  if (!rolled_back)
    throw http::HttpError(400, "回滚失败：要回滚到的版本不存在，请刷新版本列表后重试");
  prompt_library::clear_plaza_cache();
  return http::Response::json(OrderedJson{{"status", "ok"},
                                          {"node", rolled_back->to_dict()},
                                          {"message", "已回滚到版本 " + version_id}});
}

http::Response compare_versions(http::Request& request) {
  try {
    return http::Response::json(
        library().compare_versions(request.path_text("v1_id"), request.path_text("v2_id")));
  } catch (const prompts::VersionNotFoundError& error) {
    // The error does not say here which of the two ids was missing, so both are given, joined as
    // "v1,v2", and the library's own message is passed along.
    throw domain::EntityNotFoundError("Prompt version",
                                      request.path_text("v1_id") + "," + request.path_text("v2_id"),
                                      vellumor::text::error_text(error));
  }
}

http::Response render_node(http::Request& request) {
  library().ensure_seeded();
  const std::string key = request.path_text("node_key");
  // Renders the stored prompt by the path text directly, with no separate node lookup; an empty
  // result is what signals an unknown node.
  auto rendered = library().render(key, request.json()["variables"]);
  if (!rendered) throw domain::EntityNotFoundError("Prompt node", key);
  return http::Response::json(*rendered);
}

}  // namespace

void set_prompt_linkage_bundle_provider(std::function<OrderedJson()> provider) {
  // Replaces any earlier provider. The lock keeps a request from copying the function while it is
  // being swapped.
  std::lock_guard lock(linkage_mu());
  linkage_provider() = std::move(provider);
}

OrderedJson prompt_library::linkage_bundle() {
  std::function<OrderedJson()> provider;
  {
    std::lock_guard lock(linkage_mu());
    // Copied under the lock and called after it is released, so a slow provider does not hold up
    // other requests, and one that sets a new provider does not deadlock. A call already under way
    // finishes with the old one.
    provider = linkage_provider();
  }
  return provider ? provider() : OrderedJson::object();
}

// Ties each path to its handler and, for requests with a body, to the schema whose defaults that
// handler counts on. A new handler that indexes body members directly needs its schema attached
// here.
void add_prompt_library_routes(http::RouteGroup& group) {
  group.get("/prompts/plaza-init", prompt_library::plaza_init);
  group.get("/prompts/stats", stats);
  group.get("/prompts/categories-info", categories_info);
  group.get("/prompts/templates", list_templates);
  group.post("/prompts/templates", create_template).body(create_template_body());
  group.get("/prompts", list_prompts)
      .query("category", schema::string().optional())
      .query("template_id", schema::string().optional())
      .query("search", schema::string().optional());
  group.get("/prompts/by-category", by_category);
  group.get("/prompts/export", prompt_library::export_prompts);
  group.post("/prompts/import", prompt_library::import_prompts).body(import_body());
  group.get("/prompts/variables", prompt_library::list_variables)
      .query("node_key", schema::string().optional());
  group.post("/prompts/variables/backfill", prompt_library::backfill_variable_hub)
      .body(backfill_body());
  // Fixed paths such as "/prompts/stats" have the same shape as this pattern and are registered
  // ahead of it. A node whose key equals one of those words shares its address with the fixed
  // route.
  group.get("/prompts/{node_key}", node_detail);
  group.post("/prompts/nodes", create_node).body(create_node_body());
  // The parameter is `node_id` because delete_node does not accept a key, unlike the routes that
  // take `node_key`.
  group.delete_("/prompts/nodes/{node_id}", delete_node);
  group.get("/prompts/{node_key}/versions", node_versions);
  group.get("/prompts/versions/{version_id}", version_detail);
  group.get("/prompts/{node_key}/bindings", prompt_library::get_node_bindings);
  group.put("/prompts/{node_key}", update_node).body(update_body());
  group.post("/prompts/{node_key}/rollback/{version_id}", rollback_node);
  group.get("/prompts/compare/{v1_id}/{v2_id}", compare_versions);
  group.post("/prompts/{node_key}/render", render_node).body(render_body());
  group.post("/prompts/{node_key}/debug", prompt_library::debug_render).body(debug_body());
  group.get("/prompts/{node_key}/chain", prompt_library::call_chain);
  // The handler does not read `node_key`: the text to try comes entirely from the body, so the
  // path need not name a stored node.
  group.post("/prompts/{node_key}/sandbox", prompt_library::sandbox).body(sandbox_body());
}

}  // namespace vellumor::interfaces
