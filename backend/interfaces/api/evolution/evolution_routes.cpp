/*
 * Answers the story-evolution routes of one novel: reading chapter snapshots, checking an outline
 * at the gate, patching or replaying snapshots and settling conflicts. Reads and conflict updates
 * go straight to the evolution repository, while the gate, overrides and replay go through
 * services from the providers and answer 503 when the service is null. The gate's report also gets
 * a governance budget, whose failure never fails the request. Handlers rely on the schemas bound
 * in build_evolution_routes to have filled in defaults, and keep no state between calls apart from
 * the static schemas and logger.
 */
#include "interfaces/api/evolution/evolution_routes.h"

#include <cstdint>
#include <limits>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ports/narrative_state_services.h"
#include "common/schema/messages.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "interfaces/api/evolution/story_state_novel_check.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

// A chapter the evolution pass has not recorded yet.
constexpr const char* kSnapshotMissing =
    "本章还没有故事演进快照，暂无可显示的内容：写入本章正文后稍后再来查看";

using Json = nlohmann::ordered_json;
using namespace schema;

// Both the upper bound and the default of `limit`, so a request that names no limit gets the
// largest page.
constexpr int kSnapshotPageCap = 100;

auto& evolution_routes_log() {
  static auto log = logging::get_logger("api.evolution");
  return log;
}

// chapter_number is any() here because required_chapter_number checks it by hand; the raw JSON
// value has to arrive there unconverted, so that a text such as "3" can be told from the number 3.
const Schema& gate_request() {
  // Built once on the first call; a function-local static is initialised thread-safely and lives
  // to the end of the program, so the returned reference stays valid.
  static const Schema kSchema =
      object("GateRequest", {
                                {"chapter_number", any()},
                                {"branch_id", string().default_value("main")},
                                {"outline_content", string().default_value("")},
                                {"pov_character_id", string().nullable().default_value(nullptr)},
                                {"tags", list(string()).default_value(Json::array())},
                            });
  return kSchema;
}

// Checks only that the patches are a list of objects. What a patch may contain is left to the
// override service, whose PatchConflictError becomes a 409.
const Schema& override_request() {
  static const Schema kSchema =
      object("OverrideRequest", {
                                    {"branch_id", string().default_value("main")},
                                    {"patches", list(dict()).default_value(Json::array())},
                                });
  return kSchema;
}

const Schema& replay_request() {
  static const Schema kSchema =
      object("ReplayRequest", {{"branch_id", string().default_value("main")}});
  return kSchema;
}

const Schema& resolution_request() {
  static const Schema kSchema = object("ConflictResolutionRequest",
                                       {{"resolution_status", string().default_value("resolved")}});
  return kSchema;
}

// A required integer that a text never stands in for.
int required_chapter_number(const Json& body) {
  // A missing field becomes null and then fails the integer test below, so it gets the same
  // int_type issue as a text, a fraction or a boolean. The conditional makes a temporary, which
  // the const reference keeps alive to the end of the function.
  const Json& value = body.contains("chapter_number") ? body["chapter_number"] : Json();
  if (!value.is_number_integer()) {
    throw http::RequestValidationError(
        {schema::Issue{{"body", "chapter_number"}, "Input should be a valid integer", "int_type"}});
  }
  // A number past what a chapter number holds is refused, not wrapped; and
  // chapters are numbered from 1, so 0 or a negative number names none.
  constexpr auto kMax = std::numeric_limits<int>::max();
  // An int64 rather than an int, so that the comparison with the value read below happens at full
  // width, before anything is narrowed.
  constexpr std::int64_t kMin = 1;
  // The JSON parser stores non-negative numbers as unsigned, so those are compared as uint64. Read
  // as int64, 18446744073709551615 would turn into -1 and be reported as too small; here it is
  // refused as too large. 2147483648 is the first number refused, 2147483647 the last accepted.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)
                                 : value.get<std::int64_t>() > kMax) {
    throw http::RequestValidationError(
        {schema::Issue{{"body", "chapter_number"},
                       schema::messages::less_than_equal(std::to_string(kMax)),
                       "less_than_equal"}});
  }
  // Unsigned past int64 was refused above; 0 arrives unsigned.
  if (value.get<std::int64_t>() < kMin) {
    throw http::RequestValidationError(
        {schema::Issue{{"body", "chapter_number"},
                       schema::messages::greater_than_equal(std::to_string(kMin)),
                       "greater_than_equal"}});
  }
  // The value now lies between 1 and the largest int, so this narrowing loses nothing.
  return value.get<int>();
}

