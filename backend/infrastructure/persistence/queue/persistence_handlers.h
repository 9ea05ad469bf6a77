#pragma once

#include <functional>
#include <string>
#include <vector>

#include "infrastructure/persistence/queue/persistence_queue.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Builds the handler of one command type over a database handle.
using HandlerFactory = std::function<PersistenceQueue::Handler(DatabaseConnection& db)>;

struct HandlerEntry {
  std::string command_type;
  HandlerFactory factory;
};

// The handler table: the command types whose tables this layer owns
// ("execute_sql", "execute_sql_txn_batch", "upsert_chapter",
// "update_chapter_status", "update_chapter_tension",
// "update_chapter_word_count", "patch_novel", "update_novel_state",
// "update_foreshadows"), followed by those added with add_persistence_handler.
std::vector<HandlerEntry> persistence_handler_table();

// Adds (or replaces) a row of the table; for command types whose store lives
// elsewhere (chapter deletion, storylines). Call before registering.
void add_persistence_handler(std::string command_type, HandlerFactory factory);

// Registers every handler of the table on `queue`, each bound to `db`, and
// logs the registered types. Registering again sets equal handlers.
void register_persistence_handlers(PersistenceQueue& queue, DatabaseConnection& db);
// The same on the process's queue and default database.
void register_persistence_handlers();

}  // namespace vellumor::persistence
