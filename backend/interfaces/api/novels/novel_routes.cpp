#include "interfaces/api/novels/novel_routes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/novels/novel_record_text.h"
#include "application/novels/novel_service.h"
#include "application/novels/record_answer_cache.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/shared_state/forget_autopilot_book.h"
#include "interfaces/api/bible/bible_generation_routes.h"
#include "interfaces/api/novels/manuscript_http_errors.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/api/novels/novel_schemas.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// A const JSON object's operator[] must not be asked for a key it lacks; a
// field the request left out reads as absent, like one sent as null.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<int> optional_int(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return found->get<int>();
}

application::CreateNovelInput create_input(const Json& body) {
  application::CreateNovelInput input;
  input.novel_id = body["novel_id"].get<std::string>();
  input.title = body["title"].get<std::string>();
  input.author = body["author"].get<std::string>();
  input.target_chapters = body["target_chapters"].get<int>();
  input.premise = body["premise"].get<std::string>();
  input.genre = body["genre"].get<std::string>();
  input.world_preset = body["world_preset"].get<std::string>();
  input.story_structure = body["story_structure"].get<std::string>();
  input.pacing_control = body["pacing_control"].get<std::string>();
  input.writing_style = body["writing_style"].get<std::string>();
  input.special_requirements = body["special_requirements"].get<std::string>();
  input.length_tier = optional_text(body, "length_tier");
  input.target_words_per_chapter = optional_int(body, "target_words_per_chapter");
  return input;
}

application::NovelUpdate update_of(const Json& body) {
  application::NovelUpdate update;
  update.title = optional_text(body, "title");
  update.author = optional_text(body, "author");
  update.target_chapters = optional_int(body, "target_chapters");
  update.premise = optional_text(body, "premise");
  update.target_words_per_chapter = optional_int(body, "target_words_per_chapter");
  if (!body["generation_prefs"].is_null()) update.generation_prefs = body["generation_prefs"];
  return update;
}

http::Response json_answer(const Json& body, int status = 200) {
  return http::Response::json(body, status);
}

// Book records up to this size are made whole and sent with their length;
// larger ones (or one whose size is not known yet) go out in pieces of
// about kRecordPieceBytes.
constexpr std::size_t kWholeRecordBytes = 1u << 20;
constexpr std::size_t kRecordPieceBytes = 64u << 10;

auto& novel_routes_log() {
  static auto logger = logging::get_logger("api.novels");
  return logger;
}

// The database's version now, or nullopt when it cannot be read: a failed
// probe only costs the cache.
std::optional<std::int64_t> current_version() {
  try {
    return providers::get_database().data_version();
  } catch (const std::exception& error) {
    VLOG_DEBUG(novel_routes_log(), "Database version unreadable, the record is read afresh: {}",
               error.what());
    return std::nullopt;
  }
}

// The book's record in `form` read by `read` and kept at `version`, taken
// before the read: should a commit land between the two, the version moves
// and the answer is not sent again. Nothing committed since the kept read
// means nothing in the record changed, whoever wrote (the worker too).
http::Response read_and_keep(
    const std::string& novel_id, application::RecordForm form, std::optional<std::int64_t> version,
    const std::function<std::optional<std::string>(bool* complete)>& read) {
  bool complete = true;
  auto answer = read(&complete);
  if (!answer) throw novel_not_found(novel_id);
  if (!version || !complete) return json_text_answer(std::move(*answer));
  auto kept = std::make_shared<const std::string>(std::move(*answer));
  application::record_answer_cache().keep(novel_id, form, *version, kept);
  return json_shared_answer(std::move(kept));
}

}  // namespace

http::RouteGroup build_novel_routes(const AppContext& context) {
  return build_novel_routes(context.services->storage(), context.services->manuscript());
}

