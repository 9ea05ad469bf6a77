/*
 * Serves a novel's checkpoints and its story phase over HTTP, and lends two helpers to the other
 * engine routes. Handlers first confirm that the novel exists, then go to the checkpoint store for
 * plain reads or to the checkpoint manager for creating, rolling back and listing branches. The
 * head id ties these together: a rollback is requested for it, listings mark it, and the emotion
 * ledger is read through it. Failures split by purpose: checkpoint reads log and answer an empty
 * result, while creating and rolling back answer a 500 so that the client learns the action
 * failed.
 */
#include "interfaces/api/engine_core/engine_checkpoint_routes.h"

#include <nlohmann/json.hpp>

#include "application/narrative_engine/story_phase_payload.h"
#include "application/novels/novel_service.h"
#include "common/schema/schema.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "engine/infrastructure/checkpoint_store.h"
#include "engine/runtime/checkpoint_manager.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/story_phase_sources.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;

auto engine_checkpoint_log() {
  static auto instance = logging::get_logger("api.engine_checkpoints");
  return instance;
}

// Both fields have defaults because create_checkpoint reads them with at(), which throws on a
// missing key. A null chapter is allowed and means none was given.
schema::Schema create_checkpoint_request() {
  using namespace schema;
  return object("CreateCheckpointRequest",
                {{"reason", string().default_value("手动创建")},
                 {"chapter_number", integer().nullable().default_value(nullptr)}});
}

// Only true or false: a text such as "yes" is refused, not read as a flag.
std::optional<std::string> strict_boolean(const schema::Json& value) {
  if (value.is_boolean()) return std::nullopt;
  return "Input should be a valid boolean";
}

// Used as the request body of the PUT route. The flag is declared as any value plus
// strict_boolean, so that the check sees the value as it was sent.
schema::Schema story_phase_view() {
  using namespace schema;
  return object("StoryPhaseDTO",
                {{"phase", string().default_value("setup")},
                 {"progress", number().default_value(0.0)},
                 {"description", string().default_value("")},
                 {"can_advance", any().default_value(false).check(strict_boolean)}});
}

// The chapter number is looked up inside the free-form story state and shown only if it is an
// integer. A text "3", a 3.5, a missing key or a state that is not an object gives null.
ordered_json checkpoint_view(const engine::Checkpoint& checkpoint,
                             const std::optional<std::string>& head_id) {
  const auto& state = checkpoint.story_state;
  ordered_json chapter_number = nullptr;
  if (state.is_object()) {
    const auto found = state.find("chapter_number");
    if (found != state.end() && found->is_number_integer()) chapter_number = *found;
  }
  return {{"id", checkpoint.checkpoint_id.value()},
          {"story_id", checkpoint.story_id},
          {"trigger_type", std::string(engine::to_text(checkpoint.trigger_type))},
          {"trigger_reason", checkpoint.trigger_reason},
          {"parent_id", checkpoint.parent_id ? ordered_json(checkpoint.parent_id->value())
                                             : ordered_json(nullptr)},
          {"chapter_number", chapter_number},
          {"created_at", checkpoint.created_at},
          {"is_head", head_id.has_value() && *head_id == checkpoint.checkpoint_id.value()}};
}

// The route limits the value to 1 to 500 and defaults it to 50; the fallback here repeats that
// default and should change with it. A store failure answers an empty list with a null head, the
// same shape as a novel without checkpoints.
http::Response list_checkpoints(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  const int limit = static_cast<int>(request.query_int("limit").value_or(50));
  try {
    auto store = providers::get_checkpoint_store();
    const auto head = store->get_head(novel_id);
    ordered_json views = ordered_json::array();
    for (const auto& checkpoint : store->list_story_checkpoints(novel_id, std::nullopt, limit)) {
      views.push_back(checkpoint_view(checkpoint, head));
    }
    return http::Response::json(
        ordered_json{{"checkpoints", std::move(views)},
                     {"head_id", head ? ordered_json(*head) : ordered_json(nullptr)}});
  } catch (const std::exception& error) {
    VLOG_WARN(engine_checkpoint_log(), "列出Checkpoint失败: {}", vellumor::text::error_text(error));
  }
  return http::Response::json(
      ordered_json{{"checkpoints", ordered_json::array()}, {"head_id", nullptr}});
}