http::Response list_snapshots(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string branch_id = request.query_text("branch_id").value_or("main");
  const auto status = request.query_text("status");
  // The route's schema has already supplied the default and held the value to 1–100, so the key is
  // present and the cast fits.
  const int limit = static_cast<int>(request.query()["limit"].get<std::int64_t>());
  auto repository = providers::get_evolution_repository();
  Json snapshots = Json::array();
  // A status outside these three is not an error: the repository is not asked for snapshots and
  // the list stays empty. No status at all is passed on as an empty text.
  if (!status || *status == "active" || *status == "stale" || *status == "blocked") {
    for (const auto& snapshot :
         repository->list_snapshots(novel_id, branch_id, status.value_or(""), limit)) {
      snapshots.push_back(snapshot.to_dict());
    }
  }
  // The counts cover the novel and branch whatever `status` and `limit` say, so they can add up to
  // more than the snapshots listed.
  Json counts = Json::object();
  for (const auto& [name, number] : repository->count_by_status(novel_id, branch_id))
    counts[name] = number;
  return http::Response::json(Json{{"novel_id", novel_id},
                                   {"branch_id", branch_id},
                                   {"snapshots", std::move(snapshots)},
                                   {"counts", std::move(counts)}});
}

// The snapshot of a chapter on a branch, as the code names it.
std::string snapshot_key(const http::Request& request, const std::string& branch_id) {
  // For novel "n1", branch "main" and chapter 3 this gives "n1/main/chapter-3". It reads path
  // parameters, so it suits only routes with {chapter_number} in their path.
  return request.path_text("novel_id") + "/" + branch_id + "/chapter-" +
         std::to_string(request.path_int("chapter_number"));
}

http::Response get_snapshot(http::Request& request) {
  const std::string branch_id = request.query_text("branch_id").value_or("main");
  const auto snapshot = providers::get_evolution_repository()->get_by_chapter(
      request.path_text("novel_id"), branch_id,
      static_cast<int>(request.path_int("chapter_number")));
  if (!snapshot) {
    throw domain::EntityNotFoundError("EvolutionSnapshot", snapshot_key(request, branch_id),
                                      kSnapshotMissing);
  }
  return http::Response::json(snapshot->to_dict());
}

// The promise tags the budget asks for that the outline leaves out become one
// warning; whether the chapter passes stays the gate's own answer.
void add_governance_budget(const std::string& novel_id, int chapter_number,
                           const std::string& outline, Json& report) {
  // Set before any work, so a report carries both keys even when the governance service is null
  // and the function returns early.
  report["governance_budget"] = nullptr;
  report["governance_context_request"] = Json::object();
  try {
    auto governance = providers::get_narrative_governance_service();
    if (!governance) return;
    const Json prepared = governance->prepare_chapter(novel_id, chapter_number);
    const Json& budget = prepared["budget"];
    std::vector<std::string> missing;
    // A budget without this key counts as asking for no tags. An entry that is not a string
    // becomes an empty text and is skipped.
    for (const auto& tag : budget.value("must_serve_promise_tags", Json::array())) {
      const std::string text = tag.is_string() ? tag.get<std::string>() : "";
      // A plain substring search: the tag must stand in the outline exactly as written, and a
      // paraphrase still counts as missing.
      if (!text.empty() && outline.find(text) == std::string::npos) missing.push_back(text);
    }
    if (!missing.empty()) {
      // At most four tags are named, in the budget's order: with six missing, the first four are
      // joined by "、" and the other two go unmentioned.
      if (missing.size() > 4) missing.resize(4);
      std::string joined;
      for (const auto& tag : missing) joined += (joined.empty() ? "" : "、") + tag;
      report["violations"].push_back(application::ports::EvolutionGateViolation{
          "warning", "GOVERNANCE_PROMISE_TAG_MISSING",
          "下一章大纲尚未服务治理预算要求的承诺标签：" + joined,
          "至少让一个承诺标签进入行动、代价或发现，而不是只停留在设定说明。"}
                                         .to_dict());
      // The same joined tags go into the repair plan, so the warning and the suggested repair name
      // the same ones.
      report["repair_plan"].push_back("补入承诺标签：" + joined);
    }
    report["governance_budget"] = budget;
    // A context request that is absent or not an object is sent as {}, so clients can always read
    // this key as an object.
    report["governance_context_request"] =
        prepared.contains("context_request") && prepared["context_request"].is_object()
            ? prepared["context_request"]
            : Json::object();
  } catch (const std::exception& error) {
    // The budget is an extra to the gate's report, so a failure is logged and the two keys return
    // to their defaults; the gate's own result still goes out.
    VLOG_WARN(evolution_routes_log(), "[{}] 闸门附带的治理预算准备失败: {}", novel_id,
              error.what());
    report["governance_budget"] = nullptr;
    report["governance_context_request"] = Json::object();
  }
}

