/*
 * Serves a chapter's beat sheet over HTTP: generating, reading and deleting it. Each handler runs
 * its work inside one wrapper that settles how failures are answered, checks which book owns the
 * chapter, and only then calls the beat sheet service. Generating demands a chapter that exists,
 * while reading and deleting look up the owner only when the request names a book.
 */
#include "interfaces/api/beat_sheets/beat_sheet_routes.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/planning/beat_sheet_service.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/novels/named_book.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

auto& beat_sheet_routes_log() {
  static auto logger = logging::get_logger("interfaces.beat_sheet_routes");
  return logger;
}

// Neither field is marked optional, and the generate handler reads both as texts without a check
// of its own.
const Schema& generate_request() {
  static const Schema kSchema =
      object("GenerateBeatSheetRequest", {{"chapter_id", string()}, {"outline", string()}});
  return kSchema;
}

// Handed over both for a chapter without a sheet and for a chapter of another book, so the two
// cases share one wording.
constexpr const char* kNoBeatSheet = "本章还没有节拍表，请先生成节拍表";

// Any failure but a deliberate HTTP answer is a 500 with its own text.
template <typename Work>
http::Response beat_sheet_answer(const char* what, Work work) {
  // The first matching handler wins, so the two rethrowing clauses must stay ahead of the general
  // one. Behind it, a missing chapter would turn into a 500 instead of keeping its own answer.
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(beat_sheet_routes_log(), "Failed to {} beat sheet: {}", what,
               vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

}  // namespace

http::RouteGroup build_beat_sheet_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/beat-sheets");

  group
      .post("/generate",
            [](http::Request& request) {
              // Capturing by reference is fine here because the wrapper runs the work before it
              // returns.
              return beat_sheet_answer("generate", [&] {
                const Json& body = request.json();
                const std::string chapter_id = body["chapter_id"].get<std::string>();
                // A beat sheet is keyed by its chapter alone: one stored for an
                // id that is no chapter (or, asked from a book's page, not that
                // book's) would be a sheet of no book that nothing reads.
                const auto owner = book_of_chapter(chapter_id);
                // Both refusals come before the service is fetched, so no model call is spent on a
                // chapter that is unknown or belongs to another book.
                if (!owner) throw domain::EntityNotFoundError("Chapter", chapter_id);
                refuse_other_book(request, owner, "Chapter", chapter_id,
                                  domain::not_found_message("Chapter", chapter_id));
                auto service = providers::get_beat_sheet_service();
                const auto beat_sheet =
                    service->generate_beat_sheet(chapter_id, body["outline"].get<std::string>());
                return http::Response::json(application::beat_sheet_to_json(beat_sheet));
              });
            })
      .body(generate_request())
      .query("novel_id", string().optional())
      .runs_long();

  group
      .get("/{chapter_id}",
           [](http::Request& request) {
             return beat_sheet_answer("get", [&] {
               // The owner is looked up only for a request that names a book; without one the
               // chapter id alone decides.
               if (named_book(request)) {
                 refuse_other_book(request, book_of_chapter(request.path_text("chapter_id")),
                                   "Beat sheet", request.path_text("chapter_id"), kNoBeatSheet);
               }
               auto service = providers::get_beat_sheet_service();
               const auto beat_sheet = service->get_beat_sheet(request.path_text("chapter_id"));
               // The service reports a missing sheet as an empty result. Throwing here turns it
               // into a not-found answer, which the wrapper lets through unchanged.
               if (!beat_sheet)
                 throw domain::EntityNotFoundError("Beat sheet", request.path_text("chapter_id"),
                                                   kNoBeatSheet);
               return http::Response::json(application::beat_sheet_to_json(*beat_sheet));
             });
           })
      .query("novel_id", schema::string().optional());

  group
      .delete_("/{chapter_id}",
               [](http::Request& request) {
                 return beat_sheet_answer("delete", [&] {
                   // Has to stand before the delete: checked afterwards, a request from one book's
                   // page would already have removed the sheet of another.
                   if (named_book(request)) {
                     refuse_other_book(request, book_of_chapter(request.path_text("chapter_id")),
                                       "Beat sheet", request.path_text("chapter_id"), kNoBeatSheet);
                   }
                   auto service = providers::get_beat_sheet_service();
                   // Deleting what is not there succeeds (none is left), and says so.
                   const bool deleted = service->delete_beat_sheet(request.path_text("chapter_id"));
                   return http::Response::json(
                       Json{{"success", true},
                            {"message", deleted ? "节拍表已删除" : "本章没有节拍表，无需删除"}});
                 });
               })
      .query("novel_id", schema::string().optional());

  return group;
}

}  // namespace vellumor::interfaces
