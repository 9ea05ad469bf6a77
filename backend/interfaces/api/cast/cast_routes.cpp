/*
 * Builds the routes that read a book's cast, plan the characters of a chapter, and read or
 * calibrate memory atoms. The graph, search and coverage routes call the cast service directly.
 * The narrative-state routes run inside narrative_state_answer, which logs an unexpected failure
 * and answers it with 500, while chosen HTTP errors and missing records pass through. A cast plan
 * is computed, applied if asked, then shaped by schedule_answer. The three calibration routes
 * share one body schema and one function and differ in the status and action they send.
 */
#include "interfaces/api/cast/cast_routes.h"

#include <nlohmann/json.hpp>

#include "application/cast/cast_service.h"
#include "application/ports/narrative_state_services.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/file_storage.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;

using Json = nlohmann::ordered_json;

// The logger is a function-local static, fetched on first use and not during program start.
auto& cast_routes_log() {
  static auto logger = logging::get_logger("cast");
  return logger;
}

constexpr const char* kAtomNotFound = "memory atom not found";

// Runs a narrative-state read or write; a failure is answered 500 with its
// text (and logged), since the author needs to know what went wrong.
template <typename Work>
http::Response narrative_state_answer(const char* what, Work&& work) {
  // `work` builds the whole response, so a failure while the record is turned into JSON is caught
  // here too.
  try {
    // Handlers are tried in order, so the two rethrows must stay above std::exception. An
    // HttpError already carries its status and a missing record has its own answer further out;
    // the last clause would turn them into 500.
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    // `what` only labels the log line; the answer carries just the error's text.
    VLOG_ERROR(cast_routes_log(), "{} 失败: {}", what, error.what());
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

// Shapes a plan for the answer without changing it. A slot's notes are flattened, and of them only
// scene_function and needs_review are shown.
Json schedule_answer(const application::character::ChapterCastPlan& plan) {
  Json cast = Json::array();
  for (const auto& slot : plan.slots) {
    cast.push_back(Json{{"character_id", slot.character_id},
                        {"name", slot.name},
                        {"importance", slot.importance},
                        {"is_new_suggestion", slot.is_new_suggestion},
                        {"scene_function", slot.notes.scene_function},
                        {"needs_review", slot.notes.needs_review}});
  }
  Json hints = Json::array();
  for (const auto& name : plan.new_character_hints()) {
    // At most ten hints are answered: of 14 names the first ten are kept, in the plan's order. The
    // candidates below have no such limit, so the two lists can differ in length.
    if (hints.size() >= 10) break;
    hints.push_back(name);
  }
  Json candidates = Json::array();
  for (const auto& candidate : plan.new_character_candidates)
    candidates.push_back(candidate.to_dict());
  return Json{{"chapter_number", plan.chapter_number},
              {"cast", std::move(cast)},
              {"new_character_hints", std::move(hints)},
              {"new_character_candidates", std::move(candidates)},
              {"generated_context", plan.generated_context},
              {"scheduling_log", plan.scheduling_log}};
}

// `status` is the state asked for the atom and `action` is what the author did. Confirm and
// promote both send "confirmed", so only the action tells them apart.
http::Response calibrate(http::Request& request, const char* status, const char* action) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string atom_id = request.path_text("atom_id");
  const Json& body = request.json();
  // The body may be left out, so each test guards the next: indexing a const json by "note" is
  // valid only once the key is known to exist. Without a usable text the note is "".
  const std::string note = body.is_object() && body.contains("note") && body["note"].is_string()
                               ? body["note"].get<std::string>()
                               : "";
  return narrative_state_answer("memory-atom/calibrate", [&] {
    const auto atom = providers::get_narrative_memory_service()->update_status(
        novel_id, atom_id, status, action, note);
    // An empty result means the atom was not found. The error thrown here passes through
    // narrative_state_answer unchanged, so it does not become a 500.
    if (!atom) throw domain::EntityNotFoundError("MemoryAtom", atom_id, kAtomNotFound);
    return http::Response::json(Json{{"ok", true}, {"atom", *atom}});
  });
}

std::shared_ptr<application::CastService> cast_service() { return providers::get_cast_service(); }

}  // namespace

