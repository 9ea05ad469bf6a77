#include "interfaces/api/chapters/chapter_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "common/text/unicode.h"
#include "domain/chapter/chapter.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "interfaces/api/chapters/chapter_schemas.h"
#include "interfaces/api/chapters/guardrail_check_response.h"
#include "interfaces/api/novels/manuscript_http_errors.h"
#include "interfaces/api/novels/manuscript_scope.h"
#include "interfaces/http/http_error.h"
#include "common/text/whole_message.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

auto& chapter_routes_log() {
  static auto logger = logging::get_logger("api.chapters");
  return logger;
}

constexpr const char* kMicroBeatsWithoutChapter = "第 {} 章不存在，无法保存其微节拍，请先创建该章节";

int chapter_number(const http::Request& request) { return static_cast<int>(request.path_int("chapter_number")); }

std::string chapter_not_found(const std::string& novel_id, int number) {
  return fmt::format("Chapter not found: {}/chapter-{}", novel_id, number);
}

// Lists of up to this many chapters are made whole and sent with their
// length; longer ones go out a chapter at a time (kListWindowChapters), so
// twenty clients that stop reading a long book's list hold a chapter each.
constexpr std::size_t kWholeListChapters = 8;
constexpr std::size_t kListWindowChapters = 1;

Json chapter_list(const std::vector<application::ChapterDTO>& chapters) {
  Json list = Json::array();
  for (const auto& chapter : chapters) list.push_back(chapter.to_json());
  return list;
}

// Stores the beats through the knowledge subsystem's port; 503 when it is
// not installed.
void store_micro_beats(const ManuscriptScope& scope, const std::string& novel_id, int number, const Json& beats) {
  if (!scope.hooks().micro_beat_store) throw http::HttpError(503, kMicroBeatsUnavailable);
  scope.hooks().micro_beat_store->patch_chapter_micro_beats(novel_id, number, beats.dump());
}

http::Response save_prose(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  Json& body = request.json();
  const bool has_beats = body["micro_beats"].is_array() && !body["micro_beats"].empty();
  ManuscriptScope scope;
  // Refused before anything is written when the beats could not be stored;
  // a missing chapter is still the 404 it would be with a store.
  if (has_beats && !scope.hooks().micro_beat_store) {
    if (!scope.chapter_service().find_by_number(novel_id, number)) {
      throw domain::EntityNotFoundError("Chapter", fmt::format("{}/chapter-{}", novel_id, number));
    }
    throw http::HttpError(503, kMicroBeatsUnavailable);
  }
  auto chapter = scope.chapter_service().update_chapter_by_novel_and_number(
      novel_id, number, std::move(body["content"].get_ref<std::string&>()));

  std::optional<std::string> beats_json;
  if (has_beats) {
    store_micro_beats(scope, novel_id, number, body["micro_beats"]);
    beats_json = body["micro_beats"].dump();
  }
  // The answer is written out first, so the after-save work can take the
  // text instead of a copy of it.
  auto record = std::move(chapter).to_json();
  http::Response answer = http::Response::json(record);
  if (const auto& aftermath = scope.hooks().chapter_aftermath) {
    aftermath->schedule_after_chapter_saved(novel_id, number, std::move(record["content"].get_ref<std::string&>()),
                                            beats_json);
  } else {
    VLOG_DEBUG(chapter_routes_log(), "No after-chapter work installed; nothing scheduled for {}/{}", novel_id, number);
  }
  return answer;
}