http::Response create_checkpoint(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  const auto& body = request.json();
  const std::string reason = body.at("reason").get<std::string>();
  const auto& number = body.at("chapter_number");
  try {
    // A manual checkpoint takes the same path as a completed chapter. The "manual" flag in the
    // first object sets it apart, and a null chapter is passed as 0. The reason is handed over
    // twice, in that object and as the last argument.
    const std::string checkpoint_id = providers::get_checkpoint_manager()->on_chapter_completed(
        novel_id, number.is_null() ? 0 : number.get<int>(),
        ordered_json{{"manual", true}, {"reason", reason}}, ordered_json::object(),
        ordered_json::object(), {}, "", reason);
    return http::Response::json(
        ordered_json{{"checkpoint_id", checkpoint_id}, {"message", "Checkpoint已创建"}});
  } catch (const std::exception& error) {
    VLOG_ERROR(engine_checkpoint_log(), "创建Checkpoint失败: {}",
               vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

http::Response rollback_checkpoint(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  const std::string checkpoint_id = request.path_text("checkpoint_id");
  // Stays empty when the id is unknown or belongs to another novel, which leads to the not-found
  // error below.
  std::optional<engine::Checkpoint> target;
  try {
    // The head of this novel may only point at this novel's own checkpoints:
    // another story's checkpoint is answered as unknown and nothing moves.
    const auto found = providers::get_checkpoint_store()->load(checkpoint_id);
    if (found && found->story_id == novel_id) {
      target = providers::get_checkpoint_manager()->rollback(novel_id, checkpoint_id);
    }
  } catch (const std::exception& error) {
    VLOG_ERROR(engine_checkpoint_log(), "回滚失败: {}", vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
  // Thrown outside the try block, whose catch would turn it into a 500.
  if (!target) throw domain::EntityNotFoundError("Checkpoint", checkpoint_id);
  return http::Response::json(ordered_json{{"checkpoint_id", checkpoint_id},
                                           {"trigger_reason", target->trigger_reason},
                                           {"message", "已回滚到: " + target->trigger_reason}});
}

// Each branch must carry "branch_point", since at() throws without it and the catch then empties
// the list, including branches already added. The reason and the children are optional and default
// to "" and an empty array.
http::Response list_branches(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  ordered_json branches = ordered_json::array();
  try {
    for (const auto& branch : providers::get_checkpoint_manager()->list_branches(novel_id)) {
      branches.push_back({{"branch_point_id", branch.at("branch_point")},
                          {"reason", branch.value("reason", ordered_json(""))},
                          {"children", branch.value("children", ordered_json::array())}});
    }
  } catch (const std::exception& error) {
    VLOG_WARN(engine_checkpoint_log(), "列出分支失败: {}", vellumor::text::error_text(error));
    branches = ordered_json::array();
  }
  return http::Response::json(ordered_json{{"branches", std::move(branches)}});
}

// Distinguishes a novel with no head (both fields null) from a head whose checkpoint cannot be
// found (the id with a null state). A thrown error is logged and answered like the first case.
http::Response checkpoint_head(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  try {
    auto store = providers::get_checkpoint_store();
    const auto head = store->get_head(novel_id);
    if (!head) return http::Response::json(ordered_json{{"head_id", nullptr}, {"state", nullptr}});
    const auto checkpoint = store->load(*head);
    if (!checkpoint)
      return http::Response::json(ordered_json{{"head_id", *head}, {"state", nullptr}});
    return http::Response::json(
        ordered_json{{"head_id", *head},
                     {"state",
                      {{"trigger_type", std::string(engine::to_text(checkpoint->trigger_type))},
                       {"trigger_reason", checkpoint->trigger_reason},
                       {"story_state", checkpoint->story_state},
                       {"emotion_ledger", checkpoint->emotion_ledger},
                       {"active_foreshadows", checkpoint->active_foreshadows}}}});
  } catch (const std::exception& error) {
    VLOG_WARN(engine_checkpoint_log(), "获取HEAD失败: {}", vellumor::text::error_text(error));
  }
  return http::Response::json(ordered_json{{"head_id", nullptr}, {"state", nullptr}});
}

// Has no fallback of its own, so an exception while resolving the phase leaves the handler.
http::Response get_story_phase(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  return http::Response::json(application::narrative_engine::resolve_story_phase_payload(
      novel_id, providers::get_story_phase_sources()));
}

http::Response put_story_phase(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  // The phase follows from the chapters written; an author's value is
  // answered as given and not kept.
  const auto& body = request.json();
  // at() relies on the defaults in story_phase_view: an empty object comes back as "setup", 0.0,
  // "" and false.
  return http::Response::json(ordered_json{{"phase", body.at("phase")},
                                           {"progress", body.at("progress")},
                                           {"description", body.at("description")},
                                           {"can_advance", body.at("can_advance")}});
}

}  // namespace

// Throws when the novel is unknown and returns nothing otherwise. Handlers call it before their
// try blocks, so that the error is neither swallowed into an empty answer nor turned into a 500.
void require_engine_core_novel(const std::string& novel_id) {
  if (!providers::manuscript().novels().has_novel(novel_id)) throw novel_not_found(novel_id);
}

// Always answers an object: {} stands for no head, a head without a checkpoint, a ledger that is
// not an object, or a failed read. Because errors end here, the psyche detail can attach the
// result directly, and a broken checkpoint store does not cost it the engine's part of the answer.
ordered_json head_emotion_ledger(const std::string& novel_id) {
  try {
    auto store = providers::get_checkpoint_store();
    if (const auto head = store->get_head(novel_id)) {
      const auto checkpoint = store->load(*head);
      if (checkpoint && checkpoint->emotion_ledger.is_object()) return checkpoint->emotion_ledger;
    }
  } catch (const std::exception& error) {
    VLOG_WARN(engine_checkpoint_log(), "读取情绪账本失败: {}", vellumor::text::error_text(error));
  }
  return ordered_json::object();
}

// "branches" and "head" cannot be taken for a checkpoint id, as the only path with that
// placeholder is a POST ending in "/rollback". A GET route on "/checkpoints/{checkpoint_id}" would
// change that and make the registration order worth checking.
void add_engine_checkpoint_routes(http::RouteGroup& group) {
  group.get("/{novel_id}/checkpoints", list_checkpoints)
      .query("limit", schema::integer().ge(1).le(500).default_value(50));
  group.post("/{novel_id}/checkpoints", create_checkpoint).body(create_checkpoint_request());
  group.post("/{novel_id}/checkpoints/{checkpoint_id}/rollback", rollback_checkpoint);
  group.get("/{novel_id}/checkpoints/branches", list_branches);
  group.get("/{novel_id}/checkpoints/head", checkpoint_head);
}

// Registered apart from the checkpoints, so a caller that wants both sets has to call both
// functions.
void add_story_phase_routes(http::RouteGroup& group) {
  group.get("/{novel_id}/story-phase", get_story_phase);
  group.put("/{novel_id}/story-phase", put_story_phase).body(story_phase_view());
}

}  // namespace vellumor::interfaces
