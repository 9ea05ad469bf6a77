/*
 * Runs simulated readers over a chapter and serves the stored results: the newest one for a
 * chapter, a list for a novel, and the chapters with a high risk of readers leaving. The simulate
 * handler gets a report from a service shared by the whole process, saves it through the
 * repository and answers even if saving fails. The three GET handlers read what the repository
 * holds and do not call the model. Stored rows go through the same two helpers, which tolerate
 * absent score columns and unreadable feedback.
 */
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "application/reader/reader_simulation_service.h"
#include "common/json/json_text.h"
#include "common/text/error_kind.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_analysis_record_stores.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using PlainJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace reader = application::reader;

auto& reader_routes_log() {
  static auto logger = logging::get_logger("interfaces.reader_routes");
  return logger;
}

// The service with what it borrows, one per process.
struct ReaderRuntime {
  // Members are initialised in the order they are declared, and later ones use earlier ones:
  // client takes *model, and service takes *chapters, client and a lookup made from knowledge.
  // Moving service above any of these would hand it something not yet constructed. The shared
  // pointers keep the borrowed objects alive as long as the service.
  std::shared_ptr<persistence::SqliteChapterRepository> chapters =
      providers::get_chapter_repository();
  std::shared_ptr<domain::LLMService> model = providers::get_llm_service();
  llm::LLMClient client{*model};
  // Knowledge is optional. If its repository cannot be had, the pointer stays null and the service
  // is still built, with an empty lookup for previous summaries.
  std::shared_ptr<persistence::SqliteKnowledgeRepository> knowledge = [] {
    try {
      return providers::get_knowledge_repository();
    } catch (const std::exception&) {
      return std::shared_ptr<persistence::SqliteKnowledgeRepository>();
    }
  }();
  reader::ReaderSimulationService service{*chapters, client, previous_summary_lookup()};

  reader::PreviousSummaryLookup previous_summary_lookup() {
    if (!knowledge) return {};
    // The lambda holds its own shared pointer to the store. A novel without stored knowledge and a
    // chapter without an entry both give an empty string, the same result as a summary that is
    // blank.
    return [store = knowledge](const std::string& novel_id, int chapter_number) {
      const auto stored = store->get_by_novel_id(novel_id);
      if (!stored) return std::string();
      const auto* summary = stored->get_chapter(chapter_number);
      return summary != nullptr ? summary->summary : std::string();
    };
  }
};

// Builds the runtime on the first call. If construction throws, the static stays uninitialised by
// the rules of C++ and the next call tries again; simulate calls this inside its try, so the
// failure reaches the client as a 500.
reader::ReaderSimulationService& reader_service() {
  static ReaderRuntime runtime;
  return runtime.service;
}

// Kept only once its table is known to exist, so a failed first try is
// retried by the next request.
persistence::ReaderSimulationRepository& reader_repository() {
  static std::mutex mu;
  static std::unique_ptr<persistence::ReaderSimulationRepository> kept;
  // Held until the function returns, ensure_table() included, so that requests arriving together
  // set up the table one after another and a single instance ends up in kept. The lock does not
  // cover what callers then do with the repository.
  std::lock_guard lock(mu);
  if (kept) return *kept;
  auto created = std::make_unique<persistence::ReaderSimulationRepository>(
      persistence::get_database(), persistence::default_asset_dir());
  try {
    created->ensure_table();
  } catch (const std::exception& error) {
    VLOG_WARN(reader_routes_log(), "读者模拟表初始化失败（首次使用时会自动重试）: {}",
              error.what());
    return *created.release();  // answers this request; the next one tries again
  }
  kept = std::move(created);
  return *kept;
}

// Maps the avg_ columns of a row to the names used in the answer, for example avg_churn_risk to
// churn_risk. An absent column becomes null; it is tested first because operator[] on a const JSON
// object requires the key to exist.
OrderedJson stored_avg_scores(const PlainJson& row) {
  const auto value = [&row](const char* column) {
    return row.contains(column) ? row[column] : PlainJson();
  };
  return {{"suspense_retention", value("avg_suspense_retention")},
          {"thrill_score", value("avg_thrill_score")},
          {"churn_risk", value("avg_churn_risk")},
          {"emotional_resonance", value("avg_emotional_resonance")}};
}

