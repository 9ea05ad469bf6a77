/*
 * Maps the planning URLs onto the planning service, the stored progress records and the stream
 * functions, and decides how each failure reaches the client. The plain routes that call the
 * service run inside guarded, which turns exception types into HTTP statuses. The macro streams
 * and the macro job check the book first, while a 404 can still be given, and only then start
 * work. Routes that take an act or chapter id compare its owner with the optional novel_id query.
 * Ranges in the request schemas matter to the handlers, which narrow numbers to int without
 * checking again.
 */
#include "interfaces/api/planning/continuous_planning_routes.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_merge_engine.h"
#include "application/planning/macro_plan_progress.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "domain/shared/identifiers.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "interfaces/api/novels/named_book.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/api/planning/macro_plan_job.h"
#include "interfaces/api/planning/planning_streams.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// One side of the grid, from 1 to 10. With every side left out the plan has 3 parts, 9 volumes and
// 27 acts; the largest request is 10 x 10 x 10, or 1000 acts.
Schema grid_count() { return integer().ge(1).le(10).default_value(3); }

// The defaults work on two levels: a body without "structure" takes the whole 3/3/3 object, and
// one with only {"parts": 2} becomes 2/3/3. start_macro_plan_job reads these keys with at(), which
// throws on a missing key, so a field dropped here turns into a failed start there.
const Schema& macro_plan_request() {
  static const Schema kSchema = object(
      "MacroPlanRequest",
      {{"target_chapters", integer().ge(10).le(1000).default_value(100)},
       {"structure",
        object("StructurePreference", {{"parts", grid_count()},
                                       {"volumes_per_part", grid_count()},
                                       {"acts_per_volume", grid_count()}})
            .default_value(Json{{"parts", 3}, {"volumes_per_part", 3}, {"acts_per_volume", 3}})}});
  return kSchema;
}

// Checks only that "structure" is a list of objects. What the objects hold is left to the
// service's confirmation.
const Schema& macro_confirm_request() {
  static const Schema kSchema = object("MacroPlanConfirmRequest", {{"structure", list(dict())}});
  return kSchema;
}

// The body as a whole has a default, so a POST without one is read as a null chapter_count.
// body_count then turns that null into "no count asked for".
const Schema& act_chapters_request() {
  static const Schema kSchema =
      object("ActChaptersRequest", {{"chapter_count", integer().ge(3).le(20).optional()}})
          .default_value(Json{{"chapter_count", nullptr}});
  return kSchema;
}

const Schema& act_chapters_confirm_request() {
  static const Schema kSchema = object("ActChaptersConfirmRequest", {{"chapters", list(dict())}});
  return kSchema;
}

// The upper bound is the largest int because the handler reads the value with get<int>(), which
// narrows a larger JSON number silently instead of refusing it.
const Schema& continue_request() {
  static const Schema kSchema =
      object("ContinuePlanningRequest",
             {{"current_chapter", integer().ge(1).le(std::numeric_limits<int>::max())}});
  return kSchema;
}

