/*
 * Serves stored audit results: a list for a novel, the full result for one chapter, and a short
 * series for drawing a trend. Each handler first obtains the audit store, which ends the request
 * with a 503 if there is none, and then copies rows into JSON with a fixed set of fields. The
 * routes are added to a group owned by the caller, so their paths follow that group's prefix.
 */
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "interfaces/api/anti_ai/anti_ai_routes.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

constexpr const char* kAuditStoreUnavailable = "审计仓储暂不可用";
constexpr const char* kAuditNotFound = "未找到该章节的审计结果";

auto& anti_ai_routes_log() {
  static auto logger = logging::get_logger("interfaces.anti_ai_routes");
  return logger;
}

// The audit store over this process's database, or 503 when it cannot be had.
std::shared_ptr<persistence::SqliteAntiAiAuditRepository> audit_store() {
  // A null store and an exception from the provider are logged separately but end in the same 503.
  // That error is thrown after the try block, so the catch cannot swallow it; callers therefore
  // get a non-null pointer or no return at all.
  try {
    auto store = providers::get_anti_ai_audit_repository();
    if (store) return store;
    VLOG_WARN(anti_ai_routes_log(), "获取审计仓储失败: 仓储未创建");
  } catch (const std::exception& error) {
    VLOG_WARN(anti_ai_routes_log(), "获取审计仓储失败: {}", error.what());
  }
  throw http::HttpError(503, kAuditStoreUnavailable);
}

// Reads one column as ordered JSON, going through text because rows use the plain type. An absent
// column gives null, which keeps the set of keys the same for every row.
Json field(const nlohmann::json& row, const char* key) {
  return row.contains(key) ? Json::parse(row[key].dump()) : Json();
}

// A stored row in the answer's field order; JSON columns come decoded.
Json audit_answer(const nlohmann::json& row) {
  Json out = Json::object();
  // This list decides both which columns are shown and their order. A new column in the store
  // stays out of the answer until its name is added here.
  for (const char* key :
       {"audit_id", "novel_id", "chapter_number", "total_hits", "critical_hits", "warning_hits",
        "info_hits", "severity_score", "overall_assessment", "hit_density", "critical_density",
        "category_distribution", "top_patterns", "recommendations", "improvement_suggestions",
        "hits_detail", "created_at"}) {
    out[key] = field(row, key);
  }
  return out;
}

}  // namespace

void add_anti_ai_audit_routes(http::RouteGroup& group) {
  group
      .get("/audits/{novel_id}",
           [](http::Request& request) {
             const auto store = audit_store();
             // Starts as an explicit array, so a novel without audits is answered with [] rather
             // than null.
             Json out = Json::array();
             for (const auto& row :
                  store->list_by_novel(request.path_text("novel_id"),
                                       static_cast<int>(*request.query_int("limit")))) {
               out.push_back(audit_answer(row));
             }
             return http::Response::json(out);
           })
      .query("limit", integer().ge(1).le(200).default_value(50));

  group
      .get("/audits/{novel_id}/{chapter_number}",
           [](http::Request& request) {
             const auto store = audit_store();
             const std::string novel_id = request.path_text("novel_id");
             const int number = static_cast<int>(request.path_int("chapter_number"));
             const auto row = store->get_by_chapter(novel_id, number);
             // The identifier in the error joins novel and chapter, for example "n1/chapter-3".
             if (!row) {
               throw domain::EntityNotFoundError(
                   "AntiAIAudit", novel_id + "/chapter-" + std::to_string(number), kAuditNotFound);
             }
             return http::Response::json(audit_answer(*row));
           })
      .path_param(
          "chapter_number",
          integer().ge(std::numeric_limits<int>::min()).le(std::numeric_limits<int>::max()));

  group
      .get("/trend/{novel_id}",
           [](http::Request& request) {
             const auto store = audit_store();
             Json out = Json::array();
             for (const auto& row :
                  store->get_trend_data(request.path_text("novel_id"),
                                        static_cast<int>(*request.query_int("last_n")))) {
               // A smaller projection than audit_answer: it leaves out the hit details and
               // recommendations, which a trend over up to 100 chapters does not need.
               out.push_back(Json{{"chapter_number", field(row, "chapter_number")},
                                  {"severity_score", field(row, "severity_score")},
                                  {"hit_density", field(row, "hit_density")},
                                  {"overall_assessment", field(row, "overall_assessment")},
                                  {"critical_hits", field(row, "critical_hits")},
                                  {"total_hits", field(row, "total_hits")}});
             }
             return http::Response::json(out);
           })
      .query("last_n", integer().ge(1).le(100).default_value(20));
}

}  // namespace vellumor::interfaces
