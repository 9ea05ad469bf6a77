#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "domain/shared/clock.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/foreshadowing_mapper.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& sqlite_foreshadowing_repository_log() {
  static auto logger = logging::get_logger("persistence.foreshadowing_repository");
  return logger;
}

constexpr std::string_view kUpsertRegistry =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(novel_id) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at";

// Mirror rows go in groups: one statement per group instead of one per hook
// keeps the save of a long book's registry short.
constexpr std::size_t kMirrorRowsPerStatement = 100;

std::string upsert_mirror_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO foreshadows (id, novel_id, description, planted_chapter, due_chapter, resolved_chapter, "
      "status, importance, updated_at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql +
         " ON CONFLICT(novel_id, id) DO UPDATE SET description = excluded.description, "
         "planted_chapter = excluded.planted_chapter, due_chapter = excluded.due_chapter, "
         "resolved_chapter = excluded.resolved_chapter, status = excluded.status, "
         "importance = excluded.importance, updated_at = excluded.updated_at";
}

json optional_number(std::optional<int> value) { return value ? json(*value) : json(); }

std::string fresh_registry_id(const domain::NovelId& novel_id) { return "fr-" + novel_id.value(); }

}  // namespace

SqliteForeshadowingRepository::SqliteForeshadowingRepository(DatabaseConnection& db) : db_(db) {}

nlohmann::ordered_json SqliteForeshadowingRepository::with_unreadable_entries(
    const domain::ForeshadowingRegistry& registry) {
  nlohmann::ordered_json document = ForeshadowingMapper::to_dict(registry);
  const auto row = db_.fetch_one("SELECT payload FROM novel_foreshadow_registry WHERE novel_id = ?",
                                 json::array({registry.novel_id().value()}));
  if (!row || !(*row)["payload"].is_string()) return document;
  nlohmann::ordered_json stored;
  try {
    stored = nlohmann::ordered_json::parse((*row)["payload"].get_ref<const std::string&>());
  } catch (const nlohmann::json::exception&) {
    return document;  // a document unreadable as a whole was logged in full when it was read
  }
  const nlohmann::ordered_json unreadable = ForeshadowingMapper::take_unreadable_entries(stored);
  // An entry the registry holds again under the same id replaces the
  // damaged copy; every other damaged entry is written back as it was.
  for (const char* key : {"foreshadowings", "subtext_entries"}) {
    std::set<std::string> present;
    for (const auto& item : document[key]) present.insert(item.value("id", std::string()));
    for (const auto& item : unreadable[key]) {
      const auto id = item.is_object() ? item.find("id") : item.end();
      if (id != item.end() && id->is_string() && present.count(id->get<std::string>()) > 0) continue;
      document[key].push_back(item);
    }
  }
  return document;
}

bool SqliteForeshadowingRepository::novel_exists(const std::string& novel_id) {
  return db_.fetch_one("SELECT 1 FROM novels WHERE id = ?", json::array({novel_id})).has_value();
}

std::optional<domain::ForeshadowingRegistry> SqliteForeshadowingRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  if (!novel_exists(novel_id.value())) return std::nullopt;
  const auto row = db_.fetch_one("SELECT payload FROM novel_foreshadow_registry WHERE novel_id = ?",
                                 json::array({novel_id.value()}));
  if (!row || !(*row)["payload"].is_string()) {
    return domain::ForeshadowingRegistry(fresh_registry_id(novel_id), novel_id);
  }
  const std::string& payload = (*row)["payload"].get_ref<const std::string&>();
  try {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(payload);
    const nlohmann::ordered_json unreadable = ForeshadowingMapper::take_unreadable_entries(document);
    if (!unreadable["foreshadowings"].empty() || !unreadable["subtext_entries"].empty()) {
      // The stored copies stay: the next save writes them back unchanged.
      VLOG_WARN(sqlite_foreshadowing_repository_log(), "Foreshadow registry of novel {} has unreadable entries, kept as stored: {}",
                novel_id.value(), json_text::dump_unescaped(unreadable));
    }
    return ForeshadowingMapper::from_dict(document);
  } catch (const std::invalid_argument& error) {
    VLOG_ERROR(sqlite_foreshadowing_repository_log(), "Invalid foreshadow registry JSON for novel {}: {}", novel_id.value(), error.what());
  } catch (const nlohmann::json::exception& error) {
    VLOG_ERROR(sqlite_foreshadowing_repository_log(), "Invalid foreshadow registry JSON for novel {}: {}", novel_id.value(), error.what());
  }
  // The next save replaces the document; this line is its only remaining copy.
  VLOG_ERROR(sqlite_foreshadowing_repository_log(), "Unreadable foreshadow registry document of novel {} (replaced by the next save): {}",
             novel_id.value(), payload);
  return domain::ForeshadowingRegistry(fresh_registry_id(novel_id), novel_id);
}

