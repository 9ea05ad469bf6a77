/*
 * Serves the setup steps that propose a main plot or a plot outline, and the reading and manual
 * saving of that outline. A proposal route does not return a proposal: it opens a reviewed
 * invocation session and answers with the session's id beside an empty result. A Stage holds what
 * differs between the two proposals, and the plain and streaming variants share open_session. The
 * saved outline lives in the variable hub, once as a whole and once split into separate variables,
 * all under the novel's context key. The novel is looked up before other work, outside the error
 * handling, so an unknown one keeps its own answer.
 */
#include "interfaces/api/generation/setup_routes.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/novels/novel_service.h"
#include "application/planning/setup/plot_outline.h"
#include "application/planning/setup/setup_services.h"
#include "application/planning/setup/setup_stage_contracts.h"
#include "common/json/json_fields.h"
#include "common/schema/validation.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/api/storage_full_answer.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/model_failure_answer.h"

namespace vellumor::interfaces {
namespace {

namespace setup = application::planning::setup;
using Json = nlohmann::ordered_json;

// The logger is looked up once and shared by reference afterwards.
auto& setup_routes_log() {
  static auto logger = logging::get_logger("interfaces.api.generation.setup");
  return logger;
}

// Written into both the trace id and the lineage of a saved variable, which marks the value as
// typed by the author and not generated.
constexpr char kManualSaveSource[] = "setup_plot_outline_manual_save";

// Used in both directions: for the body of a save and for the stored value when it is read back. A
// stricter rule here would therefore also reject outlines that are already stored.
const schema::Schema& plot_outline_item() {
  using namespace schema;
  // Chapter bounds may be null and key_goals may be missing, but phase, label, range_percent and
  // summary have no default. Extra keys are allowed at both levels, so an outline with further
  // fields still passes.
  static const Schema kStage =
      object("PlotOutlineStageItem",
             {
                 {"phase", string()},
                 {"label", string()},
                 {"range_percent", string()},
                 {"summary", string()},
                 {"chapter_start", integer().nullable().default_value(nullptr)},
                 {"chapter_end", integer().nullable().default_value(nullptr)},
                 {"key_goals", list(string()).default_value(Json::array())},
             })
          .extra(Extra::kAllow);
  static const Schema kOutline =
      object("PlotOutlineItem",
             {
                 {"main_story_overview", string().default_value("")},
                 {"stage_plan", list(kStage).default_value(Json::array())},
                 {"expected_ending", string().default_value("")},
                 {"core_conflict", string().default_value("")},
             })
          .extra(Extra::kAllow);
  return kOutline;
}

const schema::Schema& save_plot_outline_request() {
  static const schema::Schema kSchema =
      schema::object("SavePlotOutlineRequest", {{"plot_outline", plot_outline_item()}});
  return kSchema;
}

// Every hub read and write in these routes uses this key, for example "novel_id:n1". Changing its
// form would make values stored earlier unreachable.
std::string context_key(const std::string& novel_id) { return "novel_id:" + novel_id; }

// The returned optional is never empty, so callers may dereference it directly. Those that need
// only the existence check ignore the result.
std::optional<application::NovelDTO> novel_or_404(const std::string& novel_id) {
  auto novel = providers::manuscript().novels().get_novel(novel_id);
  if (!novel) throw novel_not_found(novel_id);
  return novel;
}

// The text of an error as the routes report it: a refusal of the invocation
// layer as "status: detail", a full disk or a damaged file as the author's
// message (SQLite's own text would say nothing to the author).
std::string error_text(const std::exception& error) {
  // The first match wins. Storage failures come first, then model failures, then refusals with a
  // status, and the error's own text is the last resort.
  if (auto storage = storage_failure_message(error)) return *storage;
  if (const auto failure = application::model_failure_of(error)) return failure->message;
  // A refusal with status 409 and detail "busy" is reported as "409: busy".
  if (const auto* refusal = dynamic_cast<const http::HttpError*>(&error)) {
    return std::to_string(refusal->status()) + ": " + refusal->detail();
  }
  // The qualified name is needed: a plain error_text here would call this very function again
  // without end.
  return vellumor::text::error_text(error);
}

// The two names are borrowed pointers, so they must refer to constants that outlive the Stage; the
// streaming route keeps its Stage inside the response's producer. The two functions hold the work
// that can fail and run only when open_session calls them.
struct Stage {
  const char* operation;
  const char* node_key;
  std::function<void()> ensure;
  std::function<Json(const std::string&)> build_context;
};

// The service is fetched inside the lambda, not while the Stage is built. A failure to obtain it
// therefore falls inside the caller's try, whereas the Stage itself is made outside it.
Stage main_plot_stage() {
  return Stage{
      setup::kMainPlotOperation, setup::kMainPlotNode,
      [] { setup::ensure_setup_main_plot_contract(); },
      [](const std::string& novel_id) {
        return providers::get_setup_main_plot_suggestion_service()->build_context(novel_id);
      }};
}

Stage plot_outline_stage() {
  return Stage{setup::kPlotOutlineOperation, setup::kPlotOutlineNode,
               [] { setup::ensure_setup_plot_outline_contract(); },
               [](const std::string& novel_id) {
                 return providers::get_setup_plot_outline_service()->build_context(novel_id);
               }};
}

// Opens the stage's reviewed session; nothing calls the model here.
Json open_session(const Stage& stage, const std::string& novel_id, const char* source) {
  // Must come first, because the body below refers to the operation and node this contract is for.
  stage.ensure();
  Json body = Json::object();
  body["operation"] = stage.operation;
  body["node_key"] = stage.node_key;
  // Stays empty because the material for the prompt travels in the context, under setup_context.
  body["variables"] = Json::object();
  body["context"] = Json{{"novel_id", novel_id}, {"setup_context", stage.build_context(novel_id)}};
  // One of the policies that ask for review before the model is called, so the session waits for
  // the author.
  body["policy"] = "FULL_INTERACTIVE";
  // The source tells the plain route from the streaming one, as in "setup_plot_outline" and
  // "setup_plot_outline_stream".
  body["metadata"] = Json{{"source", source}, {"novel_id", novel_id}};
  return create_invocation(body);
}

// Gives "" when the answer has no session, or the session has no id or a null one.
// proposing_stream uses that empty text to decide whether there is anything to approve.
std::string session_id_of(const Json& answer) {
  // The conditional produces a temporary copy in both cases, and binding it to a const reference
  // keeps it alive until the function ends.
  const Json& session = answer.contains("session") ? answer["session"] : Json();
  if (!session.is_object() || !session.contains("id") || session["id"].is_null()) return "";
  // An id that is not text is written out as JSON, so the number 42 becomes "42".
  return session["id"].is_string() ? session["id"].get<std::string>() : session["id"].dump();
}

// The caller chooses the result's key and its empty value, so a client finds the field it expects
// with the expected type while the session is still open.
Json proposal_answer(const char* result_key, Json empty_result, const Json& session_answer) {
  Json answer = Json::object();
  answer[result_key] = std::move(empty_result);
  answer["invocation_session_id"] = session_id_of(session_answer);
  answer["invocation_next_action"] = json_fields::string_field(session_answer, "next_action");
  return answer;
}

http::Response proposing_route(http::Request& request, const Stage& stage, const char* source,
                               const char* result_key, const Json& empty_result,
                               const char* failure_log, const char* failure_lead) {
  const std::string novel_id = request.path_text("novel_id");
  // Stands before the try; inside it, an unknown novel would be answered with a 500.
  novel_or_404(novel_id);
  try {
    return http::Response::json(
        proposal_answer(result_key, empty_result, open_session(stage, novel_id, source)));
  } catch (const std::exception& error) {
    VLOG_ERROR(setup_routes_log(), "{}: {}", failure_log, vellumor::text::error_text(error));
    // What is not recognised as a model failure becomes a 500, including a refusal by the
    // invocation layer. Its original status then survives only in the message, after the lead
    // text.
    if (auto failure = http::model_failure_http_error(error)) throw *failure;
    throw http::HttpError(500, failure_lead + error_text(error));
  }
}

// Sends the phase frame, then opens the session, then sends "approval_required" and "done", or one
// "error" frame if opening fails.
http::Response proposing_stream(http::Request& request, Stage stage, const char* source,
                                const char* result_key, Json empty_result, Json phase_frame,
                                const char* failure_log) {
  const std::string novel_id = request.path_text("novel_id");
  // Last point at which an unknown novel can be answered with a status, since no stream exists
  // yet.
  novel_or_404(novel_id);
  // The producer owns the Stage, the JSON values and the novel id. The source, key and log text
  // are captured as bare pointers, so callers must pass string literals or other constants.
  http::Response response = http::Response::event_stream(
      [stage = std::move(stage), source, result_key, empty_result = std::move(empty_result),
       phase_frame = std::move(phase_frame), novel_id, failure_log](http::EventSink& sink) {
        // A false from the sink ends the producer, so no session is opened when the first frame
        // could not be delivered.
        if (!sink.data(phase_frame)) return;
        try {
          const Json answer = open_session(stage, novel_id, source);
          const std::string session_id = session_id_of(answer);
          if (!session_id.empty()) {
            Json review = Json::object();
            review["type"] = "approval_required";
            review["session_id"] = session_id;
            // Indexing the session directly is sound here, because a non-empty id can only have
            // come from a session object.
            review["status"] = answer["session"].value("status", "");
            review["next_action"] = json_fields::string_field(answer, "next_action");
            if (!sink.data(review)) return;
          }
          // "done" closes the stream, not the proposal: the result is still the empty value. It is
          // sent without an id too, in which case no approval frame came before it.
          Json done = Json::object();
          done["type"] = "done";
          done[result_key] = empty_result;
          done["invocation_session_id"] = session_id;
          sink.data(done);
        } catch (const std::exception& error) {
          VLOG_ERROR(setup_routes_log(), "{}: {}", failure_log, vellumor::text::error_text(error));
          // The phase frame has already gone out, so the failure has to be a frame as well. No
          // "done" follows it.
          sink.data(Json{{"type", "error"}, {"message", error_text(error)}});
        }
      });
  response.headers.set("Connection", "keep-alive");
  return response;
}

// Gives the same three keys as the plot outline's proposal answer. The session fields are empty
// because reading and saving open no session.
Json outline_answer(Json outline) {
  Json answer = Json::object();
  answer["plot_outline"] = std::move(outline);
  answer["invocation_session_id"] = "";
  answer["invocation_next_action"] = "";
  return answer;
}

http::Response get_plot_outline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  novel_or_404(novel_id);
  try {
    persistence::SqliteVariableHubRepository hub(persistence::get_database());
    const auto stored = hub.get_value("plot.outline", context_key(novel_id));
    // A book without a stored outline is a normal case: the answer succeeds with a null
    // plot_outline.
    if (!stored || !stored->value.is_object()) return http::Response::json(outline_answer(nullptr));
    // A stored object that no longer fits the schema makes this throw, and the route answers 500
    // instead of passing a malformed outline on.
    return http::Response::json(
        outline_answer(schema::validate_or_throw(plot_outline_item(), stored->value)));
  } catch (const std::exception& error) {
    VLOG_ERROR(setup_routes_log(), "get_plot_outline failed: {}",
               vellumor::text::error_text(error));
    throw http::HttpError(
        500, "读取剧情大纲失败（" + vellumor::text::error_text(error) + "），请稍后重试");
  }
}

// Fills in what all manually saved variables have in common, so that their context, origin, scope
// and stage cannot drift apart between the calls in save_plot_outline.
domain::VariableWrite manual_write(const std::string& novel_id, const char* key, Json value,
                                   const char* value_type, const char* display_name) {
  domain::VariableWrite write;
  write.key = key;
  write.value = std::move(value);
  write.context_key = context_key(novel_id);
  write.source_trace_id = kManualSaveSource;
  write.source_node_key = setup::kPlotOutlineNode;
  write.lineage = Json{{"source", kManualSaveSource}};
  write.value_type = value_type;
  write.display_name = display_name;
  write.scope = "novel";
  write.stage = "planning";
  return write;
}

// Normalises the outline, stores it whole, then stores its parts under their own keys and returns
// the normalised form. Clients should show that answer, since it may differ from what they sent.
http::Response save_plot_outline(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto novel = novel_or_404(novel_id);
  try {
    setup::ensure_setup_plot_outline_contract();
    // A target of 0 or below counts as not set and becomes 100, so the normaliser gets a positive
    // chapter count in every case.
    const int target = novel->target_chapters > 0 ? novel->target_chapters : 100;
    Json outline;
    try {
      outline = setup::normalize_setup_plot_outline_payload(request.json()["plot_outline"], target);
    } catch (const std::invalid_argument& refusal) {
      // Only the normaliser's own refusal becomes a 400, as the fault then lies in the submitted
      // outline. The outer handler for HttpError lets it through unchanged.
      throw http::HttpError(400, vellumor::text::error_text(refusal));
    }
    persistence::SqliteVariableHubRepository hub(persistence::get_database());
    // The whole outline is what get_plot_outline reads back. The stage plan and the three texts
    // below are copies for readers of the single variables, so a change to the outline must be
    // written to all of them.
    hub.set_value(manual_write(novel_id, "plot.outline", outline, "object", "剧情总纲"));
    hub.set_value(
        manual_write(novel_id, "plot.stage_plan", outline["stage_plan"], "list", "阶段规划"));
    // Each row gives the field in the outline, the variable it is stored under and its display
    // name.
    const std::tuple<const char*, const char*, const char*> texts[] = {
        {"main_story_overview", "plot.main_story_overview", "故事主线概述"},
        {"expected_ending", "plot.expected_ending", "预期结局"},
        {"core_conflict", "plot.core_conflict", "核心冲突"}};
    for (const auto& [field, key, display_name] : texts) {
      const std::string value = outline.contains(field) ? outline[field].get<std::string>() : "";
      if (value.empty()) {
        // A cleared field: prompts must not keep reading the deleted text.
        const auto current = hub.get_value(key, context_key(novel_id));
        // Nothing stored, null and "" all count as having no text, so a field that was never
        // filled creates no variable. If "旧结局" is stored and the author clears the field, this is
        // true and the empty text overwrites it.
        const bool has_text =
            current && !current->value.is_null() &&
            !(current->value.is_string() && current->value.get<std::string>().empty());
        if (!has_text) continue;
      }
      hub.set_value(manual_write(novel_id, key, value, "string", display_name));
    }
    try {
      // Runs after the writes so that the shared state can pick up the new values. A failure is
      // only logged, because the outline is already saved.
      runtime::refresh_narrative_contract_in_shared_state(novel_id);
    } catch (const std::exception& error) {
      VLOG_DEBUG(setup_routes_log(), "共享叙事契约刷新跳过 novel={}: {}", novel_id,
                 vellumor::text::error_text(error));
    }
    // The outline is moved out only here, after its last use above.
    return http::Response::json(outline_answer(std::move(outline)));
  } catch (const http::HttpError&) {
    // Keeps the 400 from the normaliser; the general handler below would replace it with a 500.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(setup_routes_log(), "save_plot_outline failed: {}",
               vellumor::text::error_text(error));
    throw http::HttpError(500, "保存剧情大纲失败（" + vellumor::text::error_text(error) +
                                   "），大纲没有改动，请稍后重试");
  }
}

}  // namespace

