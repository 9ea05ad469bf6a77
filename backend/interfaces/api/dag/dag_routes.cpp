/*
 * Serves the node graph of a novel: its definition, node settings, prompts, projected status and
 * event stream, along with the registry of node types behind it. Reads work on a snapshot from the
 * graph store, and changes run as a callback inside the store's edit. The node type registry
 * supplies what the graph does not hold, such as whether a type may be disabled and which library
 * prompt it uses. Errors raised by a record's own validation are turned into request validation
 * errors by a shared wrapper.
 */
#include "interfaces/api/dag/dag_routes.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/novel_graph_store.h"
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"
#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "application/chapter_craft/narrative_projection/prompt_linkage.h"
#include "common/schema/validation.h"
#include "common/text/plain_placeholders.h"
#include "domain/shared/errors.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "interfaces/api/dag/dag_event_stream.h"
#include "interfaces/api/prompts/prompt_library_routes.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/container/providers/dag_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {
namespace {

using Json = nlohmann::ordered_json;
namespace dag = application::chapter_craft::dag;
namespace projection = application::chapter_craft::projection;

const schema::Schema& update_node_config_request() {
  // The fields are optional, so a request can change a single setting. The bounds are inclusive: 5
  // retries are accepted, 6 are refused, and a timeout must lie between 10 and 600 seconds.
  static const schema::Schema kSchema = schema::object(
      "UpdateNodeConfigRequest", {{"prompt_template", schema::string().optional()},
                                  {"prompt_variables", schema::dict(schema::string()).optional()},
                                  {"thresholds", schema::dict(schema::number()).optional()},
                                  {"model_override", schema::string().optional()},
                                  {"max_retries", schema::integer().ge(0).le(5).optional()},
                                  {"timeout_seconds", schema::integer().ge(10).le(600).optional()},
                                  {"temperature", schema::number().ge(0.0).le(2.0).optional()},
                                  {"max_tokens", schema::integer().ge(100).le(16000).optional()}});
  return kSchema;
}

domain::EntityNotFoundError node_missing(const std::string& node_id) {
  return domain::EntityNotFoundError("DAGNode", node_id, "节点 '" + node_id + "' 不存在");
}

// Runs a graph read or edit; a record that fails its own rules answers 422
// in the validation envelope.
template <class Body>
http::Response answered(Body&& body) {
  try {
    return body();
  } catch (const schema::ValidationError& invalid) {
    throw http::RequestValidationError(invalid.issues());
  }
}

// Returns a copy on purpose. Callers pass a temporary snapshot, which is gone at the end of their
// statement, so a pointer or reference into it would dangle.
domain::NodeDefinition node_of(const domain::DAGDefinition& graph, const std::string& node_id) {
  const auto* node = graph.get_node(node_id);
  if (node == nullptr) throw node_missing(node_id);
  return *node;
}

Json health() {
  // The built-in node types are loaded before the registry is read, so the count does not depend
  // on which route was called first.
  dag::ensure_builtins_loaded();
  auto types = dag::node_registry().all_types();
  // Sorted so that the answer does not depend on the order in which the registry hands out its
  // types.
  std::sort(types.begin(), types.end());
  const auto hub = providers::get_dag_event_hub();
  Json checks = {
      {"node_registry", {{"registered_types", types.size()}, {"types", types}}},
      {"sse",
       {{"active_novels", hub->active_novels()}, {"total_subscribers", hub->total_subscribers()}}}};
  bool degraded = false;
  for (const auto& [name, check] : checks.items()) {
    if (check.value("status", std::string()) == "error") degraded = true;
  }
  return Json{{"status", degraded ? "degraded" : "ok"}, {"checks", std::move(checks)}};
}

Json registry_types() {
  dag::ensure_builtins_loaded();
  Json types = Json::object();
  for (const auto& [type, meta] : dag::node_registry().all_meta()) types[type] = meta->to_json();
  return Json{{"types", std::move(types)}};
}

// Writes the given fields into `config` in place. It does not validate the result; the caller
// works on a copy and does that afterwards.
void apply_config_change(domain::NodeConfig& config, const Json& body) {
  // Returns null for a field that is absent or null, so both leave the setting alone and null
  // cannot be used to clear an override. The pointer refers into `body` and is valid as long as
  // that is.
  auto given = [&](const char* field) -> const Json* {
    const auto found = body.find(field);
    return found != body.end() && !found->is_null() ? &*found : nullptr;
  };
  if (const auto* value = given("prompt_template"))
    config.prompt_template = value->get<std::string>();
  // The variables are replaced as a whole: a name missing from the request is gone afterwards.
  if (const auto* value = given("prompt_variables")) config.prompt_variables = *value;
  if (const auto* value = given("thresholds")) {
    // Thresholds are merged by name, unlike the variables above. Stored {a: 1, b: 2} with a
    // request of {b: 3} becomes {a: 1, b: 3}, so a threshold cannot be removed this way.
    for (const auto& [name, limit] : value->items()) config.thresholds[name] = limit.get<double>();
  }
  if (const auto* value = given("model_override"))
    config.model_override = value->get<std::string>();
  if (const auto* value = given("max_retries")) config.max_retries = value->get<int>();
  if (const auto* value = given("timeout_seconds")) config.timeout_seconds = value->get<int>();
  if (const auto* value = given("temperature")) config.temperature = value->get<double>();
  if (const auto* value = given("max_tokens")) config.max_tokens = value->get<int>();
}

// Shows the prompt the node would work with. It builds an instance from the node's type and its
// own config and asks that for the effective prompt, where prompt_preview only fills in the
// template stored on the node.
Json live_prompt(const std::string& novel_id, const std::string& node_id) {
  const auto graph = providers::get_dag_graph_store()->snapshot(novel_id);
  const auto* node = graph.get_node(node_id);
  if (node == nullptr)
    throw domain::EntityNotFoundError("DAGNode", node_id, "节点 " + node_id + " 不存在");
  // Looked up before the instance is created, so a graph that names an unregistered type gets a
  // clear not-found error. The library keys below come from the same record.
  const auto meta = dag::node_registry().find_meta(node->type);
  if (!meta)
    throw domain::EntityNotFoundError("NodeType", node->type, "节点类型 " + node->type + " 未注册");
  auto instance = dag::node_registry().create_instance(node->type, node->config);
  const auto prompt = instance->get_effective_prompt();
  Json sub_keys = Json::array();
  for (const auto& point : meta->library_sub_keys) sub_keys.push_back(point.to_json());
  return Json{{"node_id", node_id},
              {"system", prompt.system},
              {"user_template", prompt.user_template},
              {"source", prompt.source},
              {"library_node_key", meta->library_node_key},
              {"library_sub_keys", std::move(sub_keys)},
              {"prompt_mode", to_text(meta->prompt_mode)}};
}

Json prompt_preview(const std::string& novel_id, const std::string& node_id) {
  const auto node = node_of(providers::get_dag_graph_store()->snapshot(novel_id), node_id);
  // A node without its own template previews as empty text; the library prompt is not consulted
  // here.
  const std::string template_text = node.config.prompt_template.value_or("");
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : node.config.prompt_variables.items()) {
    // Strings are inserted as they are, because dump() would put quotes around them. Other values
    // use their JSON text, so the number 3 becomes 3 and a list keeps its brackets.
    values[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return Json{{"node_id", node_id},
              {"template", template_text},
              {"variables", node.config.prompt_variables},
              {"rendered", text::fill_plain_placeholders(template_text, values)}};
}

// Nodes and version are taken from one snapshot, so they belong to the same state of the graph.
// The autopilot record comes from dag_projection_record, which the event stream uses too, so both
// project from the same source.
Json status_of(const std::string& novel_id) {
  const auto store = providers::get_dag_graph_store();
  const auto graph = store->snapshot(novel_id);
  std::vector<projection::ProjectedNode> nodes;
  nodes.reserve(graph.nodes.size());
  // Disabled nodes are included with their flag; deciding how they are shown is left to the
  // projection.
  for (const auto& node : graph.nodes) nodes.push_back({node.id, node.type, node.enabled});
  const auto snapshot = projection::snapshot_from_shared(novel_id, dag_projection_record(novel_id));
  return Json{{"novel_id", novel_id},
              {"dag_enabled", true},
              {"current_version", graph.version},
              {"node_states",
               projection::projection_to_json(projection::project_node_states(nodes, snapshot))}};
}

}  // namespace

// Loads the built-in node types and returns their names in sorted order, so a caller can both
// prepare the registry and report what it holds.
std::vector<std::string> init_dag_node_registry() {
  dag::ensure_builtins_loaded();
  auto types = dag::node_registry().all_types();
  std::sort(types.begin(), types.end());
  return types;
}

void install_dag_prompt_linkage() {
  // Hands over the function itself, not a bundle computed now. The prompt library routes thereby
  // reach the linkage data through a provider set from here.
  set_prompt_linkage_bundle_provider(&projection::linkage_bundle);
}

http::RouteGroup build_dag_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/dag");