void SqliteForeshadowingRepository::save(const domain::ForeshadowingRegistry& registry) {
  const std::string& novel_id = registry.novel_id().value();
  if (!novel_exists(novel_id)) throw std::invalid_argument("Novel " + novel_id + " does not exist");
  const std::string payload = json_text::dump_unescaped(with_unreadable_entries(registry));
  const std::string stamp = domain::utcnow_iso();
  const bool direct = db_.is_direct_mode();
  db_.transaction([&](StatementExecutor& executor) {
    executor.execute(kUpsertRegistry, json::array({novel_id, payload, stamp}));
    try {
      const auto hooks = registry.foreshadowings();
      for (std::size_t start = 0; start < hooks.size(); start += kMirrorRowsPerStatement) {
        const std::size_t end = std::min(hooks.size(), start + kMirrorRowsPerStatement);
        json params = json::array();
        for (std::size_t i = start; i < end; ++i) {
          const auto& f = hooks[i];
          for (json value : {json(f.id()), json(novel_id), json(f.description()), json(f.planted_in_chapter()),
                             optional_number(f.suggested_resolve_chapter()), optional_number(f.resolved_in_chapter()),
                             json(std::string(domain::to_text(f.status()))), json(static_cast<int>(f.importance())),
                             json(stamp)}) {
            params.push_back(std::move(value));
          }
        }
        executor.execute(upsert_mirror_sql(end - start), params);
      }
    } catch (const std::exception& error) {
      // The mirror is a convenience copy: a failed row never costs the document.
      if (!direct) throw;
      VLOG_WARN(sqlite_foreshadowing_repository_log(), "_sync_to_foreshadows_table failed for novel {}: {}", novel_id, error.what());
    }
  });
}

void SqliteForeshadowingRepository::delete_(const domain::NovelId& novel_id) {
  db_.transaction([&](StatementExecutor& executor) {
    executor.execute("DELETE FROM novel_foreshadow_registry WHERE novel_id = ?", json::array({novel_id.value()}));
    executor.execute("DELETE FROM foreshadows WHERE novel_id = ?", json::array({novel_id.value()}));
  });
}

Rows SqliteForeshadowingRepository::get_planted_sql(std::string_view novel_id) {
  try {
    return db_.fetch_all(
        "SELECT * FROM foreshadows WHERE novel_id = ? AND status = 'planted' ORDER BY planted_chapter",
        json::array({novel_id}));
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_foreshadowing_repository_log(), "get_planted_sql failed: {}", error.what());
    return {};
  }
}

Rows SqliteForeshadowingRepository::get_overdue_sql(std::string_view novel_id, int current_chapter) {
  try {
    return db_.fetch_all(
        "SELECT * FROM foreshadows WHERE novel_id = ? AND status = 'planted' AND due_chapter IS NOT NULL "
        "AND due_chapter <= ? ORDER BY importance DESC, due_chapter",
        json::array({novel_id, current_chapter}));
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_foreshadowing_repository_log(), "get_overdue_sql failed: {}", error.what());
    return {};
  }
}

}  // namespace vellumor::persistence
