/*
 * Answers read-only queries about a novel's traces as JSON. A novel route first checks the id,
 * then asks the container's trace store, then reshapes the rows and adds a total counted from the
 * list it sends. The two engine-record routes catch store failures and answer an empty result of
 * the usual shape, while the AI-call routes let such failures leave the handler. The stage
 * taxonomy route needs neither a novel nor the store.
 */
#include "interfaces/api/traces/trace_routes.h"

#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/ai/ai_call_stages.h"
#include "application/novels/novel_service.h"
#include "common/text/whole_message.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// Passed to the store as the query limit of the stats route, so the totals and averages there
// describe at most this many records and not necessarily the novel's whole history.
constexpr int kStatsWindow = 1000;

auto trace_routes_log() {
  static auto instance = logging::get_logger("api.traces");
  return instance;
}

// The answer shape of a span: the store's row without its row id. Stage and
// label ride along, since the panel groups and labels spans by them.
constexpr std::string_view kSpanFields[] = {
    "trace_id",
    "span_id",
    "parent_span_id",
    "novel_id",
    "operation",
    "phase",
    "node_id",
    "node_type",
    "contract_key",
    "contract_version",
    "source",
    "model",
    "generation_profile",
    "variables_hash",
    "variables_preview",
    "variables_full",
    "variable_sources",
    "prompt_hash",
    "prompt_preview",
    "prompt_full",
    "response_hash",
    "response_preview",
    "response_full",
    "token_input",
    "token_output",
    "latency_ms",
    "error",
    "metadata",
    "created_at",
    "stage",
    "stage_label",
};

// Copies the listed fields in their listed order and puts null where the row lacks one, so a
// reader finds the same keys in every span. The steps after the loop then replace null or wrongly
// typed values in the fields that must have a fixed type.
Json span_dto(const Json& span) {
  Json dto = Json::object();
  for (std::string_view field : kSpanFields) {
    const std::string key(field);
    dto[key] = span.contains(key) ? span[key] : Json();
  }
  // The test is on the type and not on presence, so a null left by the loop and a value of another
  // type both become an empty object.
  if (!dto["metadata"].is_object()) dto["metadata"] = Json::object();
  for (const char* text : {"novel_id", "created_at", "stage", "stage_label"}) {
    if (!dto[text].is_string()) dto[text] = "";
  }
  // The type is tested first because get<std::string>() throws on a value that is not a string,
  // such as the null the loop puts in for a missing field.
  if (!dto["operation"].is_string() || dto["operation"].get<std::string>().empty())
    dto["operation"] = "ai_call";
  return dto;
}

// Shared by the timeline route and the by-stage route. The spans keep the order in which the store
// returned them.
Json timeline(const std::string& trace_id, const std::vector<Json>& spans) {
  Json list = Json::array();
  for (const auto& span : spans) list.push_back(span_dto(span));
  // Taken before the list is moved into the answer, since a moved-from list no longer has a size
  // to rely on. The routes below count their lists early for the same reason.
  const auto total = list.size();
  return Json{{"trace_id", trace_id}, {"spans", std::move(list)}, {"total", total}};
}

// A record without a score gets null, which keeps "not scored" apart from a real score of 0.
Json trace_dto(const engine::TraceRecord& record) {
  return Json{{"trace_id", record.trace_id},
              {"node_type", record.node_type},
              {"operation", record.operation},
              {"input_summary", record.input_summary},
              {"output_summary", record.output_summary},
              {"score", record.score ? Json(*record.score) : Json()},
              {"violations", record.violations},
              {"duration_ms", record.duration_ms},
              {"timestamp", record.timestamp}};
}

Json trace_stats(const std::vector<engine::TraceRecord>& records) {
  Json by_node_type = Json::object();
  Json by_operation = Json::object();
  double score_sum = 0;
  int scored = 0;
  double duration_sum = 0;
  for (const auto& record : records) {
    // value() yields 0 for a key not yet seen, so the first record of a type sets its count to 1.
    by_node_type[record.node_type] = by_node_type.value(record.node_type, 0) + 1;
    by_operation[record.operation] = by_operation.value(record.operation, 0) + 1;
    if (record.score) {
      score_sum += *record.score;
      ++scored;
    }
    duration_sum += static_cast<double>(record.duration_ms);
  }
  // No records at all give empty maps, a null avg_score and an avg_duration_ms of 0.0, without a
  // division by zero. The stats route relies on this when it passes an empty list after a failure.
  return Json{{"total_traces", records.size()},
              {"by_node_type", std::move(by_node_type)},
              {"by_operation", std::move(by_operation)},
              {"avg_score", scored > 0 ? Json(score_sum / scored) : Json()},
              {"avg_duration_ms",
               records.empty() ? 0.0 : duration_sum / static_cast<double>(records.size())}};
}