http::RouteGroup build_novel_routes(const StorageModule& storage, ManuscriptModule& manuscript) {
  http::RouteGroup group("/novels");

  group
      .post("/",
            [&manuscript](http::Request& request) {
              return answer_manuscript_errors([&] {
                const application::NovelDTO made =
                    manuscript.novels().create_novel(create_input(request.json()));
                // A book deleted under this id may have left autopilot state
                // behind (a worker step still finishing): it is not this book's.
                runtime::forget_autopilot_book(made.id);
                return json_text_answer(made.to_json_text(), 201);
              });
            })
      .body(create_novel_request());

  group
      .get("/{novel_id}",
           [&manuscript](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             // The workbench reads the book's fields and lists its chapters by their
             // own route: a long book's whole record is tens of megabytes.
             const auto form = request.query()["include_chapters"].get<bool>()
                                   ? application::RecordForm::kWhole
                                   : application::RecordForm::kSummary;
             // An unchanged book is answered before anything is built for a read.
             const std::optional<std::int64_t> version = current_version();
             if (version) {
               if (auto kept = application::record_answer_cache().find(novel_id, form, *version)) {
                 return json_shared_answer(std::move(kept));
               }
             }
             if (form == application::RecordForm::kSummary) {
               return read_and_keep(novel_id, form, version, [&](bool* complete) {
                 return manuscript.novels().get_novel_summary_text(novel_id, complete);
               });
             }
             // A record known to be small is answered whole, on a kept connection.
             if (const std::size_t size = application::last_record_size(novel_id);
                 size > 0 && size < kWholeRecordBytes) {
               return read_and_keep(novel_id, form, version, [&](bool* complete) {
                 return manuscript.novels().get_novel_text(novel_id, complete);
               });
             }
             if (!manuscript.novels().has_novel(novel_id)) throw novel_not_found(novel_id);
             // A damaged chapters table is answered as such, not as a book without
             // chapters: once the pieces go out, the status can no longer say so.
             manuscript.novels().check_chapters_readable(novel_id);
             // A long book's record is tens of megabytes: it goes out as it is read,
             // so a client that takes it slowly, or not at all, holds a piece of it
             // and not the whole.
             return http::Response::json_stream([novel_id, &manuscript](http::EventSink& sink) {
               struct ClientGone {};
               try {
                 const bool found = manuscript.novels().write_novel_text(
                     novel_id,
                     [&](std::string_view piece) {
                       if (!sink.write(piece)) throw ClientGone();
                     },
                     kRecordPieceBytes);
                 if (!found)
                   throw std::runtime_error("Novel deleted while its record was being sent: " +
                                            novel_id);
               } catch (const ClientGone&) {
                 // The page went away: nothing left to send.
               }
             });
           })
      .query("include_chapters", schema::boolean().default_value(true));

  group.get("/", [&storage, &manuscript](http::Request&) {
    // A novel store of the request's own: its notice says whether this
    // list's own reads met a damaged file.
    persistence::SqliteNovelRepository novels(storage.database);
    http::Response response =
        json_text_answer(manuscript.novel_service_over(novels).list_novels_text());
    if (novels.consume_sqlite_corruption_warning())
      response.headers.set("X-SQLite-State", "corrupted");
    return response;
  });

  group
      .put("/{novel_id}",
           [&manuscript](http::Request& request) {
             return answer_manuscript_errors([&] {
               return json_text_answer(
                   manuscript.novels()
                       .update_novel(request.path_text("novel_id"), update_of(request.json()))
                       .to_json_text());
             });
           })
      .body(update_novel_request());

  group
      .put(
          "/{novel_id}/stage",
          [&manuscript](http::Request& request) {
            return answer_manuscript_errors([&] {
              return json_answer(manuscript.novels()
                                     .update_novel_stage(request.path_text("novel_id"),
                                                         request.json()["stage"].get<std::string>())
                                     .to_json());
            });
          })
      .body(update_stage_request());

  group.delete_("/{novel_id}", [&manuscript](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    manuscript.novels().delete_novel(novel_id);
    // The row is gone first, so no route and no pass takes the book again;
    // then its autopilot goes with it.
    runtime::forget_autopilot_book(novel_id);
    return http::Response::empty(204);
  });

  group
      .patch("/{novel_id}/auto-approve-mode",
             [&manuscript](http::Request& request) {
               return answer_manuscript_errors([&] {
                 return json_answer(
                     manuscript.novels()
                         .update_auto_approve_mode(request.path_text("novel_id"),
                                                   request.json()["auto_approve_mode"].get<bool>())
                         .to_json());
               });
             })
      .body(update_auto_approve_request());

  group.post("/{novel_id}/bible/generate", [](http::Request& request) {
    const auto stage = request.raw_query("stage");
    return http::Response::json(
        start_novel_bible_generation(request.path_text("novel_id"),
                                     stage && !stage->empty() ? *stage : "all"),
        202);
  });

  group.get("/{novel_id}/statistics", [&manuscript](http::Request& request) {
    return answer_manuscript_errors([&] {
      return json_answer(
          manuscript.novels().get_novel_statistics(request.path_text("novel_id")).to_json());
    });
  });

  return group;
}

}  // namespace vellumor::interfaces
