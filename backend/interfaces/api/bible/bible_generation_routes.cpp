/*
 * Starts the generation of a book's bible in three ways: as an event stream, as a background job,
 * or as a reviewed session for a guided stage. The first two build the generators up front and
 * share their ownership with the code that runs later. The guided way generates nothing itself but
 * opens an invocation and returns its state. Background work goes through the container's task
 * pool, which may refuse a job, so each submit checks the result and reports the refusal.
 */
#include "interfaces/api/bible/bible_generation_routes.h"

#include <nlohmann/json.hpp>

#include "application/bible/auto_bible_generator.h"
#include "application/bible/bible_generation_run.h"
#include "application/bible/bible_setup_continuations.h"
#include "application/bible/generation_failure_store.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/novels/novel_service.h"
#include "application/planning/setup/onboarding_stage_registry.h"
#include "common/text/whole_message.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"
#include "interfaces/settings.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;

auto bible_generation_routes_log() { return logging::get_logger("bible.routes"); }

// The generators and the novel reader of one run, kept alive together.
struct GenerationParts {
  std::shared_ptr<application::AutoBibleGenerator> generator =
      providers::get_auto_bible_generator();
  std::shared_ptr<application::AutoKnowledgeGenerator> knowledge =
      providers::get_auto_knowledge_generator();
  // Members are initialised in the order they are declared, so deps must stay below the two
  // pointers it dereferences.
  application::BibleGenerationDeps deps{*generator, *knowledge, [](const std::string& id) {
                                          return providers::manuscript().novels().get_novel(id);
                                        }};
};

// A missing and an empty stage both give the fallback; any other text is passed on as it came.
std::string stage_of(const http::Request& request, const char* fallback) {
  const auto stage = request.raw_query("stage");
  return stage && !stage->empty() ? *stage : fallback;
}

ordered_json start_record(const std::string& novel_id) {
  ordered_json record = ordered_json::object();
  record["message"] = "正在后台生成 Bible，完成后自动刷新";
  record["novel_id"] = novel_id;
  record["status_url"] = bible_generation_status_url(novel_id);
  return record;
}

http::Response stream(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string stage = stage_of(request, "worldbuilding");
  auto parts = std::make_shared<GenerationParts>();
  // The callback owns copies of the parts, the id and the stage, so it needs nothing from the
  // request or from this function's locals when it runs. The inner lambda returns the sink's
  // result, which tells the run how each write went.
  http::Response response =
      http::Response::event_stream([parts, novel_id, stage](http::EventSink& sink) {
        application::run_bible_generation_stream(
            parts->deps, novel_id, stage,
            [&sink](const std::string& event, const ordered_json& payload) {
              return sink.event(event, payload);
            });
      });
  response.headers.set("Connection", "keep-alive");
  return response;
}

// A guided stage never generates here: it opens a reviewed session whose
// continuation stores the accepted answer in the bible.
ordered_json open_guided_stage(const std::string& novel_id, const std::string& stage) {
  const auto novel = providers::manuscript().novels().get_novel(novel_id);
  // Refused first, so an unknown book neither registers continuations nor opens a session.
  if (!novel) throw novel_not_found(novel_id);
  const auto& definition = application::planning::setup::get_onboarding_stage_definition(stage);
  // Registered before the session is created, because the continuation is what stores the accepted
  // answer. It gets a function and not a service, so the bible service is fetched when it is
  // called.
  application::register_bible_setup_continuations([] { return providers::get_bible_service(); });
  // Preparation is best effort: a failure is logged and the session is opened all the same.
  try {
    definition.contract_ensurer({});
    application::backfill_setup_variables(*novel);
  } catch (const std::exception& error) {
    VLOG_ERROR(bible_generation_routes_log(),
               "Failed to prepare Bible setup Variable Hub contract: stage={}: {}", stage,
               vellumor::text::error_text(error));
  }
  ordered_json body = ordered_json::object();
  body["operation"] = definition.operation;
  body["node_key"] = definition.node_key;
  body["variables"] = ordered_json::object();
  body["context"] = ordered_json{{"novel_id", novel_id}, {"stage", stage}};
  body["policy"] = "FULL_INTERACTIVE";
  body["metadata"] =
      ordered_json{{"source", "novel_setup_guide"}, {"novel_id", novel_id}, {"stage", stage}};
  const ordered_json answer = create_invocation(body);
  ordered_json record = ordered_json::object();
  record["message"] = "Bible generation requires review";
  record["novel_id"] = novel_id;
  record["stage"] = stage;
  // The client finds all five keys each time; one the answer lacks is sent as null. The contains
  // test is needed because reading an absent key from a const object is undefined.
  for (const char* key : {"session", "attempt", "decision", "commit", "next_action"}) {
    record[key] = answer.contains(key) ? answer[key] : ordered_json();
  }
  return record;
}

}  // namespace

