/*
 * Turns HTTP requests on a book's chapters into calls on the manuscript module's stores and hooks,
 * and their results into JSON answers or error statuses. build_chapter_routes registers the
 * handlers: short ones as lambdas, longer ones as free functions that take the module and the
 * request. The handlers lean on the schemas attached to their routes for bounds and defaults, and
 * so read such fields directly. A prose save takes the longest path: check of the base, text,
 * beats, answer, then the after-save work. The handlers hold no state between requests except the
 * logger; what they share is the one module, taken by reference.
 */
#include "interfaces/api/chapters/chapter_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/chapter_text_version.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "interfaces/api/chapters/chapter_schemas.h"
#include "interfaces/api/chapters/guardrail_check_response.h"
#include "interfaces/api/novels/manuscript_http_errors.h"
#include "interfaces/composition/backend_services.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// The logger is fetched on the first call and kept; a function-local static is initialised once
// even when several threads arrive together.
auto& chapter_routes_log() {
  static auto logger = logging::get_logger("api.chapters");
  return logger;
}

// Filled through fmt::runtime, so the compiler does not compare placeholders with arguments. A
// placeholder left without an argument throws only when the message is built, so change text and
// call together.
constexpr const char* kMicroBeatsWithoutChapter =
    "第 {} 章不存在，无法保存其微节拍，请先创建该章节";
constexpr const char* kSaveChapterGone =
    "你打开的那一章已被删除，本次保存未写入，第{}"
    "章现有的正文没有被改动。需要留下的文字请先复制，再从左侧重新打开章节。";
// Sent with two refusals: a prose save whose chapter is gone, and a draft whose chapter is no
// longer at the given number.
constexpr const char* kSaveChapterGoneCode = "CHAPTER_GONE";
// Takes two numbers in this order: the one the save was sent to, then the one the chapter has now.
// A chapter opened as 5 that now stands at 4 gives 5 first and 4 second.
constexpr const char* kSaveChapterMoved =
    "你打开的章节已不在第{}章：前面有章节被删除，它现在是第{}"
    "章。本次保存未写入，请重新打开该章后再保存。";
constexpr const char* kSaveChapterMovedCode = "CHAPTER_MOVED";
// Must read as a complete sentence, because refuse_save appends one of the two texts below, or
// nothing at all.
constexpr const char* kSaveChapterChanged =
    "本章已在别处修改：另一个窗口或程序在你打开本章之后保存了新的正文，本次保存未覆盖它。";
constexpr const char* kSaveRefusedKept =
    "你这次的正文已存入「历史草稿」。请重新加载查看最新正文，或保留两份（用你的正文，另一版存入历史"
    "草稿）。";
constexpr const char* kSaveRefusedNotKept =
    "你这次的正文未能另存为历史草稿，请先复制留下，再重新加载查看最新正文，或保留两份（用你的正文，"
    "另一版存入历史草稿）。";
constexpr const char* kSaveChapterChangedCode = "CHAPTER_CHANGED";
// The number is named twice through the index {0}, so the call passes it once.
constexpr const char* kDraftChapterGone =
    "这段文字所属的章节已不在第{0}章（已被删除或移动），没有存为第{0}"
    "章的历史草稿。请先复制留下这段文字，再重新打开章节。";
// The history draft of a save refused over a newer text.
constexpr const char* kSaveConflictDraftSource = "save_conflict";

// The cast to int loses nothing because the group's path rule has already limited the value to
// 1..kMaxChapterNumber. A route registered in a group without that rule could not rely on this.
int chapter_number(const http::Request& request) {
  return static_cast<int>(request.path_int("chapter_number"));
}

// Returned instead of thrown, so that the throw stands at the call and the reader sees the handler
// end there. Novel "n1" and number 3 give the id "n1/chapter-3".
domain::EntityNotFoundError chapter_not_found(const std::string& novel_id, int number) {
  return domain::EntityNotFoundError("Chapter", fmt::format("{}/chapter-{}", novel_id, number));
}

// Lists of up to this many chapters are made whole and sent with their
// length; longer ones go out a chapter at a time (kListWindowChapters), so
// twenty clients that stop reading a long book's list hold a chapter each.
constexpr std::size_t kWholeListChapters = 8;
// Handed to write_chapter_list as its window; raising it raises what a stalled client can hold in
// memory.
constexpr std::size_t kListWindowChapters = 1;

Json chapter_list(const std::vector<application::ChapterDTO>& chapters) {
  // Starting from an explicit array makes an empty book answer [] and not null.
  Json list = Json::array();
  for (const auto& chapter : chapters) list.push_back(chapter.to_json());
  return list;
}

