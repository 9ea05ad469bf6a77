#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "interfaces/http/router.h"

// A look inside the HTTP process when the autopilot's streams stall: the
// stream queue, the routes' pool and cache, the shared dictionary and whether
// the database can be locked or read. None changes autopilot state.
namespace vellumor::interfaces::autopilot {

void add_autopilot_diagnostics_routes(http::RouteGroup& group);

// "success", "locked: …" or "error: …" for a separate connection that takes
// the write lock ("BEGIN IMMEDIATE") and commits at once, waiting 0.5 s.
std::string database_lock_probe(const std::string& db_path);
// This process's live threads as {name, alive}, from /proc/self/task.
nlohmann::ordered_json process_threads();

}  // namespace vellumor::interfaces::autopilot
