/*
 * Alternates a freelist read outside the write turn with one bounded vacuum step inside it until
 * no more than the kept number is free or the count cannot be read.
 */
#include "infrastructure/persistence/database/free_pages.h"

#include <nlohmann/json.hpp>

namespace vellumor::persistence {

void release_free_pages(SqliteConnection& connection) {
  for (;;) {
    const auto free_pages =
        connection.execute("PRAGMA freelist_count", nlohmann::json::array()).fetchone();
    if (!free_pages || free_pages->empty() || !free_pages->begin()->is_number_integer() ||
        free_pages->begin()->get<long long>() <= kKeptFreePages) {
      return;
    }
    write_in_turn(connection, [&] {
      connection.execute("PRAGMA incremental_vacuum(512)", nlohmann::json::array()).fetchall();
    });
  }
}

}  // namespace vellumor::persistence
