/*
 * Lists, reads, creates, rolls back and deletes the snapshots of a book. Each handler starts with
 * snapshots_for, which checks the book and then yields the service, and does so outside its try
 * block so that those errors keep their status. The service does the actual work; the handlers
 * check or pass on the owning book, map its exceptions to HTTP codes and shape stored records
 * through snapshot_view.
 */
#include "interfaces/api/snapshots/snapshot_routes.h"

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

auto& snapshot_routes_log() {
  static auto log = logging::get_logger("api.snapshots");
  return log;
}

// Built on the first call and shared after that, so the reference stays valid for every request.
const Schema& create_snapshot_request() {
  static const Schema kSchema =
      revision_point_schema("CreateSnapshotRequest", {
                                                         {"trigger_type", string()},
                                                         {"name", string()},
                                                         {"description", string().optional()},
                                                         {"chapter_number", integer().optional()},
                                                     });
  return kSchema;
}

std::shared_ptr<application::ports::SnapshotService> snapshots_for(const std::string& novel_id) {
  // The book is checked before the service, so an unknown book is reported as such even while the
  // service is unavailable and would give 503.
  require_revision_novel(novel_id);
  auto service = providers::get_snapshot_service();
  if (!service) throw http::HttpError(503, "快照服务暂不可用，请稍后重试");
  return service;
}

// The snapshot view: every field present, defaults where the source has none.
Json snapshot_view(const Json& source, const std::string& novel_id) {
  // Despite its name it returns a value of any JSON type. A stored null counts as missing: a null
  // branch_name becomes "main" and null chapter_pointers become []. It returns a copy, so the
  // temporary fallbacks passed in below do no harm.
  auto text = [&](const char* key, const Json& fallback) {
    const auto found = source.find(key);
    return found != source.end() && !found->is_null() ? *found : fallback;
  };
  // The novel_id comes from the path, not from the record, so a caller that reads a snapshot by id
  // alone has to check its owner first, as get_snapshot does.
  return Json{{"id", text("id", Json(""))},
              {"novel_id", novel_id},
              {"parent_snapshot_id", text("parent_snapshot_id", Json())},
              {"branch_name", text("branch_name", Json("main"))},
              {"trigger_type", text("trigger_type", Json(""))},
              {"name", text("name", Json(""))},
              {"description", text("description", Json())},
              {"chapter_pointers", text("chapter_pointers", Json::array())},
              {"story_state", text("story_state", Json::object())},
              {"character_masks", text("character_masks", Json::object())},
              {"emotion_ledger", text("emotion_ledger", Json::object())},
              {"active_foreshadows", text("active_foreshadows", Json::array())},
              {"outline", text("outline", Json(""))},
              {"recent_chapters_summary", text("recent_chapters_summary", Json(""))},
              {"created_at", text("created_at", Json(""))},
              {"bible_state", text("bible_state", Json::object())},
              {"foreshadow_state", text("foreshadow_state", Json::object())}};
}

http::Response list_snapshots(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = snapshots_for(novel_id);
  Json views = Json::array();
  try {
    // The list carries the display fields only; pointers and parents are read singly.
    for (const auto& item : service->list_snapshots(novel_id))
      views.push_back(snapshot_view(item, novel_id));
  } catch (const std::exception& error) {
    VLOG_ERROR(snapshot_routes_log(), "列出快照失败: {}", error.what());
    // Views gathered before the failure are dropped, so the answer is a 200 with either the full
    // list or an empty one, and the log alone tells a failure from a book without snapshots.
    views = Json::array();
  }
  return http::Response::json(Json{{"snapshots", std::move(views)}});
}

http::Response get_snapshot(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = snapshots_for(novel_id);
  const std::string snapshot_id = request.path_text("snapshot_id");
  // The lookup goes by snapshot id alone, hence the ownership check that follows.
  const auto snapshot = service->get_snapshot(snapshot_id);
  if (!snapshot) throw domain::EntityNotFoundError("Snapshot", snapshot_id);
  // Compared as JSON values, so a null or non-string novel_id is simply unequal and does not
  // throw. A record without the key compares as "" and is refused with 403 too.
  if (snapshot->value("novel_id", Json("")) != Json(novel_id)) {
    throw http::HttpError(403, "这个快照属于另一本书，不能在本书中打开：请从本书的快照列表中选择");
  }
  return http::Response::json(snapshot_view(*snapshot, novel_id));
}

http::Response create_snapshot(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = snapshots_for(novel_id);
  // The body is checked after the book and ahead of the try block, so an error raised for a bad
  // body is not rewritten as a 500.
  const Json body = revision_body(request, create_snapshot_request());
  try {
    application::ports::RevisionPointRequest point = revision_point(novel_id, body);
    // A snapshot keeps an empty outline and summary where the body has none.
    point.outline = point.outline.value_or("");
    point.recent_summary = point.recent_summary.value_or("");
    const std::string id = service->create_snapshot(point);
    return http::Response::json(Json{{"snapshot_id", id}, {"message", "快照已创建"}}, 201);
  } catch (const std::exception& error) {
    VLOG_ERROR(snapshot_routes_log(), "创建快照失败: {}", error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

http::Response rollback(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string snapshot_id = request.path_text("snapshot_id");
  auto service = snapshots_for(novel_id);
  try {
    // Both ids go to the service, and this handler makes no ownership check of its own.
    const auto result = service->rollback_to_snapshot(novel_id, snapshot_id);
    return http::Response::json(Json{{"deleted_chapter_ids", result.deleted_chapter_ids},
                                     {"deleted_count", result.deleted_count},
                                     {"has_engine_state", result.has_engine_state}});
  } catch (const application::ports::RevisionValueError& error) {
    // A RevisionValueError is answered as the request's fault and is not logged; other exceptions
    // are logged with both ids and become a 500.
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    VLOG_ERROR(snapshot_routes_log(), "回滚快照失败 novel={} snapshot={}: {}", novel_id,
               snapshot_id, error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

http::Response delete_snapshot(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto service = snapshots_for(novel_id);
  const std::string snapshot_id = request.path_text("snapshot_id");
  // Declared outside the block so that the not-found error can be thrown after it. Thrown inside,
  // it would be caught by the std::exception handler and answered with 500.
  bool deleted = false;
  try {
    // The novel id is passed along so that the service can refuse a snapshot of another book,
    // which comes back as SnapshotOwnershipError and is answered with 403.
    deleted = service->delete_snapshot(snapshot_id, novel_id);
  } catch (const application::ports::SnapshotOwnershipError& error) {
    throw http::HttpError(403, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    VLOG_ERROR(snapshot_routes_log(), "删除快照失败: {}", error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
  if (!deleted) throw domain::EntityNotFoundError("Snapshot", snapshot_id);
  return http::Response::empty(204);
}

}  // namespace

http::RouteGroup build_snapshot_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}/snapshots");
  group.get("", list_snapshots);
  // No body schema is declared on this route, since create_snapshot applies its own after the book
  // check. Declaring one here could let a bad body be answered before an unknown book.
  group.post("", create_snapshot);
  group.get("/{snapshot_id}", get_snapshot);
  group.post("/{snapshot_id}/rollback", rollback);
  group.delete_("/{snapshot_id}", delete_snapshot);
  return group;
}

}  // namespace vellumor::interfaces
