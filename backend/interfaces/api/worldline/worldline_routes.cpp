/*
 * Serves the checkpoints and branches of a novel's worldline. Every handler goes through
 * checkpoints_for, which settles the 404 and the 503 before any body is parsed, then validates the
 * body if it takes one, and then calls the service. Most service calls run inside guarded, which
 * turns exceptions into logged HTTP errors. The helpers checkpoint_node, branch_info and
 * restore_answer fix the shape of the answers, whatever else the service's rows contain.
 */
#include "interfaces/api/worldline/worldline_routes.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/narrative_state_services.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/worldline/revision_route_support.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// Returns a reference to one logger that is created on the first call and kept for the life of the
// process.
auto& worldline_routes_log() {
  static auto log = logging::get_logger("api.worldline");
  return log;
}

// Puts the checkpoint's own fields in front of the shared state fields. A body of just {"name":
// "A"} is enough: trigger_type falls back to "MANUAL" and branch_name to "main". These defaults
// matter, because the code below reads both as plain text without testing for null.
const Schema& create_checkpoint_request() {
  static const Schema kSchema = revision_point_schema(
      "CreateCheckpointRequest", {
                                     {"trigger_type", string().default_value("MANUAL")},
                                     {"name", string()},
                                     {"description", string().optional()},
                                     {"branch_name", string().default_value("main")},
                                 });
  return kSchema;
}

// The starting checkpoint is required, so a branch cannot be requested without one. The storyline
// link may be left out.
const Schema& create_branch_request() {
  static const Schema kSchema =
      object("CreateBranchRequest", {
                                        {"name", string()},
                                        {"from_checkpoint_id", string()},
                                        {"storyline_id", string().optional()},
                                    });
  return kSchema;
}

// Both fields are optional, so an empty body passes validation and the route then answers the
// branch as it stands after the service call.
const Schema& update_branch_request() {
  static const Schema kSchema =
      object("UpdateBranchRequest", {
                                        {"name", string().optional()},
                                        {"storyline_id", string().optional()},
                                    });
  return kSchema;
}

// Only the target has a default, "main". Name and description reach the service as absent when
// they are not given.
const Schema& merge_branch_request() {
  static const Schema kSchema =
      object("MergeBranchRequest", {
                                       {"target_branch_name", string().default_value("main")},
                                       {"name", string().optional()},
                                       {"description", string().optional()},
                                   });
  return kSchema;
}

// The novel first, then a fresh service.
std::shared_ptr<application::ports::UnifiedCheckpointService> checkpoints_for(
    const std::string& novel_id) {
  // Runs before the service is fetched, so an unknown novel answers 404 even at a time when the
  // service is unavailable.
  require_revision_novel(novel_id);
  auto service = providers::get_unified_checkpoint_service();
  // The provider may return null. Stopping here means the handlers can use the returned pointer
  // without testing it.
  if (!service) throw http::HttpError(503, "世界线服务暂不可用，请稍后重试");
  return service;
}

// The defaults apply only when a key is absent, so a stored null stays null. Passing them as Json
// keeps the type of the stored value, where a plain string default would throw on a number or
// null.
Json checkpoint_node(const Json& record) {
  return Json{{"id", record.value("id", Json(""))},
              {"name", record.value("name", Json(""))},
              {"trigger_type", record.value("trigger_type", Json(""))},
              {"branch_name", record.value("branch_name", Json("main"))},
              {"created_at", record.value("created_at", Json(""))},
              {"anchor_chapter", record.value("anchor_chapter", Json())}};
}

// Same rule as in checkpoint_node. The default of is_default is the number 0 and not false, and a
// stored value passes through with its own type.
Json branch_info(const Json& row) {
  return Json{{"id", row.value("id", Json(""))},
              {"name", row.value("name", Json(""))},
              {"head_id", row.value("head_id", Json(""))},
              {"is_default", row.value("is_default", Json(0))},
              {"storyline_id", row.value("storyline_id", Json())}};
}

