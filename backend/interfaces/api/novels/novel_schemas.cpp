#include "interfaces/api/novels/novel_schemas.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "application/novels/chapter_target_limits.h"
#include "application/novels/novel_id_rules.h"

namespace vellumor::interfaces {

using namespace schema;

namespace {

// A title is shown in every book list; an unbounded one would make each
// listing carry it. The same bound on creation and on update.
constexpr std::int64_t kMaxNovelTitleLength = 200;

}  // namespace

const Schema& create_novel_request() {
  static const Schema kSchema =
      object("CreateNovelRequest",
             {
                 // Refused here, before anything is stored: a blank id, or one that
                 // could name a path once it reaches draft and snapshot files.
                 {"novel_id", string().check([](const Json& value) {
                    return application::new_novel_id_problem(value.get<std::string>());
                  })},
                 {"title", string().max_length(kMaxNovelTitleLength)},
                 {"author", string()},
                 // Held as int: a larger count would wrap around.
                 {"target_chapters",
                  integer().ge(0).le(std::numeric_limits<int>::max()).default_value(100)},
                 {"premise", string().max_length(2000).default_value("")},
                 {"genre", string().default_value("")},
                 {"world_preset", string().default_value("")},
                 {"story_structure", string().default_value("")},
                 {"pacing_control", string().default_value("")},
                 {"writing_style", string().default_value("")},
                 {"special_requirements", string().default_value("")},
                 {"length_tier", literal({"short", "standard", "epic"}).optional()},
                 {"target_words_per_chapter", integer()
                                                  .ge(application::CHAPTER_TARGET_WORDS_MIN)
                                                  .le(application::CHAPTER_TARGET_WORDS_MAX)
                                                  .optional()},
             });
  return kSchema;
}

const Schema& update_novel_request() {
  // default_value(nullptr) without nullable(): absent reads as null, a given
  // null is refused.
  static const Schema kSchema =
      object("UpdateNovelRequest",
             {
                 {"title", string().max_length(kMaxNovelTitleLength).default_value(nullptr)},
                 {"author", string().default_value(nullptr)},
                 {"target_chapters",
                  integer().gt(0).le(std::numeric_limits<int>::max()).default_value(nullptr)},
                 {"premise", string().default_value(nullptr)},
                 {"target_words_per_chapter", integer()
                                                  .ge(application::CHAPTER_TARGET_WORDS_MIN)
                                                  .le(application::CHAPTER_TARGET_WORDS_MAX)
                                                  .optional()},
                 {"generation_prefs", dict().optional()},
             });
  return kSchema;
}

const Schema& update_stage_request() {
  // An unknown stage is the client's mistake (422), never a server failure.
  static const Schema kSchema =
      object("UpdateStageRequest",
             {{"stage", literal({"planning", "macro_planning", "act_planning", "writing",
                                 "auditing", "reviewing", "paused_for_review", "completed"})}});
  return kSchema;
}

const Schema& update_auto_approve_request() {
  static const Schema kSchema =
      object("UpdateAutoApproveRequest", {{"auto_approve_mode", boolean()}});
  return kSchema;
}

}  // namespace vellumor::interfaces
