#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The chapter analysis routes of the writer's workbench, under "/api/v1":
// voice samples, fingerprint and drift ("/novels/{novel_id}/voice/…"), the
// writer's-block tension slingshot and the monitor board's three read-only
// views (both under "/novels").
namespace vellumor::interfaces {

http::RouteGroup build_voice_routes(const AppContext& context);
http::RouteGroup build_writer_block_routes(const AppContext& context);
http::RouteGroup build_monitor_routes(const AppContext& context);
// The entity state at a chapter ("/novels/{novel_id}/entities/{entity_id}/state").
http::RouteGroup build_narrative_state_routes(const AppContext& context);
// The foreshadow ledger ("/novels/{novel_id}/foreshadow-ledger…"); each body
// runs on the task pool within a 5 s limit.
http::RouteGroup build_foreshadow_ledger_routes(const AppContext& context);
// The consistency review of a stored chapter ("/chapter-reviews/…").
http::RouteGroup build_chapter_review_routes(const AppContext& context);
// Macro diagnosis, breakpoints, proposals and mutations
// ("/novels/{novel_id}/macro-refactor/…").
http::RouteGroup build_macro_refactor_routes(const AppContext& context);
// The simulated readers of a chapter ("/reader/novels/{novel_id}/…").
http::RouteGroup build_reader_routes(const AppContext& context);

}  // namespace vellumor::interfaces