// Stores the beats through the knowledge subsystem's port; 503 when it is
// not installed.
void store_micro_beats(const ManuscriptModule& manuscript, const std::string& novel_id, int number,
                       const Json& beats) {
  // save_prose tests the same hook before it writes anything, since a 503 raised here would come
  // after the prose was stored.
  if (!manuscript.hooks().micro_beat_store) throw http::HttpError(503, kMicroBeatsUnavailable);
  manuscript.hooks().micro_beat_store->patch_chapter_micro_beats(novel_id, number, beats.dump());
}

// The chapter record as the editor reads it: with the version of its text,
// which the editor's save sends back.
Json editor_record(application::ChapterDTO&& chapter) {
  // The version has to be taken before the next step, which moves the chapter, text included, into
  // the record.
  std::string version = application::chapter_text_version(chapter.content);
  Json record = std::move(chapter).to_json();
  record["version"] = std::move(version);
  return record;
}

// Gives no value when the key is absent, null or not a string. An empty string does count as
// given, and callers depend on that difference.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A save that would have gone to another chapter than the one opened, or
// over a text the author has not seen, is refused. The refused text of the
// second kind is kept as a history draft of the chapter, so that it is safe
// whatever the page does next.
[[noreturn]] void refuse_save(ManuscriptModule& manuscript, const std::string& novel_id, int number,
                              application::GuardedChapterSave&& refused) {
  using Outcome = application::GuardedChapterSave::Outcome;
  // The number now belongs to another chapter or to none, so the refused text is not filed as a
  // draft here; the client learns either the new number or that the chapter is gone.
  if (refused.outcome == Outcome::kOtherChapter) {
    if (refused.moved_to) {
      throw http::HttpError(409,
                            fmt::format(fmt::runtime(kSaveChapterMoved), number, *refused.moved_to))
          .with_code(kSaveChapterMovedCode);
    }
    throw http::HttpError(409, fmt::format(fmt::runtime(kSaveChapterGone), number))
        .with_code(kSaveChapterGoneCode);
  }
  // Assumes the draft will be kept; the catch below replaces the text if it is not.
  std::string kept = kSaveRefusedKept;
  // The draft takes its id and outline from the stored chapter, so one must be present, and a
  // blank text is not worth a history entry.
  if (refused.stored && !text::is_blank(refused.refused_content)) {
    try {
      manuscript.drafts().save_draft(novel_id, refused.stored->id(), number,
                                     refused.refused_content, refused.stored->outline,
                                     kSaveConflictDraftSource);
    } catch (const std::exception& e) {
      // A failing draft store must not hide the conflict. The error is logged and the client still
      // gets the 409, now with the advice to copy the text by hand.
      VLOG_WARN(chapter_routes_log(), "Refused save of {}/{} not kept as a draft: {}", novel_id,
                number, vellumor::text::error_text(e));
      kept = kSaveRefusedNotKept;
    }
  } else {
    // No draft was attempted, so the answer says only that the chapter changed and makes no
    // statement about a draft.
    kept = "";
  }
  throw http::HttpError(409, std::string(kSaveChapterChanged) + kept)
      .with_code(kSaveChapterChangedCode);
}