http::Response ai_review(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  const bool save = request.json().is_object() && request.json()["save"].get<bool>();
  ManuscriptScope scope;
  auto& chapters = scope.chapter_service();
  const auto chapter = chapters.get_chapter_by_novel_and_number(novel_id, number);
  if (!chapter) throw http::HttpError(404, chapter_not_found(novel_id, number));
  if (text::is_blank(chapter->content)) throw http::HttpError(400, "Chapter content is empty");
  if (!scope.hooks().ai_reviewer) throw http::HttpError(503, kAIReviewUnavailable);

  application::ChapterAIReviewResult result;
  try {
    result = scope.hooks().ai_reviewer->review(number, chapter->title, chapter->content, "", chapter->generation_hint);
  } catch (const application::ChapterAIReviewContractError& e) {
    throw http::HttpError(502, vellumor::text::error_text(e));
  }
  if (save) chapters.save_chapter_review(novel_id, number, result.status, result.memo);
  return http::Response::json(Json{{"ok", true},
                                   {"status", result.status},
                                   {"memo", result.memo},
                                   {"saved", save},
                                   {"score", result.score},
                                   {"suggestions", result.suggestions}});
}

http::Response save_draft(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  const std::string source =
      request.json().is_object() ? request.json()["source"].get<std::string>() : std::string("pre_regen");
  ManuscriptScope scope;
  const auto chapter = scope.chapter_service().find_by_number(novel_id, number);
  if (!chapter) throw http::HttpError(404, fmt::format("章节 {} 不存在", number));
  if (text::is_blank(chapter->content())) throw http::HttpError(422, "章节内容为空，无需保存草稿");
  const auto draft =
      scope.drafts().save_draft(novel_id, chapter->id(), number, chapter->content(), chapter->outline, source);
  return http::Response::json(draft.to_json(), 201);
}

http::Response guardrail_snapshot(http::Request& request) {
  ManuscriptScope scope;
  const auto stored = scope.guardrail_snapshots().get(request.path_text("novel_id"), chapter_number(request));
  if (!stored) return http::Response::json(Json(nullptr));
  return http::Response::json(guardrail_check_response(*stored));
}

}  // namespace

