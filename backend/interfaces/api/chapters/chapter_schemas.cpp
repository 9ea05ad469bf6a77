/*
 * Sets the fields, bounds and defaults of the bodies sent to the chapter routes. Each function
 * builds its schema on the first call and returns a reference to that one static object, which
 * stays valid for the rest of the program. A field with a default can be read by a handler without
 * a test, while an optional one may be absent and has to be looked up. The beat schema is shared,
 * so beats follow the same rules alone or with prose.
 */
#include "interfaces/api/chapters/chapter_schemas.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"

namespace vellumor::interfaces {

using namespace schema;

namespace {

// Only description must be sent. A beat of just {"description": "x"} is completed with
// target_words 0, focus "pacing" and empty strings.
const Schema& micro_beat() {
  static const Schema kSchema =
      object("ChapterMicroBeatPayload", {
                                            {"description", string().min_length(1)},
                                            {"target_words", integer().ge(0).default_value(0)},
                                            {"focus", string().default_value("pacing")},
                                            {"location_id", string().default_value("")},
                                            {"active_action", string().default_value("")},
                                            {"emotion_gap", string().default_value("")},
                                            {"forbidden_drift", string().default_value("")},
                                        });
  return kSchema;
}

}  // namespace

// Content needs at least one character here but not in a later save, so a chapter can be emptied
// though not created empty.
const Schema& create_chapter_request() {
  static const Schema kSchema =
      object("CreateChapterRequest",
             {
                 // A blank id would only fail later inside the store.
                 {"chapter_id", string().check([](const Json& value) -> std::optional<std::string> {
                    // Catches ids made only of spaces, which a minimum length of 1 would let
                    // through. A returned text refuses the value; nullopt accepts it.
                    if (text::is_blank(value.get<std::string>()))
                      return std::string("章节编号不能为空，请填写章节编号后再试");
                    return std::nullopt;
                  })},
                 {"number", integer().gt(0).le(kMaxChapterNumber)},
                 {"title", string().min_length(1).max_length(200)},
                 {"content", string().min_length(1).max_length(kMaxChapterContentLength)},
             });
  return kSchema;
}

const Schema& ensure_chapter_request() {
  static const Schema kSchema =
      object("EnsureChapterRequest", {{"title", string().max_length(200).default_value("")}});
  return kSchema;
}

const Schema& chapter_micro_beats_request() {
  static const Schema kSchema =
      object("ChapterMicroBeatsRequest",
             {{"micro_beats", list(micro_beat()).default_value(Json::array())}});
  return kSchema;
}

// The last three fields are optional and have no default, because save_prose must tell "not sent"
// from a value: a body with neither chapter_id nor base_version is saved without the check for
// newer text.
const Schema& update_chapter_content_request() {
  static const Schema kSchema = object(
      "UpdateChapterContentRequest", {
                                         {"content", string().max_length(kMaxChapterContentLength)},
                                         {"micro_beats", list(micro_beat()).optional()},
                                         // What the editor's save names of the text it replaces.
                                         {"chapter_id", string().max_length(200).optional()},
                                         {"base_version", string().max_length(64).optional()},
                                     });
  return kSchema;
}

const Schema& update_chapter_hint_request() {
  static const Schema kSchema =
      object("UpdateChapterHintRequest",
             {{"generation_hint", string().max_length(2000).default_value("")}});
  return kSchema;
}

// Status has no default, so a review without one is refused, as is a word outside the three.
const Schema& save_chapter_review_request() {
  static const Schema kSchema =
      object("SaveChapterReviewRequest", {
                                             {"status", literal({"draft", "reviewed", "approved"})},
                                             {"memo", string().default_value("")},
                                         });
  return kSchema;
}

// The outer optional lets the whole body be absent. No object then exists to carry the default of
// save, so ai_review has to test for one.
const Schema& chapter_ai_review_request() {
  static const Schema kSchema =
      object("ChapterAIReviewRequest", {{"save", boolean().default_value(false)}}).optional();
  return kSchema;
}

const Schema& save_draft_request() {
  static const Schema kSchema =
      object("SaveDraftRequest",
             {
                 {"source", string().default_value("pre_regen")},
                 // A text the desk holds but never saved (edits about to be replaced), kept
                 // for the chapter it was written in; without it the stored text is kept.
                 {"content", string().max_length(kMaxChapterContentLength).optional()},
                 {"chapter_id", string().max_length(200).optional()},
             })
          .optional();
  return kSchema;
}

}  // namespace vellumor::interfaces