// Stores the prose, then the beats, then builds the answer and schedules the after-save work. The
// text is moved along this path and never copied back, so the request body must not be read for
// its content once the save has begun.
http::Response save_prose(ManuscriptModule& manuscript, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  Json& body = request.json();
  // On this mutable object, operator[] adds a null for a missing key, so a missing or null list
  // simply gives false. An empty list also counts as no beats and does not reach the beat store.
  const bool has_beats = body["micro_beats"].is_array() && !body["micro_beats"].empty();
  // Either field alone is enough to choose the guarded save below; only when both are absent is
  // the chapter saved by number.
  const application::ChapterSaveBase base{optional_text(body, "chapter_id"),
                                          optional_text(body, "base_version")};
  // Refused before anything is written when the beats could not be stored;
  // a missing chapter is still the 404 it would be with a store.
  if (has_beats && !manuscript.hooks().micro_beat_store) {
    if (!manuscript.chapters().find_by_number(novel_id, number)) {
      throw domain::EntityNotFoundError("Chapter", fmt::format("{}/chapter-{}", novel_id, number));
    }
    throw http::HttpError(503, kMicroBeatsUnavailable);
  }
  // A reference into the request body, so that a text of up to 100000 characters can be moved into
  // the store.
  auto& content = body["content"].get_ref<std::string&>();
  // Called on the spot, so chapter is initialised once from whichever save applies, and a refusal
  // leaves by exception before there is a chapter to use.
  auto chapter = [&] {
    // Callers that name no base (the generation dialog, older pages) save by
    // number, as they always have.
    if (!base.chapter_id && !base.version) {
      return manuscript.chapters().update_chapter_by_novel_and_number(novel_id, number,
                                                                      std::move(content));
    }
    auto outcome =
        manuscript.chapters().update_chapter_if_current(novel_id, number, std::move(content), base);
    // refuse_save never returns, which is what makes the dereference on the next line valid.
    if (!outcome.chapter) refuse_save(manuscript, novel_id, number, std::move(outcome));
    return std::move(*outcome.chapter);
  }();

  std::optional<std::string> beats_json;
  if (has_beats) {
    // Runs only once the prose was accepted, so a refused save stores no beats.
    store_micro_beats(manuscript, novel_id, number, body["micro_beats"]);
    beats_json = body["micro_beats"].dump();
  }
  // The answer is written out first, so the after-save work can take the
  // text instead of a copy of it.
  auto record = editor_record(std::move(chapter));
  http::Response answer = http::Response::json(record);
  if (const auto& aftermath = manuscript.hooks().chapter_aftermath) {
    aftermath->schedule_after_chapter_saved(
        novel_id, number, std::move(record["content"].get_ref<std::string&>()), beats_json);
  } else {
    VLOG_DEBUG(chapter_routes_log(), "No after-chapter work installed; nothing scheduled for {}/{}",
               novel_id, number);
  }
  return answer;
}

// Refuses in the order 404, 400, 503 before it calls the reviewer, so the model is asked only
// about a chapter that exists and has text.
http::Response ai_review(ManuscriptModule& manuscript, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  // The body may be left out. It is then no object, and the short circuit keeps "save" from being
  // read; with an object the schema's default supplies the key.
  const bool save = request.json().is_object() && request.json()["save"].get<bool>();
  auto& chapters = manuscript.chapters();
  const auto chapter = chapters.get_chapter_by_novel_and_number(novel_id, number);
  if (!chapter) throw chapter_not_found(novel_id, number);
  if (text::is_blank(chapter->content))
    throw http::HttpError(400, domain::nothing_to_review_message(number));
  if (!manuscript.hooks().ai_reviewer) throw http::HttpError(503, kAIReviewUnavailable);

  application::ChapterAIReviewResult result;
  try {
    result = manuscript.hooks().ai_reviewer->review(number, chapter->title, chapter->content, "",
                                                    chapter->generation_hint);
  } catch (const application::ChapterAIReviewContractError& e) {
    // Only this error type becomes a 502; others pass on unchanged. The throw also skips the save
    // below, so an unusable review is not stored.
    throw http::HttpError(502, vellumor::text::error_text(e));
  }
  // Only status and memo are stored. Score and suggestions exist in this answer alone, so a client
  // that wants them later must keep them.
  if (save) chapters.save_chapter_review(novel_id, number, result.status, result.memo);
  return http::Response::json(Json{{"ok", true},
                                   {"status", result.status},
                                   {"memo", result.memo},
                                   {"saved", save},
                                   {"score", result.score},
                                   {"suggestions", result.suggestions}});
}

// Files a history draft from the text in the body or, without one, from the stored chapter. The
// chapter must exist in both cases, since the draft carries its id and outline.
http::Response save_draft(ManuscriptModule& manuscript, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const int number = chapter_number(request);
  const Json& body = request.json();
  // Repeats the schema's default for a request without a body, where there is no object to hold
  // it. Change both together.
  const std::string source =
      body.is_object() ? body["source"].get<std::string>() : std::string("pre_regen");
  // An empty "content" counts as given, so it ends in the 422 below and does not fall back to the
  // stored text.
  const auto given = body.is_object() ? optional_text(body, "content") : std::nullopt;
  const auto written_for = body.is_object() ? optional_text(body, "chapter_id") : std::nullopt;
  const auto chapter = manuscript.chapters().find_by_number(novel_id, number);
  if (!chapter) {
    throw domain::EntityNotFoundError("Chapter", fmt::format("{}/chapter-{}", novel_id, number),
                                      fmt::format("章节 {} 不存在", number));
  }
  // A text written for a chapter that is no longer at this number must not
  // be filed under the one that is.
  if (written_for && *written_for != chapter->id()) {
    // If chapter A was written at number 3 and B stands there now, a text naming A is refused
    // here. A request without chapter_id skips this test and is filed under whatever chapter has
    // the number.
    throw http::HttpError(409, fmt::format(fmt::runtime(kDraftChapterGone), number))
        .with_code(kSaveChapterGoneCode);
  }
  // The text sent wins over the stored one; the outline saved with it is the stored chapter's
  // either way.
  const std::string& content = given ? *given : chapter->content();
  if (text::is_blank(content)) throw http::HttpError(422, "章节内容为空，无需保存草稿");
  const auto draft = manuscript.drafts().save_draft(novel_id, chapter->id(), number, content,
                                                    chapter->outline, source);
  return http::Response::json(draft.to_json(), 201);
}