// 404 for a novel that is surely missing; a failing check lets the read go on.
void require_traced_novel(const std::string& novel_id) {
  // Starts as true so that a check that throws leaves the novel counted as present.
  bool exists = true;
  try {
    exists = providers::manuscript().novels().has_novel(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(trace_routes_log(), "小说存在性检查失败，继续查询: {}",
              vellumor::text::error_text(error));
  }
  // Thrown outside the try block, so the catch above cannot mistake the 404 for a failed check and
  // swallow it.
  if (!exists) throw novel_not_found(novel_id);
}

// The novel's id, after the existence check.
std::string checked_novel(http::Request& request) {
  std::string novel_id = request.path_text("novel_id");
  require_traced_novel(novel_id);
  return novel_id;
}

// Fetched from the container on each call. The handlers that use it inside a try block therefore
// also cover a failure to get the store.
std::shared_ptr<engine::SqliteTraceStore> store() { return get_container()->get_trace_store(); }

// The fallback of 100 repeats the default in limit_schema(), and the two must stay equal. The
// narrowing cast loses nothing for the values that schema admits, 1 to 500.
int limit_of(http::Request& request) {
  return static_cast<int>(request.query_int("limit").value_or(100));
}

schema::Schema limit_schema() { return schema::integer().ge(1).le(500).default_value(100); }

}  // namespace

http::RouteGroup build_trace_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  // Declared first: no novel route may take this path.
  group.get("/ai-traces/stages/taxonomy",
            [](http::Request&) { return http::Response::json(ai::stage_taxonomy_json()); });

  group
      .get("/{novel_id}/traces",
           [](http::Request& request) {
             // Stands before the try block, so an unknown novel answers 404 and not an empty list.
             const std::string novel_id = checked_novel(request);
             Json list = Json::array();
             try {
               // A filter missing from the query string is passed as empty text, the same way the
               // stats route asks for records without filtering.
               for (const auto& record : store()->query(
                        novel_id, request.query_text("node_type").value_or(""),
                        request.query_text("operation").value_or(""), limit_of(request))) {
                 list.push_back(trace_dto(record));
               }
             } catch (const std::exception& error) {
               VLOG_ERROR(trace_routes_log(), "查询 Trace 失败: {}",
                          vellumor::text::error_text(error));
               // Drops records already added if the failure came partway through the loop, so the
               // answer holds either the full result or nothing.
               list = Json::array();
             }
             const auto total = list.size();
             return http::Response::json(Json{{"traces", std::move(list)}, {"total", total}});
           })
      .query("node_type", schema::string().optional())
      .query("operation", schema::string().optional())
      .query("limit", limit_schema());

  group.get("/{novel_id}/traces/stats", [](http::Request& request) {
    const std::string novel_id = checked_novel(request);
    try {
      return http::Response::json(trace_stats(store()->query(novel_id, "", "", kStatsWindow)));
    } catch (const std::exception& error) {
      VLOG_ERROR(trace_routes_log(), "Trace 统计失败: {}", vellumor::text::error_text(error));
      // Sends the statistics of an empty list, so the panel gets the same keys as on success.
      return http::Response::json(trace_stats({}));
    }
  });

  group
      .get("/{novel_id}/ai-traces",
           [](http::Request& request) {
             const std::string novel_id = checked_novel(request);
             Json list = Json::array();
             // There is no catch here, so unlike the engine-record list a store failure does not
             // look like a novel without traces.
             for (auto& summary : store()->list_ai_traces(novel_id, limit_of(request)))
               list.push_back(summary);
             const auto total = list.size();
             return http::Response::json(Json{{"traces", std::move(list)}, {"total", total}});
           })
      .query("limit", limit_schema());

  group.get("/{novel_id}/traces/{trace_id}/timeline", [](http::Request& request) {
    const std::string novel_id = checked_novel(request);
    const std::string trace_id = request.path_text("trace_id");
    // The novel id goes to the store along with the trace id, so the lookup is not made by trace
    // id alone. The requested trace id is echoed even when no span comes back.
    return http::Response::json(timeline(trace_id, store()->get_ai_timeline(trace_id, novel_id)));
  });

  group.get("/{novel_id}/ai-traces/stages", [](http::Request& request) {
    const std::string novel_id = checked_novel(request);
    Json list = Json::array();
    for (auto& stage : store()->list_ai_stages(novel_id)) list.push_back(stage);
    const auto total = list.size();
    return http::Response::json(Json{{"stages", std::move(list)}, {"total", total}});
  });

  group
      .get("/{novel_id}/ai-traces/by-stage/{stage:path}",
           [](http::Request& request) {
             const std::string novel_id = checked_novel(request);
             // Reuses the timeline shape with an empty trace_id, because spans picked by stage
             // need not belong to one trace.
             return http::Response::json(
                 timeline("", store()->list_ai_spans_by_stage(novel_id, request.path_text("stage"),
                                                              limit_of(request))));
           })
      .query("limit", limit_schema());

  return group;
}

}  // namespace vellumor::interfaces
