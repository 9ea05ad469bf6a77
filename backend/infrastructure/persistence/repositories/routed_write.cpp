#include "infrastructure/persistence/repositories/routed_write.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

Cursor routed_execute(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params) {
  const bool direct = db.is_direct_mode();
  try {
    return db.execute(sql, params);
  } catch (...) {
    if (direct) {
      try {
        db.get_connection().rollback();
      } catch (const std::exception&) {
        // The statement's own failure is the one to report.
      }
    }
    throw;
  }
}

Cursor routed_write(DatabaseConnection& db, std::string_view sql, const nlohmann::json& params) {
  const bool direct = db.is_direct_mode();
  Cursor cursor = routed_execute(db, sql, params);
  if (direct) db.get_connection().commit();
  return cursor;
}

}  // namespace vellumor::persistence