// Marks the run as begun, then queues it. The parts are built before the mark, so an exception
// while building them leaves no run marked as begun.
void schedule_background_bible_generation(const std::string& novel_id, const std::string& stage) {
  auto parts = std::make_shared<GenerationParts>();
  // Running from now on, so the first poll of the status never reads idle.
  application::begin_background_bible_generation(novel_id);
  // The trace wrapper is applied here, on the calling thread, since the job itself runs on a pool
  // thread with no view of the caller's trace.
  const bool queued = get_container()->get_task_pool()->submit(
      llm::with_current_trace([parts, novel_id, stage] {
        application::run_background_bible_generation(parts->deps, novel_id, stage);
      }),
      novel_id);
  if (!queued) {
    // The job will not run, so its begun mark has to be undone here. The failure is recorded with
    // its reason and the run marked finished; without that the status would go on showing a run in
    // progress.
    application::bible_generation_state::record_failure(novel_id, stage,
                                                        "后台任务队列已停止，请重启程序后重试");
    application::bible_generation_state::mark_finished(novel_id);
    throw http::HttpError(503, "后台任务队列已停止，请重启程序后重试");
  }
}

// Loads the novel on the calling thread and gives the job its own copy. Failures while preparing
// or queueing become a 500 with a common prefix.
nlohmann::ordered_json start_novel_bible_generation(const std::string& novel_id,
                                                    const std::string& stage) {
  std::optional<application::NovelDTO> novel;
  std::shared_ptr<GenerationParts> parts;
  try {
    parts = std::make_shared<GenerationParts>();
    novel = providers::manuscript().novels().get_novel(novel_id);
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("启动Bible生成失败: ") + vellumor::text::error_text(e));
  }
  // Sits between the two try blocks on purpose: inside either of them, the not-found answer could
  // be caught and turned into a 500.
  if (!novel) throw novel_not_found(novel_id);
  try {
    const bool queued = get_container()->get_task_pool()->submit(
        llm::with_current_trace([parts, novel = *novel, stage] {
          application::run_novel_bible_generation(parts->deps, novel, stage);
        }),
        novel_id);
    // Thrown only to reach the catch just below, so a refused job gets the same prefixed 500 as
    // any other failure to start.
    if (!queued) throw std::runtime_error("后台任务队列已停止");
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("启动Bible生成失败: ") + vellumor::text::error_text(e));
  }
  return start_record(novel_id);
}

void add_bible_generation_routes(http::RouteGroup& group, const AppContext& /*context*/) {
  // Registered with and without the trailing slash, so both spellings reach the same handler.
  group.post("/novels/{novel_id}/generate-stream", &stream);
  group.post("/novels/{novel_id}/generate-stream/", &stream);

  group.post("/novels/{novel_id}/generate", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string stage = stage_of(request, "all");
    // These three stages open a reviewed session; every other text, the default "all" included, is
    // queued in the background. Both answer 202, but the guided record carries the session while
    // the other carries a status URL to poll.
    if (stage == "worldbuilding" || stage == "characters" || stage == "locations") {
      return http::Response::json(open_guided_stage(novel_id, stage), 202);
    }
    schedule_background_bible_generation(novel_id, stage);
    return http::Response::json(start_record(novel_id), 202);
  });
}

}  // namespace vellumor::interfaces