// Narrows the query's 64-bit number. The cast loses nothing because the route that uses it limits
// the value to 2 through 20; a new caller needs a bound of its own.
std::optional<int> optional_count(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// A missing key and an explicit null mean the same: the caller named no count. The null test has
// to come before get<int>(), which throws on null.
std::optional<int> body_count(const Json& body) {
  const auto it = body.find("chapter_count");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<int>();
}

// Runs one service call: a missing act or a refused confirmation answers
// 404 with its own text when `refusals_are_404`; a confirmation that would
// replace written text or move other chapters 409, a node that is no act
// 422; any other failure 500 with the route's prefix.
template <typename Work>
http::Response guarded(const char* failure_prefix, bool refusals_are_404, Work work) {
  // The order of the handlers carries the meaning. The specific types stand before std::exception,
  // which would otherwise take every standard exception and flatten it into a 500.
  try {
    return work();
  } catch (const http::HttpError&) {
    // Work may already have chosen its status, such as the 409 with a conflict list from macro
    // confirm. Passing it on untouched keeps that status and body.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    // Passed on whatever refusals_are_404 says, so a missing node is never given the route's 500
    // prefix here.
    throw;
  } catch (const application::ActPlanningConflict& error) {
    throw http::HttpError(409, vellumor::text::error_text(error));
  } catch (const application::NotAnActError& error) {
    throw http::HttpError(422, vellumor::text::error_text(error));
  } catch (const application::ActNotFoundError& error) {
    // The same exception has two answers: the chapter routes pass true and give a 404 with the
    // bare text, while the continue route passes false and gives a 500 that starts with its own
    // prefix.
    if (refusals_are_404) throw http::HttpError(404, vellumor::text::error_text(error));
    throw http::HttpError(500, failure_prefix + std::string(vellumor::text::error_text(error)));
  } catch (const application::ActPlanningRefused& error) {
    if (refusals_are_404) throw http::HttpError(404, vellumor::text::error_text(error));
    throw http::HttpError(500, failure_prefix + std::string(vellumor::text::error_text(error)));
  } catch (const std::exception& error) {
    // Model failures are tried first, since they have an answer of their own. Only an error that
    // is not recognised as one becomes the prefixed 500.
    if (auto failure = http::model_failure_http_error(error)) throw *failure;
    throw http::HttpError(500, failure_prefix + std::string(vellumor::text::error_text(error)));
  }
}

// The envelope of the read routes: progress, result, tree, act and chapter. Answers from generate,
// confirm and continue go out as the service built them, without this wrapper.
Json success_with_data(Json data) { return Json{{"success", true}, {"data", std::move(data)}}; }

// A stream or job for a book that does not exist would spend a model call
// (or watch for an hour) for nothing: 404 before anything starts.
std::string known_novel(const http::Request& request) {
  std::string novel_id = request.path_text("novel_id");
  bool known = false;
  // Building the NovelId can throw for a malformed id, so it sits inside the try together with the
  // lookup. Other exception types, such as a failing store, are not caught and are not mistaken
  // for an unknown book.
  try {
    known = providers::get_novel_repository()->exists(domain::NovelId(novel_id));
  } catch (const std::invalid_argument&) {
    known = false;  // an id no book can have
  }
  // A malformed id and a well-formed one without a book end in the same 404.
  if (!known) throw novel_not_found(novel_id);
  return novel_id;
}

// An act named by its id alone is refused unless it is the named book's.
void require_act_of_named_book(const http::Request& request, const std::string& act_id) {
  // With no book named in the request there is nothing to compare, so the act is not even loaded
  // and the service call that follows deals with a missing one.
  if (!named_book(request)) return;
  const auto act = providers::get_story_node_repository()->get_by_id(act_id);
  // An act that was not found is passed on as having no owner, which keeps it distinct from an act
  // owned by another book.
  refuse_other_book(request, act ? std::optional<std::string>(act->novel_id) : std::nullopt,
                    "StoryNode", act_id, "幕节点不存在: " + act_id);
}

}  // namespace