http::Response gate(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const Json& body = request.json();
  // Runs before the novel lookup, so an invalid number is reported as a validation error even when
  // the novel is unknown too.
  const int chapter_number = required_chapter_number(body);
  // Must come before the gate and the governance service are called, so that neither works on an
  // unknown novel id.
  require_story_state_novel(novel_id);
  auto gate_service = providers::get_evolution_gate_service();
  if (!gate_service) throw http::HttpError(503, "演化闸门服务不可用，请稍后重试");
  application::ports::EvolutionGateRequest check;
  check.novel_id = novel_id;
  check.chapter_number = chapter_number;
  check.branch_id = body["branch_id"].get<std::string>();
  check.outline_content = body["outline_content"].get<std::string>();
  // The schema allows null here, and get<std::string>() would throw on it, so a null leaves the
  // field as the request type initialises it.
  if (body["pov_character_id"].is_string())
    check.pov_character_id = body["pov_character_id"].get<std::string>();
  check.tags = body["tags"].get<std::vector<std::string>>();
  Json report = gate_service->check(check).to_dict();
  // Added after the gate has answered, because it appends to the violations and repair plan
  // already in the report.
  add_governance_budget(novel_id, chapter_number, check.outline_content, report);
  return http::Response::json(report);
}

http::Response apply_overrides(http::Request& request) {
  const Json& body = request.json();
  auto service = providers::get_evolution_override_service();
  if (!service) throw http::HttpError(503, "快照修订服务不可用，请稍后重试");
  try {
    return http::Response::json(service->apply_overrides(
        request.path_text("novel_id"), static_cast<int>(request.path_int("chapter_number")),
        body["patches"], body["branch_id"].get<std::string>()));
  } catch (const application::ports::SnapshotNotFoundError&) {
    // The port's error is translated into the one get_snapshot throws, so a chapter without a
    // snapshot gives the same answer whether it is read or patched.
    throw domain::EntityNotFoundError("EvolutionSnapshot",
                                      snapshot_key(request, body["branch_id"].get<std::string>()),
                                      kSnapshotMissing);
  } catch (const application::ports::PatchConflictError& error) {
    // The service's own text is the detail, so the client learns which conflict stopped the patch.
    // Other exceptions pass through this handler untouched.
    throw http::HttpError(409, vellumor::text::error_text(error));
  }
}

http::Response replay_from(http::Request& request) {
  auto service = providers::get_evolution_snapshot_service();
  if (!service) throw http::HttpError(503, "快照重放服务不可用，请稍后重试");
  return http::Response::json(service->replay_from(
      request.path_text("novel_id"), static_cast<int>(request.path_int("chapter_number")),
      request.json()["branch_id"].get<std::string>()));
}

http::Response resolve_conflict(http::Request& request) {
  const std::string conflict_id = request.path_text("conflict_id");
  const std::string status = request.json()["resolution_status"].get<std::string>();
  // A false result means that no conflict was updated, and becomes the not-found error. The answer
  // below is built from the request's values and not read back from storage.
  if (!providers::get_evolution_repository()->update_conflict_resolution(conflict_id, status)) {
    throw domain::EntityNotFoundError("Conflict", conflict_id);
  }
  return http::Response::json(Json{{"novel_id", request.path_text("novel_id")},
                                   {"conflict_id", conflict_id},
                                   {"resolution_status", status}});
}

}  // namespace

// The context is not needed: each handler fetches its repository or service from the providers
// when a request arrives, so nothing is bound at registration.
http::RouteGroup build_evolution_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}/evolution");
  group.get("/snapshots", list_snapshots)
      .query("branch_id", string().default_value("main"))
      .query("status", string().nullable().default_value(nullptr))
      .query("limit", integer().ge(1).le(kSnapshotPageCap).default_value(kSnapshotPageCap));
  group.get("/snapshots/{chapter_number}", get_snapshot)
      .path_param("chapter_number", integer())
      .query("branch_id", string().default_value("main"));
  group.post("/gate", gate).body(gate_request());
  group.post("/snapshots/{chapter_number}/overrides", apply_overrides)
      .path_param("chapter_number", integer())
      .body(override_request());
  group.post("/replay-from/{chapter_number}", replay_from)
      .path_param("chapter_number", integer())
      .body(replay_request())
      .runs_long();
  group.post("/conflicts/{conflict_id}/resolve", resolve_conflict).body(resolution_request());
  return group;
}

}  // namespace vellumor::interfaces