  group.get("/health/dag", [](http::Request&) { return http::Response::json(health()); });
  group.get("/registry/types",
            [](http::Request&) { return http::Response::json(registry_types()); });
  group.get("/registry/types/{node_type}", [](http::Request& request) {
    dag::ensure_builtins_loaded();
    const std::string type = request.path_text("node_type");
    const auto meta = dag::node_registry().find_meta(type);
    if (!meta)
      throw domain::EntityNotFoundError("NodeType", type, "节点类型 '" + type + "' 未注册");
    return http::Response::json(meta->to_json());
  });
  group.get("/registry/linkage",
            [](http::Request&) { return http::Response::json(projection::linkage_bundle()); });
  // This path has the same single-segment shape as "/{novel_id}" below and is registered ahead of
  // it. Keep that order unless the router is known to prefer fixed paths.
  group
      .get(
          "/events",
          [](http::Request& request) {
            // Dereferenced without a check because the route declares `novel_id` as a query
            // parameter below; the two must stay together.
            const std::string novel_id = *request.query_text("novel_id");
            auto graphs = providers::get_dag_graph_store();
            auto hub = providers::get_dag_event_hub();
            // The novel id and both handles are captured by value, so the stream does not rely on
            // the request or on this handler's locals.
            return streaming::long_event_stream([novel_id, graphs, hub](streaming::SseWriter& out) {
              run_dag_event_stream(out, novel_id, *graphs, *hub);
            });
          })
      .query("novel_id", schema::string());

