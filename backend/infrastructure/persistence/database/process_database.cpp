// The process-wide database objects that depend on the data paths: the
// default handle, the handle registry, the process-wide pool. Kept apart so
// that code built over explicit paths does not pull in the path rules.

#include <map>
#include <memory>
#include <mutex>

#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/connection_pool.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"

namespace vellumor::persistence {
namespace {

std::string resolve(const std::string& db_path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(db_path)).string();
}

struct HandleRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<DatabaseConnection>> by_path;  // Guarded by mu.
  DatabaseConnection* default_handle = nullptr;                        // Guarded by mu.
};

HandleRegistry& registry() {
  // Never destroyed: handles are used until the very end of the process.
  static auto* instance = new HandleRegistry();
  return *instance;
}

DatabaseConnection& lookup_or_create(HandleRegistry& handles, const std::string& db_path) {
  const std::string key = resolve(db_path);
  auto it = handles.by_path.find(key);
  if (it != handles.by_path.end()) return *it->second;
  // Constructed under the lock so that one path is bootstrapped once; a
  // failure registers nothing.
  auto handle = std::make_unique<DatabaseConnection>(key);
  DatabaseConnection& result = *handle;
  handles.by_path.emplace(key, std::move(handle));
  return result;
}

}  // namespace

std::filesystem::path default_asset_dir() {
  return paths::backend_root() / "infrastructure" / "persistence" / "database";
}

DatabaseConnection::DatabaseConnection(std::string db_path)
    : DatabaseConnection(std::move(db_path), default_asset_dir()) {}

DatabaseConnection& get_database() {
  HandleRegistry& handles = registry();
  std::lock_guard lock(handles.mu);
  if (handles.default_handle == nullptr)
    handles.default_handle = &lookup_or_create(handles, paths::get_db_path());
  return *handles.default_handle;
}

DatabaseConnection& get_database(const std::string& db_path) {
  HandleRegistry& handles = registry();
  std::lock_guard lock(handles.mu);
  return lookup_or_create(handles, db_path);
}

SQLiteConnectionPool& get_connection_pool(const std::optional<std::string>& db_path) {
  static std::mutex mu;
  static SQLiteConnectionPool* pool = nullptr;  // never destroyed, as the handles
  std::lock_guard lock(mu);
  if (pool == nullptr) {
    auto created = std::make_unique<SQLiteConnectionPool>(db_path.value_or(paths::get_db_path()));
    created->initialize();
    pool = created.release();
  }
  return *pool;
}

void register_persistence_handlers() {
  register_persistence_handlers(get_persistence_queue(), get_database());
}

}  // namespace vellumor::persistence