http::RouteGroup build_cast_routes(const AppContext& /*context*/) {
  http::RouteGroup group;
  // Refuses chapter 0 and negative chapters in this group's paths. The schedule route takes its
  // chapter from the body, so its schema repeats the rule.
  group.path_param("chapter_number", integer().ge(1));

  group.get("/novels/{novel_id}/cast", [](http::Request& request) {
    return http::Response::json(
        application::to_json(cast_service()->get_cast_graph(request.path_text("novel_id"))));
  });

  group
      .get("/novels/{novel_id}/cast/search",
           [](http::Request& request) {
             return http::Response::json(cast_service()->search_cast(
                 request.path_text("novel_id"), request.query_text("q").value_or("")));
           })
      .query("q", string());

  group.get("/novels/{novel_id}/cast/coverage", [](http::Request& request) {
    // A path that file storage refuses as unsafe is answered 400; other exceptions leave the
    // handler as they are, since this route does not use narrative_state_answer.
    try {
      return http::Response::json(cast_service()->get_cast_coverage(request.path_text("novel_id")));
    } catch (const persistence::UnsafeStoragePathError& error) {
      throw http::HttpError(400, vellumor::text::error_text(error));
    }
  });

  group
      .post("/novels/{novel_id}/cast/schedule",
            [](http::Request& request) {
              const Json& body = request.json();
              const std::string novel_id = request.path_text("novel_id");
              // Indexed directly because the schema requires it. The fallbacks for outline and
              // mode below repeat the schema's defaults, so change both together.
              const int chapter_number = body["chapter_number"].get<int>();
              const std::string outline = body.value("outline", std::string());
              const std::string mode = body.value("mode", std::string("suggest"));
              return narrative_state_answer("cast/schedule", [&] {
                auto kernel = providers::get_character_narrative_kernel();
                auto plan = kernel->plan_cast(novel_id, chapter_number, outline,
                                              application::ports::CastPlanOptions{});
                // Exactly "apply" writes; any other mode only suggests.
                if (mode == "apply") kernel->apply_cast_plan(plan, true);
                // The answer shows the plan in either mode. With "apply" it is reached only after
                // the write has returned, so a write that throws answers 500 and no plan.
                return http::Response::json(schedule_answer(plan));
              });
            })
      .body(object("CastScheduleRequest", {{"chapter_number", integer().ge(1)},
                                           {"outline", string().default_value("")},
                                           {"mode", string().default_value("suggest")}}));
  group.get("/novels/{novel_id}/characters/{character_id}/narrative-profile",
            [](http::Request& request) {
              return narrative_state_answer("characters/narrative-profile", [&] {
                return http::Response::json(
                    providers::get_character_narrative_kernel()->get_character_narrative_profile(
                        request.path_text("novel_id"), request.path_text("character_id")));
              });
            });
  group.get("/novels/{novel_id}/entities/{entity_id}/memory", [](http::Request& request) {
    const std::string entity_id = request.path_text("entity_id");
    return narrative_state_answer("entities/memory", [&] {
      const auto atoms = providers::get_narrative_memory_service()->atoms_for_entity(
          request.path_text("novel_id"), entity_id);
      return http::Response::json(Json{{"entity_id", entity_id}, {"atoms", atoms}});
    });
  });
  group.get("/novels/{novel_id}/characters/{character_id}/projection", [](http::Request& request) {
    // Stands before the wrapper, so the book is checked before the projection service is asked for
    // anything.
    require_novel_exists(request.path_text("novel_id"));
    return narrative_state_answer("characters/projection", [&] {
      // Made afresh from what is stored, and stored nowhere: a read that
      // wrote rows did so for any id, another book's character's too.
      return http::Response::json(providers::get_character_projection_service()->read_projection(
          request.path_text("novel_id"), request.path_text("character_id")));
    });
  });
  group.get(
      "/novels/{novel_id}/chapters/{chapter_number}/memory-candidates", [](http::Request& request) {
        const int chapter_number = static_cast<int>(request.path_int("chapter_number"));
        return narrative_state_answer("chapters/memory-candidates", [&] {
          const auto candidates = providers::get_narrative_memory_service()->candidates_for_chapter(
              request.path_text("novel_id"), chapter_number);
          return http::Response::json(
              Json{{"chapter_number", chapter_number}, {"candidates", candidates}});
        });
      });
  // Shared by the three routes below. Both the body and its note may be left out: no body, {} and
  // {"note": ""} all give update_status an empty note.
  const Schema calibration =
      object("MemoryCalibrationRequest", {{"note", string().default_value("")}}).optional();
  group
      .post("/novels/{novel_id}/memory-atoms/{atom_id}/confirm",
            [](http::Request& request) { return calibrate(request, "confirmed", "confirm"); })
      .body(calibration);
  group
      .post("/novels/{novel_id}/memory-atoms/{atom_id}/reject",
            [](http::Request& request) { return calibrate(request, "rejected", "reject"); })
      .body(calibration);
  group
      .post("/novels/{novel_id}/memory-atoms/{atom_id}/promote",
            [](http::Request& request) { return calibrate(request, "confirmed", "promote"); })
      .body(calibration);
  return group;
}

}  // namespace vellumor::interfaces
