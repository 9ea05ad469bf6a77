/*
 * Binds the structure endpoints of a novel to the story structure service. A handler takes its
 * values from the path, the query or a body described by one of the schemas here, builds a
 * StructureScope for that one request, calls the service and wraps the result as JSON. Creating,
 * updating and planning a default structure run inside answer(), which turns the service's own
 * exceptions into HTTP statuses; the other handlers let exceptions pass as they are. Deletion also
 * waits for queued writes before it answers.
 */
#include "interfaces/api/structure/structure_routes.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/model_failure.h"
#include "application/novels/write_barrier.h"
#include "application/planning/macro_merge_engine.h"
#include "application/planning/story_structure_service.h"
#include "application/planning/structure_errors.h"
#include "common/text/whole_message.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/body_fields.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/api/structure/structure_scope.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// A precise grid key: the planning routes' bounds, so that a huge grid never
// reaches the skeleton builder.
Schema grid_key() { return integer().ge(1).le(10).default_value(3); }

// A whole number the service stores as int: beyond that range it would wrap.
Schema int_value() {
  // Both ends are inclusive, so 2147483647 is accepted and 2147483648 is refused before
  // optional_int() or get<int>() would narrow it.
  return integer().ge(std::numeric_limits<int>::min()).le(std::numeric_limits<int>::max());
}

// The schema is built at the first call and shared by reference afterwards. "node_type" and
// "title" have to stay required: the create handler reads them with operator[] on a const object,
// which must not be given a missing key.
const Schema& create_node_request() {
  static const Schema kSchema =
      object("CreateNodeRequest", {
                                      {"node_type", string()},
                                      {"number", int_value().optional()},
                                      {"title", string()},
                                      {"parent_id", string().optional()},
                                      {"description", string().optional()},
                                      {"order_index", int_value().optional()},
                                  });
  return kSchema;
}

// Every field may be left out, so an empty object is a valid body and reaches the service as three
// absent values.
const Schema& update_node_request() {
  static const Schema kSchema =
      object("UpdateNodeRequest", {
                                      {"title", string().optional()},
                                      {"description", string().optional()},
                                      {"number", int_value().optional()},
                                  });
  return kSchema;
}

const Schema& reorder_request() {
  // Only a list of strings is asked for here; which ids belong to the novel, and whether one is
  // repeated, is left to the service.
  static const Schema kSchema = object("ReorderRequest", {{"node_ids", list(string())}});
  return kSchema;
}

const Schema& create_default_request() {
  // With each key held to 1 to 10, the largest grid is 10 parts of 10 volumes of 10 acts, which is
  // 1000 acts; with the defaults it is 3 x 3 x 3 = 27.
  static const Schema kPreference =
      object("StructurePreference", {
                                        {"parts", grid_key()},
                                        {"volumes_per_part", grid_key()},
                                        {"acts_per_volume", grid_key()},
                                    });
  // The whole object has a default besides the one on "total_chapters", and both say 100: keep
  // them equal, or leaving out the body and leaving out the field would plan different books.
  static const Schema kSchema =
      object("CreateDefaultStructureRequest",
             {
                 {"total_chapters", int_value().default_value(100)},
                 {"structure_preference", kPreference.optional()},
             })
          .default_value(Json{{"total_chapters", 100}, {"structure_preference", nullptr}});
  return kSchema;
}

// A missing key and an explicit null both come back as nullopt, so the service can't tell them
// apart. get<int>() does not check the range; the int_value() bound in the schemas does that.
std::optional<int> optional_int(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<int>();
}

// Each refusal of the service is answered with its own status and text (a
// missing node is the envelope's 404); anything else stays a 500 with its text.
template <typename Work>
http::Response answer(Work work) {
  // The work runs inside the try, so building the scope and reading the body are covered as well
  // as the service call. An exception of a type not listed below leaves unchanged.
  try {
    return work();
  } catch (const application::InvalidNodeTypeError& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const application::PlanningUnavailableError& error) {
    throw http::HttpError(503, vellumor::text::error_text(error));
  } catch (const application::ModelFailureError& error) {
    // A planning run that failed stays a 503; the envelope names the kind.
    throw http::HttpError(503, error.failure().message).with_code(error.failure().code);
  } catch (const application::MergeConflictException& error) {
    // The status is the one a bare failure would get; the catch is here so that the conflict's own
    // text travels with it.
    throw http::HttpError(500, vellumor::text::error_text(error));
  } catch (const application::ChapterNumberTaken& error) {
    throw http::HttpError(409, vellumor::text::error_text(error));
  }
}

}  // namespace