http::RouteGroup build_chapter_routes(const AppContext& /*context*/) {
  http::RouteGroup group;
  group.path_param("chapter_number", schema::integer().gt(0).le(kMaxChapterNumber));

  group.get("/{novel_id}/chapters", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    {
      ManuscriptScope scope;
      if (scope.novel_service().count_chapters(novel_id) <= kWholeListChapters) {
        return http::Response::json(chapter_list(scope.chapter_service().list_chapters_by_novel(novel_id)));
      }
    }
    // A long book's list carries every chapter's text: it goes out as the
    // chapters are read, so a client that takes it slowly, or not at all,
    // holds one of them and not the book.
    return http::Response::json_stream([novel_id](http::EventSink& sink) {
      struct ClientGone {};
      try {
        ManuscriptScope scope;
        scope.novel_service().write_chapter_list(
            novel_id,
            [&](std::string_view piece) {
              if (!sink.write(piece)) throw ClientGone();
            },
            kListWindowChapters);
      } catch (const ClientGone&) {
      }
    });
  });

  group
      .post("/{novel_id}/chapters",
            [](http::Request& request) {
              return answer_manuscript_errors([&] {
                const Json& body = request.json();
                ManuscriptScope scope;
                return json_text_answer(
                    scope.novel_service().add_chapter_text(request.path_text("novel_id"),
                                                           body["chapter_id"].get<std::string>(),
                                                           body["number"].get<int>(), body["title"].get<std::string>(),
                                                           body["content"].get<std::string>()),
                    201);
              });
            })
      .body(create_chapter_request());

  group.get("/{novel_id}/chapters/{chapter_number}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    ManuscriptScope scope;
    const auto chapter = scope.chapter_service().get_chapter_by_novel_and_number(novel_id, chapter_number(request));
    if (!chapter) throw http::HttpError(404, chapter_not_found(novel_id, chapter_number(request)));
    return http::Response::json(chapter->to_json());
  });

  group.get("/{novel_id}/chapters/{chapter_number}/guardrail-snapshot", guardrail_snapshot);
  group.get("/{novel_id}/chapters/{chapter_number}/guardrail-snapshot/", guardrail_snapshot);

  group
      .post("/{novel_id}/chapters/{chapter_number}/ensure",
            [](http::Request& request) {
              return answer_manuscript_errors([&] {
                ManuscriptScope scope;
                return http::Response::json(scope.chapter_service()
                                                .ensure_chapter(request.path_text("novel_id"), chapter_number(request),
                                                                request.json()["title"].get<std::string>())
                                                .to_json());
              });
            })
      .body(ensure_chapter_request());

  group
      .put("/{novel_id}/chapters/{chapter_number}/micro-beats",
           [](http::Request& request) {
             const Json& beats = request.json()["micro_beats"];
             const std::string novel_id = request.path_text("novel_id");
             persistence::require_book(persistence::get_database(), novel_id);
             ManuscriptScope scope;
             // Beats of a chapter that does not exist would be kept for no
             // chapter and shown to none.
             if (!scope.chapter_service().find_by_number(novel_id, chapter_number(request))) {
               throw http::HttpError(422, fmt::format(fmt::runtime(kMicroBeatsWithoutChapter), chapter_number(request)));
             }
             store_micro_beats(scope, novel_id, chapter_number(request), beats);
             return http::Response::json(
                 Json{{"ok", true}, {"chapter_number", chapter_number(request)}, {"count", beats.size()}});
           })
      .body(chapter_micro_beats_request());

  group
      .put("/{novel_id}/chapters/{chapter_number}",
           [](http::Request& request) { return answer_manuscript_errors([&] { return save_prose(request); }); })
      .body(update_chapter_content_request());

  group
      .patch("/{novel_id}/chapters/{chapter_number}/hint",
             [](http::Request& request) {
               return answer_manuscript_errors([&] {
                 ManuscriptScope scope;
                 return http::Response::json(
                     scope.chapter_service()
                         .update_chapter_generation_hint(request.path_text("novel_id"), chapter_number(request),
                                                         request.json()["generation_hint"].get<std::string>())
                         .to_json());
               });
             })
      .body(update_chapter_hint_request());

  group.get("/{novel_id}/chapters/{chapter_number}/review", [](http::Request& request) {
    return answer_manuscript_errors([&] {
      ManuscriptScope scope;
      return http::Response::json(
          scope.chapter_service().get_chapter_review(request.path_text("novel_id"), chapter_number(request)).to_json());
    });
  });

  group
      .put("/{novel_id}/chapters/{chapter_number}/review",
           [](http::Request& request) {
             return answer_manuscript_errors([&] {
               const Json& body = request.json();
               ManuscriptScope scope;
               return http::Response::json(
                   scope.chapter_service()
                       .save_chapter_review(request.path_text("novel_id"), chapter_number(request),
                                            body["status"].get<std::string>(), body["memo"].get<std::string>())
                       .to_json());
             });
           })
      .body(save_chapter_review_request());

  group.post("/{novel_id}/chapters/{chapter_number}/review-ai", ai_review)
      .body(chapter_ai_review_request())
      .runs_long();

  group.get("/{novel_id}/chapters/{chapter_number}/structure", [](http::Request& request) {
    return answer_manuscript_errors([&] {
      ManuscriptScope scope;
      return http::Response::json(scope.chapter_service()
                                      .get_chapter_structure(request.path_text("novel_id"), chapter_number(request))
                                      .to_dict());
    });
  });

  group.post("/{novel_id}/chapters/{chapter_number}/drafts", save_draft).body(save_draft_request());

  group.get("/{novel_id}/chapters/{chapter_number}/drafts", [](http::Request& request) {
    ManuscriptScope scope;
    Json list = Json::array();
    for (const auto& draft : scope.drafts().list_drafts(request.path_text("novel_id"), chapter_number(request))) {
      list.push_back(draft.to_json());
    }
    return http::Response::json(list);
  });

  return group;
}

}  // namespace vellumor::interfaces
