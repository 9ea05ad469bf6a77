#pragma once

#include <cstdint>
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

// routed_write() of one UPDATE or DELETE that answers how many rows it
// changed, in either mode: a queued statement's count is the writer's, so the
// call waits for the writer (a queued cursor only says it was queued).
// REQUIRES: `sql` is one UPDATE or DELETE without a RETURNING clause.
std::int64_t routed_write_counted(DatabaseConnection& db, std::string_view sql,
                                  const nlohmann::json& params);

}  // namespace vellumor::persistence