  group.get("/{novel_id}", [](http::Request& request) {
    return answered([&] {
      return http::Response::json(
          providers::get_dag_graph_store()->snapshot(request.path_text("novel_id")).to_json());
    });
  });
  group.get("/{novel_id}/nodes/{node_id}", [](http::Request& request) {
    return answered([&] {
      const auto node =
          node_of(providers::get_dag_graph_store()->snapshot(request.path_text("novel_id")),
                  request.path_text("node_id"));
      Json answer = node.to_json();
      const auto meta = dag::node_registry().find_meta(node.type);
      // An unregistered type gives a null `meta` instead of an error, so the node itself can still
      // be read. The prompt-live route, which needs the type, refuses it.
      answer["meta"] = meta ? meta->to_json() : Json(nullptr);
      return http::Response::json(answer);
    });
  });
  group.post("/{novel_id}/nodes/{node_id}/toggle", [](http::Request& request) {
    return answered([&] {
      const std::string node_id = request.path_text("node_id");
      // The lookup and the checks run inside the edit callback, on the same graph that is changed,
      // so they cannot be based on an older snapshot.
      const auto graph = providers::get_dag_graph_store()->edit(
          request.path_text("novel_id"), [&](domain::DAGDefinition& dag) {
            auto* node = dag.get_node(node_id);
            if (node == nullptr) throw node_missing(node_id);
            const auto meta = dag::node_registry().find_meta(node->type);
            // The refusal covers switching off only. A node of such a type that is already
            // disabled can be switched on again, and a node whose type is not registered can be
            // toggled both ways.
            if (meta && !meta->can_disable && node->enabled) {
              throw http::HttpError(400, "节点 '" + node_id + "' 不允许禁用");
            }
            node->enabled = !node->enabled;
          });
      return http::Response::json(graph.to_json());
    });
  });
  group.get("/{novel_id}/status", [](http::Request& request) {
    return http::Response::json(status_of(request.path_text("novel_id")));
  });
  group.get("/{novel_id}/nodes/{node_id}/prompt-live", [](http::Request& request) {
    return answered([&] {
      return http::Response::json(
          live_prompt(request.path_text("novel_id"), request.path_text("node_id")));
    });
  });
  group.get("/{novel_id}/nodes/{node_id}/prompt", [](http::Request& request) {
    return answered([&] {
      return http::Response::json(
          prompt_preview(request.path_text("novel_id"), request.path_text("node_id")));
    });
  });
  group
      .put("/{novel_id}/nodes/{node_id}",
           [](http::Request& request) {
             return answered([&] {
               const std::string node_id = request.path_text("node_id");
               const Json& body = request.json();
               // The answer is the whole graph as returned by the edit, not just the changed node,
               // so the client can replace its copy.
               const auto graph = providers::get_dag_graph_store()->edit(
                   request.path_text("novel_id"), [&](domain::DAGDefinition& dag) {
                     auto* node = dag.get_node(node_id);
                     if (node == nullptr) throw node_missing(node_id);
                     // The change is made on a copy and kept whole, so a
                     // refused value leaves the node as it was.
                     domain::NodeConfig changed = node->config;
                     apply_config_change(changed, body);
                     // The trip through JSON makes from_json read the merged settings as it would
                     // a stored record. The node is assigned after that succeeds, and a validation
                     // error thrown on the way is converted by the surrounding `answered`.
                     node->config = domain::NodeConfig::from_json(changed.to_json());
                   });
               return http::Response::json(graph.to_json());
             });
           })
      .body(update_node_config_request());
  group.post("/{novel_id}/run", [](http::Request& request) {
    return http::Response::json(
        Json{{"status", "started"}, {"novel_id", request.path_text("novel_id")}});
  });
  group.post("/{novel_id}/stop", [](http::Request& request) {
    return http::Response::json(
        Json{{"status", "stopped"}, {"novel_id", request.path_text("novel_id")}});
  });
  return group;
}

}  // namespace vellumor::interfaces