// Returns an array whatever the column holds, so callers can loop over it without checks. With
// exceptions turned off, malformed text parses to a discarded value, which is not an array and so
// ends as an empty one, just like an absent or non-text column.
PlainJson decoded_feedbacks(const PlainJson& row) {
  if (!row.contains("feedbacks_json") || !row["feedbacks_json"].is_string())
    return PlainJson::array();
  PlainJson decoded = PlainJson::parse(row["feedbacks_json"].get<std::string>(), nullptr,
                                       /*allow_exceptions=*/false);
  return decoded.is_array() ? decoded : PlainJson::array();
}

OrderedJson success(OrderedJson data) { return {{"success", true}, {"data", std::move(data)}}; }

// Failures arrive in two ways: as an exception, answered with 500, or as a report marked as an
// error placeholder, answered with 400 or 502. Both are dealt with before the save, so a
// placeholder is not stored as a result.
http::Response simulate(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = static_cast<int>(request.path_int("chapter_number"));
  reader::ChapterReaderReport report;
  try {
    report = reader_service().simulate(novel_id, number);
  } catch (const std::exception& error) {
    throw http::HttpError(500, "读者模拟分析失败: " + text::error_kind(error) + ": " +
                                   vellumor::text::error_text(error));
  }
  if (report.is_error_placeholder) {
    // The cause is recognised by the wording of the message, so these two phrases must match what
    // the service writes. A message containing "章节内容为空" gives 400, since the chapter itself has to
    // change; one without either phrase, an empty message included, gives 502.
    const bool author_error = report.error_message.find("章节不存在") != std::string::npos ||
                              report.error_message.find("章节内容为空") != std::string::npos;
    const int status = author_error ? 400 : 502;
    VLOG_WARN(reader_routes_log(), "读者模拟错误占位 novel={} ch={} status={}: {}", novel_id,
              number, status, report.error_message);
    throw http::HttpError(
        status, report.error_message.empty() ? std::string("读者模拟失败") : report.error_message);
  }
  OrderedJson data = reader::report_json(report);
  // Describes the save apart from the analysis. It starts as not persisted with no error, and one
  // of the two fields changes below depending on how the save ends.
  OrderedJson meta = {{"persisted", false}, {"persist_error", nullptr}};
  try {
    OrderedJson feedbacks = OrderedJson::array();
    for (const auto& feedback : report.feedbacks)
      feedbacks.push_back(reader::feedback_json(feedback));
    // The dump and parse turn the ordered JSON into the plain JSON type that save() is given. This
    // must happen before data is moved into the answer further down.
    reader_repository().save(novel_id, number, report.overall_readability,
                             report.chapter_hook_strength, report.pacing_verdict,
                             PlainJson::parse(data["avg_scores"].dump()),
                             json_text::dump_unescaped(feedbacks));
    meta["persisted"] = true;
  } catch (const std::exception& error) {
    VLOG_ERROR(reader_routes_log(), "读者模拟结果持久化失败 novel={} ch={}: {}", novel_id, number,
               error.what());
    meta["persist_error"] = text::error_kind(error) + ": " + error.what();
  }
  OrderedJson answer = success(std::move(data));
  answer["meta"] = std::move(meta);
  return http::Response::json(answer);
}

