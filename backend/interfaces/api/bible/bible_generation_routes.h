#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The bible generation routes of the "/bible" group:
// POST /novels/{novel_id}/generate-stream[/]?stage=worldbuilding — the
//   streamed generation as server-sent events (phase, data, error, done);
// POST /novels/{novel_id}/generate?stage=all — 202 and the single-call
//   generation in the background (its failure shows in the generation
//   feedback), or for a guided stage 202 with a reviewed invocation session.
namespace vellumor::interfaces {

void add_bible_generation_routes(http::RouteGroup& group, const AppContext& context);

// Queues the single-call generation of `stage` and the initial knowledge
// after the answer; failures go to the generation feedback.
void schedule_background_bible_generation(const std::string& novel_id, const std::string& stage);
// The novel routes' older way in: 404 "Novel not found: {id}" for an unknown
// novel, else the generation is queued (failures logged only) and the start
// record is returned; another failure is 500 "启动Bible生成失败: …".
nlohmann::ordered_json start_novel_bible_generation(const std::string& novel_id,
                                                    const std::string& stage);

}  // namespace vellumor::interfaces