// Each proposal has a plain and a streaming route that differ in the recorded source and the form
// of the answer. The Stage is built anew for each request.
void register_setup_routes(http::RouteGroup& group) {
  group
      .post("/{novel_id}/setup/suggest-main-plot-options",
            [](http::Request& request) {
              return proposing_route(request, main_plot_stage(), "setup_main_plot_suggestion",
                                     "plot_options", Json::array(),
                                     "suggest_main_plot_options failed",
                                     "Failed to suggest main plot options: ");
            })
      .runs_long();
  group.post("/{novel_id}/setup/suggest-main-plot-options-stream", [](http::Request& request) {
    // The sse_phase entry of the stage's interface events becomes the first frame, sent before the
    // session is opened.
    return proposing_stream(request, main_plot_stage(), "setup_main_plot_suggestion_stream",
                            "plot_options", Json::array(),
                            Json(setup::main_plot_ui_events()["sse_phase"]),
                            "suggest_main_plot_options_stream failed");
  });
  group.get("/{novel_id}/setup/plot-outline", &get_plot_outline);
  // The schema makes plot_outline a required member, which is why save_plot_outline can index it
  // without a check.
  group.put("/{novel_id}/setup/plot-outline", &save_plot_outline).body(save_plot_outline_request());
  // The empty result is null here, since an outline is one object, and an empty array for the main
  // plot options, which are a list.
  group
      .post("/{novel_id}/setup/generate-plot-outline",
            [](http::Request& request) {
              return proposing_route(request, plot_outline_stage(), "setup_plot_outline",
                                     "plot_outline", nullptr, "generate_plot_outline failed",
                                     "Failed to generate plot outline: ");
            })
      .runs_long();
  group.post("/{novel_id}/setup/generate-plot-outline-stream", [](http::Request& request) {
    return proposing_stream(
        request, plot_outline_stage(), "setup_plot_outline_stream", "plot_outline", nullptr,
        Json(setup::plot_outline_ui_events()["sse_phase"]), "generate_plot_outline_stream failed");
  });
}

}  // namespace vellumor::interfaces