// Serves the latest stored simulation of a chapter without starting a new one. The missing-row
// error is thrown outside the try, so it is not turned into a 500.
http::Response newest(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = static_cast<int>(request.path_int("chapter_number"));
  std::optional<PlainJson> row;
  try {
    row = reader_repository().get_latest(novel_id, number);
  } catch (const std::exception& error) {
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
  if (!row) {
    throw domain::EntityNotFoundError(
        "ReaderSimulation", novel_id + "/chapter-" + std::to_string(number),
        "第" + std::to_string(number) + "章尚无读者模拟记录，请先调用 POST 接口分析");
  }
  return http::Response::json(success({{"novel_id", novel_id},
                                       {"chapter_number", (*row)["chapter_number"]},
                                       {"overall_readability", (*row)["overall_readability"]},
                                       {"chapter_hook_strength", (*row)["chapter_hook_strength"]},
                                       {"pacing_verdict", (*row)["pacing_verdict"]},
                                       {"avg_scores", stored_avg_scores(*row)},
                                       {"feedbacks", decoded_feedbacks(*row)},
                                       {"analyzed_at", (*row)["created_at"]}}));
}

// Lists the stored simulations of a novel with their scores but without the reader feedback. A
// novel with no rows gets an empty list and a total of 0.
http::Response overview(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  try {
    OrderedJson chapters = OrderedJson::array();
    for (const PlainJson& row : reader_repository().list_by_novel(novel_id)) {
      chapters.push_back({{"chapter_number", row["chapter_number"]},
                          {"overall_readability", row["overall_readability"]},
                          {"chapter_hook_strength", row["chapter_hook_strength"]},
                          {"avg_scores", stored_avg_scores(row)},
                          {"analyzed_at", row["created_at"]}});
    }
    // Counted before the array is moved into the answer, because its size cannot be relied on
    // afterwards.
    const std::size_t total = chapters.size();
    return http::Response::json(
        success({{"novel_id", novel_id}, {"chapters", std::move(chapters)}, {"total", total}}));
  } catch (const std::exception& error) {
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

// Returns the rows the repository selects for the threshold, each with a few pain points gathered
// from its reader feedback. The selection itself is left to the repository; nothing is filtered by
// score here.
http::Response churn_alerts(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const double threshold = *request.query_number("threshold");
  try {
    OrderedJson alerts = OrderedJson::array();
    for (const PlainJson& row : reader_repository().get_high_churn_chapters(novel_id, threshold)) {
      std::vector<std::string> pain_points;
      for (const PlainJson& feedback : decoded_feedbacks(row)) {
        // Feedback comes from stored JSON, so its shape is checked before use. An entry without a
        // pain_points array is skipped and the others still count.
        if (!feedback.is_object() || !feedback.contains("pain_points") ||
            !feedback["pain_points"].is_array())
          continue;
        for (const PlainJson& point : feedback["pain_points"]) {
          // The limit of six is per chapter, across its readers, not per reader. With readers
          // giving 4, 4 and 2 points, the answer holds the first reader's four and the second's
          // first two. A point that is not text is kept as its JSON form.
          if (pain_points.size() < 6)
            pain_points.push_back(point.is_string() ? point.get<std::string>() : point.dump());
        }
      }
      alerts.push_back({{"chapter_number", row["chapter_number"]},
                        {"avg_churn_risk", row["avg_churn_risk"]},
                        {"pain_points", pain_points},
                        {"pacing_verdict", row["pacing_verdict"]},
                        {"analyzed_at", row["created_at"]}});
    }
    const std::size_t total = alerts.size();
    return http::Response::json(success({{"novel_id", novel_id},
                                         {"threshold", threshold},
                                         {"alerts", std::move(alerts)},
                                         {"total", total}}));
  } catch (const std::exception& error) {
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

}  // namespace

http::RouteGroup build_reader_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/reader");
  // The bounds are those of int, so the handlers can narrow the path value with static_cast
  // without changing it.
  group.path_param(
      "chapter_number",
      schema::integer().ge(std::numeric_limits<int>::min()).le(std::numeric_limits<int>::max()));
  group.post("/novels/{novel_id}/chapters/{chapter_number}/simulate", simulate).runs_long();
  group.get("/novels/{novel_id}/chapters/{chapter_number}/simulation", newest);
  group.get("/novels/{novel_id}/simulations", overview);
  group.get("/novels/{novel_id}/churn-alerts", churn_alerts)
      .query("threshold", schema::number().default_value(60.0));
  return group;
}

}  // namespace vellumor::interfaces