http::RouteGroup build_story_structure_routes(const AppContext& /*context*/) {
  http::RouteGroup group;
  constexpr std::string_view kBase = "/novels/{novel_id}/structure";
  // Used only while the group is being built. The route handlers capture nothing, so none of them
  // keeps a reference to this function's locals.
  const auto path = [&](std::string_view tail) { return std::string(kBase) + std::string(tail); };

  group.get(path(""), [](http::Request& request) {
    StructureScope scope;
    return http::Response::json(scope.service().get_tree(request.path_text("novel_id")));
  });

  group
      .get(path("/children"),
           [](http::Request& request) {
             // Without the query parameter this stays nullopt; it is passed on to the service like
             // that and echoed in the answer as a null "parent_id".
             const std::optional<std::string> parent_id = request.query_text("parent_id");
             StructureScope scope;
             Json children = scope.service().get_children(request.path_text("novel_id"), parent_id);
             return http::Response::json(
                 Json{{"parent_id", parent_id ? Json(*parent_id) : Json(nullptr)},
                      {"children", std::move(children)}});
           })
      .query("parent_id", string().optional());

  group
      .post(path("/nodes"),
            [](http::Request& request) {
              return answer([&] {
                const Json& body = request.json();
                // Comes before the scope and the service call, so a refusal here ends the request
                // with no node created.
                require_novel_exists(request.path_text("novel_id"));
                StructureScope scope;
                // The optional values go on as nullopt when the client left them out, which leaves
                // the choice of a number, a parent or a position to the service.
                Json node = scope.service().create_node(
                    request.path_text("novel_id"), body["node_type"].get<std::string>(),
                    optional_int(body, "number"), body["title"].get<std::string>(),
                    optional_text(body, "parent_id"), optional_text(body, "description"),
                    optional_int(body, "order_index"));
                return http::Response::json(Json{{"success", true}, {"node", std::move(node)}});
              });
            })
      .body(create_node_request());

  group
      .put(path("/nodes/{node_id}"),
           [](http::Request& request) {
             return answer([&] {
               const Json& body = request.json();
               StructureScope scope;
               // Both ids are passed together, since the node id alone would not tell the service
               // which novel the request may touch.
               Json node = scope.service().update_node(
                   request.path_text("novel_id"), request.path_text("node_id"),
                   optional_text(body, "title"), optional_text(body, "description"),
                   optional_int(body, "number"));
               return http::Response::json(Json{{"success", true}, {"node", std::move(node)}});
             });
           })
      .body(update_node_request());

  group.delete_(path("/nodes/{node_id}"), [](http::Request& request) {
    StructureScope scope;
    // A false result means nothing was deleted, so the handler throws before it reaches the wait
    // below.
    if (!scope.service().delete_node(request.path_text("novel_id"), request.path_text("node_id"))) {
      throw application::StructureNodeNotFound("Structure node", request.path_text("node_id"),
                                               "结构节点不存在，可能已被删除，请刷新结构树后重试");
    }
    // Answered once the chapters are gone and the later ones moved down: the
    // page reloads the tree and finds its open chapter by what it reads next.
    application::PersistenceWriteBarrier(persistence::get_database()).wait();
    return http::Response::json(Json{{"success", true}});
  });

  group
      .post(path("/reorder"),
            [](http::Request& request) {
              // Copied out of the body in the order the client sent, which is the order the
              // service is asked to apply.
              const std::vector<std::string> ids =
                  request.json()["node_ids"].get<std::vector<std::string>>();
              StructureScope scope;
              Json nodes = scope.service().reorder_nodes(request.path_text("novel_id"), ids);
              return http::Response::json(Json{{"success", true}, {"nodes", std::move(nodes)}});
            })
      .body(reorder_request());

  group.post(path("/update-ranges"), [](http::Request& request) {
    StructureScope scope;
    scope.service().update_chapter_ranges(request.path_text("novel_id"));
    // The answer carries no nodes, unlike the reorder route: a client that wants the new ranges
    // has to read the tree again.
    return http::Response::json(Json{{"success", true}});
  });

  group
      .post(
          path("/create-default"),
          [](http::Request& request) {
            return answer([&] {
              const Json& body = request.json();
              std::optional<Json> preference;
              if (const auto it = body.find("structure_preference");
                  it != body.end() && it->is_object()) {
                // Set only for an object. A null or missing preference leaves nullopt, so the
                // service can tell "no grid given" from a grid of defaults.
                preference = *it;
              }
              // Checked ahead of the planning call, so that an unknown novel is refused before any
              // model run is started for it.
              require_novel_exists(request.path_text("novel_id"));
              StructureScope scope;
              // "total_chapters" is read without a presence test because the schema's default of
              // 100 fills it in when the client omits it.
              Json tree = scope.service().create_default_structure(
                  request.path_text("novel_id"), body["total_chapters"].get<int>(), preference);
              return http::Response::json(Json{{"success", true}, {"structure", std::move(tree)}});
            });
          })
      .body(create_default_request());

  return group;
}

}  // namespace vellumor::interfaces