http::Response guardrail_snapshot(ManuscriptModule& manuscript, http::Request& request) {
  const auto stored =
      manuscript.guardrail_snapshots().get(request.path_text("novel_id"), chapter_number(request));
  // Having no report is a normal state, answered with a JSON null and not with a 404.
  if (!stored) return http::Response::json(Json(nullptr));
  return http::Response::json(guardrail_check_response(*stored));
}

}  // namespace

http::RouteGroup build_chapter_routes(const AppContext& context) {
  return build_chapter_routes(context.services->manuscript());
}

http::RouteGroup build_chapter_routes(ManuscriptModule& manuscript) {
  // Adapts a free function to the router's handler form. The inner lambda copies the function
  // pointer, because the parameter is gone by the time a request arrives, and refers to the module
  // itself. It adds no translation of errors.
  const auto over_module =
      [&manuscript](http::Response (*route)(ManuscriptModule&, http::Request&)) {
        return [&manuscript, route](http::Request& request) { return route(manuscript, request); };
      };
  http::RouteGroup group;
  // Holds for the routes of this group that have the number in their path, and chapter_number
  // depends on it.
  group.path_param("chapter_number", schema::integer().gt(0).le(kMaxChapterNumber));

  group
      .get("/{novel_id}/chapters",
           [&manuscript](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             // Without the texts a long book's list is a few hundred bytes a chapter,
             // read from the listing index alone: what the workbench's list and tree
             // show.
             if (!request.query()["include_content"].get<bool>()) {
               return json_text_answer(manuscript.novels().chapter_headings_text(novel_id));
             }
             // Counting first avoids loading the texts just to learn that there are too many: 8
             // chapters are sent whole, 9 are streamed.
             if (manuscript.novels().count_chapters(novel_id) <= kWholeListChapters) {
               return http::Response::json(
                   chapter_list(manuscript.chapters().list_chapters_by_novel(novel_id)));
             }
             // A long book's list carries every chapter's text: it goes out as the
             // chapters are read, so a client that takes it slowly, or not at all,
             // holds one of them and not the book.
             return http::Response::json_stream([novel_id, &manuscript](http::EventSink& sink) {
               // A private signal that carries the failed write out through write_chapter_list.
               // Being a type of its own, it lets the catch below end the stream quietly without
               // swallowing real read errors.
               struct ClientGone {};
               try {
                 // This callback owns its copy of novel_id, so it does not depend on the handler's
                 // locals still being there when it runs.
                 manuscript.novels().write_chapter_list(
                     novel_id,
                     [&](std::string_view piece) {
                       if (!sink.write(piece)) throw ClientGone();
                     },
                     kListWindowChapters);
               } catch (const ClientGone&) {
                 // The page went away: nothing left to send.
               }
             });
           })
      .query("include_content", schema::boolean().default_value(true));

  group
      .post("/{novel_id}/chapters",
            [&manuscript](http::Request& request) {
              // The work is done inside the lambda so that what the module throws passes through
              // answer_manuscript_errors. Code moved outside it would lose that.
              return answer_manuscript_errors([&] {
                const Json& body = request.json();
                return json_text_answer(
                    manuscript.novels().add_chapter_text(
                        request.path_text("novel_id"), body["chapter_id"].get<std::string>(),
                        body["number"].get<int>(), body["title"].get<std::string>(),
                        body["content"].get<std::string>()),
                    201);
              });
            })
      .body(create_chapter_request());

  group.get("/{novel_id}/chapters/{chapter_number}", [&manuscript](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    auto chapter =
        manuscript.chapters().get_chapter_by_novel_and_number(novel_id, chapter_number(request));
    if (!chapter) throw chapter_not_found(novel_id, chapter_number(request));
    return http::Response::json(editor_record(std::move(*chapter)));
  });

  group.get("/{novel_id}/chapters/{chapter_number}/guardrail-snapshot",
            over_module(guardrail_snapshot));
  // The same handler under the path with a trailing slash, so both spellings get the same answer.
  group.get("/{novel_id}/chapters/{chapter_number}/guardrail-snapshot/",
            over_module(guardrail_snapshot));

  group
      .post("/{novel_id}/chapters/{chapter_number}/ensure",
            [&manuscript](http::Request& request) {
              return answer_manuscript_errors([&] {
                return http::Response::json(
                    manuscript.chapters()
                        .ensure_chapter(request.path_text("novel_id"), chapter_number(request),
                                        request.json()["title"].get<std::string>())
                        .to_json());
              });
            })
      .body(ensure_chapter_request());

  group
      .put("/{novel_id}/chapters/{chapter_number}/micro-beats",
           [&manuscript](http::Request& request) {
             const Json& beats = request.json()["micro_beats"];
             const std::string novel_id = request.path_text("novel_id");
             // Comes before the chapter test, so a missing book is reported as such and not as a
             // missing chapter.
             persistence::require_book(persistence::get_database(), novel_id);
             // Beats of a chapter that does not exist would be kept for no
             // chapter and shown to none.
             if (!manuscript.chapters().find_by_number(novel_id, chapter_number(request))) {
               throw http::HttpError(422, fmt::format(fmt::runtime(kMicroBeatsWithoutChapter),
                                                      chapter_number(request)));
             }
             // Unlike a prose save, this route passes an empty list on to the store as well.
             store_micro_beats(manuscript, novel_id, chapter_number(request), beats);
             return http::Response::json(Json{{"ok", true},
                                              {"chapter_number", chapter_number(request)},
                                              {"count", beats.size()}});
           })
      .body(chapter_micro_beats_request());

  // Wrapped here by hand, because over_module would call save_prose without
  // answer_manuscript_errors around it.
  group
      .put("/{novel_id}/chapters/{chapter_number}",
           [&manuscript](http::Request& request) {
             return answer_manuscript_errors([&] { return save_prose(manuscript, request); });
           })
      .body(update_chapter_content_request());

  // A body without generation_hint gets the schema's empty string, and that empty hint is what is
  // passed to the store.
  group
      .patch("/{novel_id}/chapters/{chapter_number}/hint",
             [&manuscript](http::Request& request) {
               return answer_manuscript_errors([&] {
                 return http::Response::json(
                     manuscript.chapters()
                         .update_chapter_generation_hint(
                             request.path_text("novel_id"), chapter_number(request),
                             request.json()["generation_hint"].get<std::string>())
                         .to_json());
               });
             })
      .body(update_chapter_hint_request());

  group.get("/{novel_id}/chapters/{chapter_number}/review", [&manuscript](http::Request& request) {
    return answer_manuscript_errors([&] {
      return http::Response::json(
          manuscript.chapters()
              .get_chapter_review(request.path_text("novel_id"), chapter_number(request))
              .to_json());
    });
  });

  group
      .put("/{novel_id}/chapters/{chapter_number}/review",
           [&manuscript](http::Request& request) {
             return answer_manuscript_errors([&] {
               // The schema has limited the status to its three literals. The store call is the
               // one ai_review makes when asked to save.
               const Json& body = request.json();
               return http::Response::json(
                   manuscript.chapters()
                       .save_chapter_review(request.path_text("novel_id"), chapter_number(request),
                                            body["status"].get<std::string>(),
                                            body["memo"].get<std::string>())
                       .to_json());
             });
           })
      .body(save_chapter_review_request());

  // Marked as long because the handler waits for the model's review before it can answer.
  group.post("/{novel_id}/chapters/{chapter_number}/review-ai", over_module(ai_review))
      .body(chapter_ai_review_request())
      .runs_long();

  group.get(
      "/{novel_id}/chapters/{chapter_number}/structure", [&manuscript](http::Request& request) {
        return answer_manuscript_errors([&] {
          return http::Response::json(
              manuscript.chapters()
                  .get_chapter_structure(request.path_text("novel_id"), chapter_number(request))
                  .to_dict());
        });
      });

  group.post("/{novel_id}/chapters/{chapter_number}/drafts", over_module(save_draft))
      .body(save_draft_request());

  group.get("/{novel_id}/chapters/{chapter_number}/drafts", [&manuscript](http::Request& request) {
    // An explicit array, so a chapter without drafts answers [] and not null.
    Json list = Json::array();
    for (const auto& draft :
         manuscript.drafts().list_drafts(request.path_text("novel_id"), chapter_number(request))) {
      list.push_back(draft.to_json());
    }
    return http::Response::json(list);
  });

  return group;
}

}  // namespace vellumor::interfaces
