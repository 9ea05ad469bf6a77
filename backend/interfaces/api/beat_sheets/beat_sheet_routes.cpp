#include "interfaces/api/beat_sheets/beat_sheet_routes.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/beat_sheet_service.h"
#include "application/planning/planning_context.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "interfaces/container/app_container.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto& log() {
  static auto logger = logging::get_logger("interfaces.beat_sheet_routes");
  return logger;
}

const Schema& generate_request() {
  static const Schema kSchema =
      object("GenerateBeatSheetRequest", {{"chapter_id", string()}, {"outline", string()}});
  return kSchema;
}

// A fresh service per request over the process's database and model service.
// Members in construction order: the service borrows the ones before it.
struct BeatSheetScope {
  explicit BeatSheetScope(persistence::DatabaseConnection& db)
      : beat_sheets(db),
        chapters(db),
        storylines(db),
        cast(db),
        llm(get_container()->get_llm_service()),
        service(beat_sheets, chapters, *llm, &storylines, &cast, nullptr,
                get_container()->get_vector_store() != nullptr,
                application::current_planning_bible_source() != nullptr) {
    VLOG_DEBUG(log(), "BeatSheetService built with the process's model service");
  }

  persistence::SqliteBeatSheetRepository beat_sheets;
  persistence::SqliteChapterRepository chapters;
  persistence::SqliteStorylineRepository storylines;
  persistence::SqliteCastRepository cast;
  std::shared_ptr<domain::LLMService> llm;
  application::BeatSheetService service;
};

// Any failure but a deliberate HTTP answer is a 500 with its own text.
template <typename Work>
http::Response answer(const char* what, Work work) {
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(log(), "Failed to {} beat sheet: {}", what, error.what());
    throw http::HttpError(500, error.what());
  }
}

}  // namespace

http::RouteGroup build_beat_sheet_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/beat-sheets");

  group
      .post("/generate",
            [](http::Request& request) {
              return answer("generate", [&] {
                const Json& body = request.json();
                BeatSheetScope scope(persistence::get_database());
                const auto beat_sheet = scope.service.generate_beat_sheet(body["chapter_id"].get<std::string>(),
                                                                          body["outline"].get<std::string>());
                return http::Response::json(application::beat_sheet_to_json(beat_sheet));
              });
            })
      .body(generate_request());

  group.get("/{chapter_id}", [](http::Request& request) {
    return answer("get", [&] {
      BeatSheetScope scope(persistence::get_database());
      const auto beat_sheet = scope.service.get_beat_sheet(request.path_text("chapter_id"));
      if (!beat_sheet) throw http::HttpError(404, "Beat sheet not found");
      return http::Response::json(application::beat_sheet_to_json(*beat_sheet));
    });
  });

  group.delete_("/{chapter_id}", [](http::Request& request) {
    return answer("delete", [&] {
      BeatSheetScope scope(persistence::get_database());
      scope.service.delete_beat_sheet(request.path_text("chapter_id"));
      return http::Response::json(Json{{"success", true}, {"message", "Beat sheet deleted"}});
    });
  });

  return group;
}

}  // namespace vellumor::interfaces