// Logs the failure with the route's line and answers 500 with its text; a
// checkpoint that is not this book's is a 404 with its text (the stash a
// checkout made first stays).
template <typename Work>
http::Response guarded(const char* what, const std::string& subject, Work&& work) {
  // Runs the work at once on the calling thread, so the handlers may pass lambdas that capture
  // their locals by reference. The catch clauses are tried from top to bottom, and the general one
  // must stay last.
  try {
    return work();
  } catch (const http::HttpError&) {
    // Passes on an error that already carries its HTTP status. Without this clause the general
    // handler below could replace that status with 500.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    // Left to the layer above, as in get_checkpoint and update_branch, which throw the same type
    // outside this wrapper.
    throw;
  } catch (const application::ports::RevisionNotFoundError& error) {
    // Logged as a warning and not as an error, since asking for a checkpoint the novel does not
    // have is a wrong request and not a failure of the service.
    VLOG_WARN(worldline_routes_log(), "{} 失败 {}: {}", what, subject, error.what());
    throw http::HttpError(404, vellumor::text::error_text(error));
  } catch (const http::RequestValidationError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(worldline_routes_log(), "{} 失败 {}: {}", what, subject, error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

http::Response get_graph(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  // Called outside guarded, as in the other handlers, so its 404 and 503 are neither logged as a
  // failed operation nor reworded.
  auto service = checkpoints_for(novel_id);
  return guarded("get_worldline_graph", "novel=" + novel_id,
                 [&] { return http::Response::json(service->get_checkpoint_graph(novel_id)); });
}

http::Response list_checkpoints(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = checkpoints_for(novel_id);
  return guarded("list_worldline_checkpoints", "novel=" + novel_id, [&] {
    Json nodes = Json::array();
    for (const auto& item : service->list_checkpoints(novel_id))
      nodes.push_back(checkpoint_node(item));
    // A novel without checkpoints answers an empty array and not null, because the list is created
    // as an array before the loop.
    return http::Response::json(nodes);
  });
}

http::Response create_checkpoint(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = checkpoints_for(novel_id);
  // Validated after the novel check and before guarded, so a faulty body ends in a 422 before the
  // service is asked to do anything.
  const Json body = revision_body(request, create_checkpoint_request());
  return guarded("create_worldline_checkpoint", "novel=" + novel_id, [&] {
    application::ports::RevisionPointRequest point = revision_point(novel_id, body);
    // revision_point does not fill in the branch, so it has to be set here. Without this line the
    // branch name chosen in the request would be lost.
    point.branch_name = body["branch_name"].get<std::string>();
    const std::string id = service->create_checkpoint(point);
    return http::Response::json(Json{{"checkpoint_id", id}, {"message", "checkpoint 已创建"}}, 201);
  });
}

http::Response get_checkpoint(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string checkpoint_id = request.path_text("checkpoint_id");
  auto service = checkpoints_for(novel_id);
  // The service looks the checkpoint up by its id alone, so whether it belongs to this novel has
  // to be tested here.
  const auto record = service->get_checkpoint(checkpoint_id);
  // Another book's checkpoint is not found from this book.
  if (!record || record->value("novel_id", Json("")) != Json(novel_id)) {
    // The same error serves for a missing checkpoint and for one of another novel, so the answer
    // does not reveal that the id exists elsewhere. A record without a novel_id compares as empty
    // text and is refused for any non-empty novel id.
    throw domain::EntityNotFoundError("Checkpoint", checkpoint_id);
  }
  return http::Response::json(checkpoint_node(*record));
}

http::Response delete_checkpoint(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string checkpoint_id = request.path_text("checkpoint_id");
  auto service = checkpoints_for(novel_id);
  // The subject carries both ids, so a log line about a failure names the checkpoint as well as
  // the novel.
  return guarded("delete_worldline_checkpoint",
                 "novel=" + novel_id + " checkpoint=" + checkpoint_id, [&] {
                   // Passes the novel id too, unlike the lookup in get_checkpoint. A
                   // RevisionNotFoundError from here becomes a 404 in guarded.
                   service->delete_checkpoint(novel_id, checkpoint_id);
                   return http::Response::empty(204);
                 });
}

// Each row goes through branch_info, so extra columns the service may return do not reach the
// client.
http::Response list_branches(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = checkpoints_for(novel_id);
  return guarded("list_worldline_branches", "novel=" + novel_id, [&] {
    Json branches = Json::array();
    for (const auto& row : service->list_branches(novel_id)) branches.push_back(branch_info(row));
    return http::Response::json(branches);
  });
}

http::Response create_branch(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = checkpoints_for(novel_id);
  const Json body = revision_body(request, create_branch_request());
  return guarded("create_worldline_branch", "novel=" + novel_id, [&] {
    // Name and starting checkpoint can be read directly because the schema requires both. The
    // storyline is passed as an optional, so the service sees when it was not given.
    const std::string id = service->create_branch(novel_id, body["name"].get<std::string>(),
                                                  body["from_checkpoint_id"].get<std::string>(),
                                                  optional_text(body, "storyline_id"));
    return http::Response::json(Json{{"branch_id", id}, {"message", "分支已创建"}}, 201);
  });
}

http::Response branch_by_storyline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string storyline_id = request.path_text("storyline_id");
  auto service = checkpoints_for(novel_id);
  return guarded("get_branch_by_storyline", "novel=" + novel_id + " storyline=" + storyline_id,
                 [&] {
                   const auto branch = service->get_branch_by_storyline(novel_id, storyline_id);
                   // A storyline without a branch is a normal case: the answer is JSON null with
                   // the usual success status and not a 404.
                   return http::Response::json(branch ? branch_info(*branch) : Json());
                 });
}

http::Response update_branch(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string branch_id = request.path_text("branch_id");
  auto service = checkpoints_for(novel_id);
  const Json body = revision_body(request, update_branch_request());
  // Runs outside guarded, so an exception from the service leaves the handler with its own type
  // and without a log line from here.
  service->update_branch(novel_id, branch_id, optional_text(body, "name"),
                         optional_text(body, "storyline_id"));
  // The updated branch is read back from the list, so the answer shows what the service now holds
  // and not what the request asked for.
  for (const auto& row : service->list_branches(novel_id)) {
    if (row.value("id", Json("")) == Json(branch_id)) return http::Response::json(branch_info(row));
  }
  // Reached when no listed branch has the id, which is how an unknown branch becomes a not-found
  // error if the update itself did not throw.
  throw domain::EntityNotFoundError("Branch", branch_id);
}

http::Response merge_branch(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string branch_id = request.path_text("branch_id");
  auto service = checkpoints_for(novel_id);
  const Json body = revision_body(request, merge_branch_request());
  // Uses its own try block in place of guarded, because a RevisionValueError has to become a 422
  // here and guarded has no clause for it.
  try {
    const std::string id =
        service->merge_branch(novel_id, branch_id, body["target_branch_name"].get<std::string>(),
                              optional_text(body, "name"), optional_text(body, "description"));
    // The id in the answer names a checkpoint, not the branch: a merge is reported by the
    // checkpoint it leads to.
    return http::Response::json(Json{{"checkpoint_id", id}, {"message", "分支已汇入"}});
  } catch (const application::ports::RevisionValueError& error) {
    // Must stand before the general clause, which would otherwise report a merge the service
    // refused as a 500. It is not logged, since the text goes back to the client.
    throw http::HttpError(422, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    VLOG_ERROR(worldline_routes_log(), "merge_worldline_branch 失败 novel={} branch={}: {}",
               novel_id, branch_id, error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

// Besides the counts, what the move put back and whether any chapter's text
// changed: a checkout moves the story state only, and the author must not
// read "restored" as the text having gone back.
Json restore_answer(const application::ports::CheckpointRestoreResult& result,
                    const char* message) {
  // Whether text changed is derived from deleted_chapters alone: 2 deleted chapters give true, and
  // 0 gives false whatever restored_chapters holds. The stash_id lets the client refer to the
  // stash made for this move.
  return Json{{"stash_id", result.stash_id},
              {"restored_chapters", result.restored_chapters},
              {"deleted_chapters", result.deleted_chapters},
              {"restored_state", result.restored_state},
              {"chapter_text_changed", result.deleted_chapters > 0},
              {"message", message}};
}

http::Response checkout(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string checkpoint_id = request.path_text("checkpoint_id");
  auto service = checkpoints_for(novel_id);
  // Logged before the work starts, so the attempt is on record even if the checkout fails. It
  // comes after the novel check, so requests for unknown novels do not appear.
  VLOG_WARN(worldline_routes_log(), "checkout 请求 novel={} checkpoint={}", novel_id,
            checkpoint_id);
  return guarded("checkout", "novel=" + novel_id + " checkpoint=" + checkpoint_id, [&] {
    // The service's result is turned into JSON inside the wrapper, so a failure in either step
    // gets the same treatment.
    return http::Response::json(
        restore_answer(service->checkout(novel_id, checkpoint_id), "checkout 完成"));
  });
}

http::Response hard_reset(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string checkpoint_id = request.path_text("checkpoint_id");
  auto service = checkpoints_for(novel_id);
  // Written before the reset for the same reason as in checkout. The warning level keeps these
  // far-reaching requests visible in a log that leaves out informational lines.
  VLOG_WARN(worldline_routes_log(), "hard_reset 请求 novel={} checkpoint={}", novel_id,
            checkpoint_id);
  return guarded("hard_reset", "novel=" + novel_id + " checkpoint=" + checkpoint_id, [&] {
    // Uses the same answer shape as checkout, so a client can handle both moves alike and tell
    // from chapter_text_changed whether chapters have to be loaded again.
    return http::Response::json(
        restore_answer(service->hard_reset(novel_id, checkpoint_id), "hard_reset 完成"));
  });
}

}  // namespace

// Ties paths to handlers and does no work of its own. The service is fetched per request and not
// here, so the group can be built while the service is still unavailable.
http::RouteGroup build_worldline_routes(const AppContext& /*context*/) {
  // The prefix supplies the novel_id that every handler reads through path_text, so the
  // placeholder must keep that exact name. The same holds for checkpoint_id, branch_id and
  // storyline_id below.
  http::RouteGroup group("/novels/{novel_id}/worldline");
  group.get("/graph", get_graph);
  group.get("/checkpoints", list_checkpoints);
  group.post("/checkpoints", create_checkpoint);
  group.get("/checkpoints/{checkpoint_id}", get_checkpoint);
  group.delete_("/checkpoints/{checkpoint_id}", delete_checkpoint);
  // Checkout and hard reset are POST routes because both change the novel's state. They read no
  // body, so the path alone determines what is restored.
  group.post("/checkpoints/{checkpoint_id}/checkout", checkout);
  group.post("/checkpoints/{checkpoint_id}/hard-reset", hard_reset);
  group.get("/branches", list_branches);
  group.post("/branches", create_branch);
  // The fixed segment "by-storyline" makes clear that the last part is a storyline id and not a
  // branch id, which the two routes below expect in their paths.
  group.get("/branches/by-storyline/{storyline_id}", branch_by_storyline);
  group.put("/branches/{branch_id}", update_branch);
  group.post("/branches/{branch_id}/merge", merge_branch);
  return group;
}

}  // namespace vellumor::interfaces