http::RouteGroup build_continuous_planning_routes(const AppContext& /*context*/) {
  // Handlers fetch their repositories and service from the providers on each request, so the group
  // itself holds no planning state.
  http::RouteGroup group("/planning");

  group.get("/novels/{novel_id}/macro/stream", [](http::Request& request) {
    // The capture is evaluated while the handler still runs, before the stream is created. An
    // unknown book therefore throws here and gets a real 404. The id is captured by value because
    // the stream's callback must not depend on the request.
    return streaming::long_event_stream(
        [novel_id = known_novel(request)](streaming::SseWriter& out) {
          stream_macro_plan(out, novel_id);
        });
  });

  group
      .post("/novels/{novel_id}/macro/generate",
            [](http::Request& request) {
              const std::string novel_id = known_novel(request);
              // Needs no guarded around it: a job that cannot be scheduled already throws an
              // HttpError with the route's own text.
              start_macro_plan_job(novel_id, request.json());
              // 202 says that the run was accepted, not that a plan exists. The client learns the
              // outcome from the progress and result routes.
              return http::Response::json(
                  Json{{"success", true}, {"task_started", true}, {"novel_id", novel_id}}, 202);
            })
      .body(macro_plan_request());

  group.get("/novels/{novel_id}/macro/progress/stream", [](http::Request& request) {
    // Follows whatever run the book has and starts none. The book is checked in the capture,
    // before the stream opens.
    return streaming::long_event_stream(
        [novel_id = known_novel(request)](streaming::SseWriter& out) {
          watch_macro_plan_progress(out, novel_id);
        });
  });

  group.get("/novels/{novel_id}/macro/progress", [](http::Request& request) {
    return http::Response::json(
        success_with_data(application::get_macro_plan_progress(request.path_text("novel_id"))));
  });

  group.get("/novels/{novel_id}/macro/result", [](http::Request& request) {
    return http::Response::json(
        success_with_data(application::get_macro_plan_result(request.path_text("novel_id"))));
  });

  group
      .post("/novels/{novel_id}/macro/confirm",
            [](http::Request& request) {
              return guarded("确认宏观规划失败: ", false, [&] {
                require_novel_exists(request.path_text("novel_id"));
                Json structure = request.json()["structure"];
                // The conflict is caught inside the work because only here is its type known. Left
                // to guarded, it would be reduced to a line of text and the list the client needs
                // would be lost.
                try {
                  return http::Response::json(
                      providers::get_continuous_planning_service()->confirm_macro_plan_safe(
                          request.path_text("novel_id"), structure));
                } catch (const application::MergeConflictException& conflict) {
                  Json conflicts = Json::array();
                  for (const auto& item : conflict.conflicts()) conflicts.push_back(item.to_dict());
                  throw http::HttpError::structured(
                      409, Json{{"error", "MERGE_CONFLICT"},
                                {"message", vellumor::text::error_text(conflict)},
                                {"conflicts", conflicts}});
                }
              });
            })
      .body(macro_confirm_request());

  group
      .get("/acts/{act_id}/chapters/stream",
           [](http::Request& request) {
             // Everything the stream needs is read from the request now and copied into the
             // callback, so a bad parameter can still fail as an ordinary request.
             const std::string act_id = request.path_text("act_id");
             const std::optional<int> count = optional_count(request.query_int("chapter_count"));
             const std::optional<std::string> book = named_book(request);
             return streaming::long_event_stream([act_id, count, book](streaming::SseWriter& out) {
               stream_act_chapters(out, act_id, count, book);
             });
           })
      .query("chapter_count", integer().ge(2).le(20).optional())
      .query("novel_id", string().optional());

  group
      .post("/acts/{act_id}/chapters/generate",
            [](http::Request& request) {
              return guarded("生成章节规划失败: ", true, [&] {
                // Ownership is checked before the service is called, so a request that names the
                // wrong book is refused without spending a model call.
                require_act_of_named_book(request, request.path_text("act_id"));
                Json answer = providers::get_continuous_planning_service()->plan_act_chapters(
                    request.path_text("act_id"), body_count(request.json()));
                // A failed model call or an answer that cannot be used is
                // the model's failure, not a plan to show: answered as such.
                if (const auto code = answer.find("error_code");
                    code != answer.end() && code->is_string()) {
                  // The text is "message" when present, otherwise "error", otherwise empty. An
                  // answer of {"error_code": "x", "error": "no reply"} gives "no reply".
                  const std::string message =
                      answer.value("message", answer.value("error", std::string()));
                  throw http::model_failure_answer(code->get<std::string>(), message);
                }
                return http::Response::json(std::move(answer));
              });
            })
      .body(act_chapters_request())
      .query("novel_id", string().optional())
      .runs_long();

  group
      .post("/acts/{act_id}/chapters/confirm",
            [](http::Request& request) {
              // With true, an unknown act or a refused plan is a 404 here, while a conflict stays
              // a 409 and a node that is no act a 422.
              return guarded("确认章节规划失败: ", true, [&] {
                require_act_of_named_book(request, request.path_text("act_id"));
                return http::Response::json(
                    providers::get_continuous_planning_service()->confirm_act_planning(
                        request.path_text("act_id"), request.json()["chapters"]));
              });
            })
      .body(act_chapters_confirm_request())
      .query("novel_id", string().optional());

  group
      .post(
          "/novels/{novel_id}/continue",
          [](http::Request& request) {
            // Passes false, so an act that is missing during the decision is a 500 with this
            // prefix: the client named a book and a chapter, not an act.
            return guarded("续规划失败: ", false, [&] {
              return http::Response::json(
                  providers::get_continuous_planning_service()->continue_planning(
                      request.path_text("novel_id"), request.json()["current_chapter"].get<int>()));
            });
          })
      .body(continue_request())
      .runs_long();

  group
      .post("/acts/{act_id}/create-next",
            [](http::Request& request) {
              return guarded("创建下一幕失败: ", true, [&] {
                const std::string act_id = request.path_text("act_id");
                const auto service = providers::get_continuous_planning_service();
                // The act is loaded even when no novel_id is given, because the book handed to
                // create_next_act_auto comes from the stored act and not from the request.
                const auto act = service->story_node_repo().get_by_id(act_id);
                if (!act) throw domain::EntityNotFoundError("StoryNode", act_id, "幕节点不存在");
                refuse_other_book(request, act->novel_id, "StoryNode", act_id, "幕节点不存在");
                return http::Response::json(service->create_next_act_auto(act->novel_id, act_id));
              });
            })
      .query("novel_id", string().optional())
      .runs_long();

  group.get("/novels/{novel_id}/structure", [](http::Request& request) {
    return guarded("获取结构树失败: ", false, [&] {
      const auto service = providers::get_continuous_planning_service();
      return http::Response::json(success_with_data(service->story_node_repo()
                                                        .get_tree(request.path_text("novel_id"))
                                                        .to_hierarchical_dict()));
    });
  });

  group
      .get("/acts/{act_id}",
           [](http::Request& request) {
             // The false does not hide a missing act: EntityNotFoundError passes through guarded
             // unchanged and only other failures take the prefix.
             return guarded("获取幕详情失败: ", false, [&] {
               const std::string act_id = request.path_text("act_id");
               const auto act = providers::get_story_node_repository()->get_by_id(act_id);
               if (!act) throw domain::EntityNotFoundError("StoryNode", act_id, "幕不存在");
               refuse_other_book(request, act->novel_id, "StoryNode", act_id, "幕不存在");
               return http::Response::json(success_with_data(act->to_dict()));
             });
           })
      .query("novel_id", string().optional());

  group
      .get("/chapters/{chapter_id}",
           [](http::Request& request) {
             return guarded("获取章节详情失败: ", false, [&] {
               const std::string chapter_id = request.path_text("chapter_id");
               const auto chapter = providers::get_story_node_repository()->get_by_id(chapter_id);
               if (!chapter)
                 throw domain::EntityNotFoundError("StoryNode", chapter_id, "章节不存在");
               refuse_other_book(request, chapter->novel_id, "StoryNode", chapter_id, "章节不存在");
               // Starts as an array on purpose. A default Json is null, so a chapter without
               // elements would otherwise answer null in place of [].
               Json elements = Json::array();
               for (const auto& element :
                    providers::get_chapter_element_repository()->get_by_chapter(chapter_id)) {
                 elements.push_back(element.to_dict());
               }
               return http::Response::json(success_with_data(
                   Json{{"chapter", chapter->to_dict()}, {"elements", std::move(elements)}}));
             });
           })
      .query("novel_id", string().optional());

  return group;
}

}  // namespace vellumor::interfaces
