#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// One statement through the handle's routed execute(): queued off the writer
// thread, run directly on it or under a bypass. A direct statement that
// fails rolls the thread's connection back before the error passes on: its
// implicit transaction would otherwise stay open and hold the write lock
// against every other writer. Nothing is committed here.
Cursor routed_execute(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params);

// routed_execute(), then the uncounted commit of the thread's own connection
// when the statement ran directly (a queued one is committed by the writer).
Cursor routed_write(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params);
// The same, handing the parameters of a queued statement over instead of copying them.
Cursor routed_write(DatabaseConnection& db, std::string_view sql, nlohmann::json&& params);

}  // namespace vellumor::persistence
