#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "domain/shared/clock.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/foreshadowing_mapper.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& sqlite_foreshadowing_repository_log() {
  static auto logger = logging::get_logger("persistence.foreshadowing_repository");
  return logger;
}

// Every save moves the version on, so that a guarded change that loaded the
// document before this save starts again instead of undoing it.
constexpr std::string_view kUpsertRegistry =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at, version) VALUES (?, ?, ?, 1) "
    "ON CONFLICT(novel_id) DO UPDATE SET payload = excluded.payload, updated_at = excluded.updated_at, "
    "version = version + 1";
constexpr std::string_view kSwapRegistry =
    "UPDATE novel_foreshadow_registry SET payload = ?, updated_at = ?, version = version + 1 "
    "WHERE novel_id = ? AND version = ?";
constexpr std::string_view kInsertFirstRegistry =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at, version) VALUES (?, ?, ?, 1) "
    "ON CONFLICT(novel_id) DO NOTHING";
// The guards: a NULL payload breaks the column's NOT NULL rule, so a guard
// that selects its row fails the whole batch and nothing of it is kept.
// changes() is the row count of the statement just before, the swap.
constexpr std::string_view kGuardSwapped =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload) SELECT ?, NULL WHERE changes() = 0";
constexpr std::string_view kGuardDeadline =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload) SELECT ?, NULL WHERE julianday('now') > ?";
constexpr int kSqliteConstraint = 19;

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

// The instant as SQLite's julianday('now') counts it.
double julian_day(domain::TimePoint instant) {
  const double micros = static_cast<double>(instant.time_since_epoch().count());
  return micros / 86400000000.0 + 2440587.5;
}

// One lock per novel for the changes of this process: they take turns
// instead of making each other start again.
std::shared_ptr<std::mutex> novel_change_lock(const std::string& novel_id) {
  static std::mutex registry_mu;
  static auto* locks = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(registry_mu);
  auto& slot = (*locks)[novel_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

SqliteForeshadowingRepository::SqliteForeshadowingRepository(DatabaseConnection& db) : db_(db) {}

nlohmann::ordered_json SqliteForeshadowingRepository::stored_unreadable_entries(const domain::NovelId& novel_id) {
  const auto row = db_.fetch_one("SELECT payload FROM novel_foreshadow_registry WHERE novel_id = ?",
                                 json::array({novel_id.value()}));
  if (!row || !(*row)["payload"].is_string()) return nlohmann::ordered_json::object();
  nlohmann::ordered_json stored;
  try {
    stored = nlohmann::ordered_json::parse((*row)["payload"].get_ref<const std::string&>());
  } catch (const nlohmann::json::exception&) {
    // A document unreadable as a whole was logged in full when it was read.
    return nlohmann::ordered_json::object();
  }
  return ForeshadowingMapper::take_unreadable_entries(stored);
}

nlohmann::ordered_json SqliteForeshadowingRepository::with_unreadable_entries(
    const domain::ForeshadowingRegistry& registry, const nlohmann::ordered_json& unreadable) {
  nlohmann::ordered_json document = ForeshadowingMapper::to_dict(registry);
  if (!unreadable.is_object()) return document;
  // An entry the registry holds again under the same id replaces the
  // damaged copy; every other damaged entry is written back as it was.
  for (const char* key : {"foreshadowings", "subtext_entries"}) {
    std::set<std::string> present;
    for (const auto& item : document[key]) present.insert(item.value("id", std::string()));
    const auto entries = unreadable.find(key);
    if (entries == unreadable.end() || !entries->is_array()) continue;
    for (const auto& item : *entries) {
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
  return load(novel_id, nullptr);
}

std::optional<long long> SqliteForeshadowingRepository::stored_version(const std::string& novel_id) {
  const auto row =
      db_.fetch_one("SELECT version FROM novel_foreshadow_registry WHERE novel_id = ?", json::array({novel_id}));
  if (!row || !(*row)["version"].is_number_integer()) return std::nullopt;
  return (*row)["version"].get<long long>();
}

domain::ForeshadowingRegistry SqliteForeshadowingRepository::load(const domain::NovelId& novel_id,
                                                                  std::optional<long long>* version,
                                                                  nlohmann::ordered_json* unreadable_out) {
  if (unreadable_out != nullptr) *unreadable_out = nlohmann::ordered_json::object();
  const auto row = db_.fetch_one("SELECT payload, version FROM novel_foreshadow_registry WHERE novel_id = ?",
                                 json::array({novel_id.value()}));
  if (version != nullptr) {
    *version = row && (*row)["version"].is_number_integer() ? std::optional<long long>((*row)["version"].get<long long>())
                                                             : std::nullopt;
  }
  if (!row || !(*row)["payload"].is_string()) {
    return domain::ForeshadowingRegistry(fresh_registry_id(novel_id), novel_id);
  }
  const std::string& payload = (*row)["payload"].get_ref<const std::string&>();
  try {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(payload);
    nlohmann::ordered_json unreadable = ForeshadowingMapper::take_unreadable_entries(document);
    if (!unreadable["foreshadowings"].empty() || !unreadable["subtext_entries"].empty()) {
      // The stored copies stay: the next save writes them back unchanged.
      VLOG_WARN(sqlite_foreshadowing_repository_log(), "Foreshadow registry of novel {} has unreadable entries, kept as stored: {}",
                novel_id.value(), json_text::dump_unescaped(unreadable));
    }
    // Set before the entries are read: a registry that fails them as a whole
    // still has its damaged entries written back by the next save.
    if (unreadable_out != nullptr) *unreadable_out = std::move(unreadable);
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

void SqliteForeshadowingRepository::write(StatementExecutor& executor, const domain::ForeshadowingRegistry& registry,
                                          bool guarded, const std::optional<long long>& expected,
                                          const std::optional<domain::TimePoint>& deadline,
                                          const LoadedRegistry* loaded) {
  const std::string& novel_id = registry.novel_id().value();
  const std::string payload = json_text::dump_unescaped(with_unreadable_entries(
      registry, loaded != nullptr ? loaded->unreadable : stored_unreadable_entries(registry.novel_id())));
  const std::string stamp = domain::utcnow_iso();
  const bool direct = db_.is_direct_mode();
  if (!guarded) {
    executor.execute(kUpsertRegistry, json::array({novel_id, payload, stamp}));
  } else {
    if (deadline) executor.execute(kGuardDeadline, json::array({novel_id, julian_day(*deadline)}));
    if (expected) {
      executor.execute(kSwapRegistry, json::array({payload, stamp, novel_id, *expected}));
    } else {
      executor.execute(kInsertFirstRegistry, json::array({novel_id, payload, stamp}));
    }
    executor.execute(kGuardSwapped, json::array({novel_id}));
  }
  try {
    std::vector<domain::Foreshadowing> hooks = registry.foreshadowings();
    if (loaded != nullptr) {
      // A change rewrites the mirror rows of the hooks it changed; the rest
      // are as the loaded document has them.
      std::unordered_map<std::string, const domain::Foreshadowing*> before;
      for (const auto& hook : loaded->hooks) before.emplace(hook.id(), &hook);
      std::erase_if(hooks, [&](const domain::Foreshadowing& hook) {
        const auto found = before.find(hook.id());
        return found != before.end() && *found->second == hook;
      });
    }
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
}

void SqliteForeshadowingRepository::renumber_within_transaction(StatementExecutor& executor,
                                                                const domain::ChapterRenumberSpec& spec) {
  const domain::NovelId novel_id(spec.novel_id);
  std::optional<long long> version;
  domain::ForeshadowingRegistry registry = load(novel_id, &version);
  if (!version) return;
  registry.apply_chapter_renumber_after_chapter_deleted(spec);
  write(executor, registry, false, std::nullopt, std::nullopt, nullptr);
}

void SqliteForeshadowingRepository::save(const domain::ForeshadowingRegistry& registry) {
  const std::string& novel_id = registry.novel_id().value();
  if (!novel_exists(novel_id)) throw std::invalid_argument("Novel " + novel_id + " does not exist");
  db_.transaction(
      [&](StatementExecutor& executor) { write(executor, registry, false, std::nullopt, std::nullopt, nullptr); });
}

std::optional<domain::ForeshadowingRegistry> SqliteForeshadowingRepository::change(
    const domain::NovelId& novel_id, const std::function<void(domain::ForeshadowingRegistry&)>& edit,
    const domain::RegistryChangeLimits& limits) {
  const std::shared_ptr<std::mutex> turn = novel_change_lock(novel_id.value());
  std::lock_guard in_turn(*turn);
  for (int attempt = 1;; ++attempt) {
    if (!novel_exists(novel_id.value())) return std::nullopt;
    std::optional<long long> version;
    LoadedRegistry loaded;
    domain::ForeshadowingRegistry registry = load(novel_id, &version, &loaded.unreadable);
    loaded.hooks = registry.foreshadowings();
    edit(registry);
    if (limits.may_save && !limits.may_save()) throw domain::RegistryChangeAbandoned("registry change abandoned before its save");
    if (limits.save_deadline && domain::utcnow() > *limits.save_deadline) {
      throw domain::RegistryChangeAbandoned("registry change passed its save deadline");
    }
    try {
      db_.transaction_and_wait(
          [&](StatementExecutor& executor) { write(executor, registry, true, version, limits.save_deadline, &loaded); });
      return registry;
    } catch (const SqliteError& error) {
      if (error.primary_code() != kSqliteConstraint) throw;
      if (limits.save_deadline && domain::utcnow() > *limits.save_deadline) {
        throw domain::RegistryChangeAbandoned("registry change passed its save deadline");
      }
      // Only a moved version is another save's doing; any other broken rule
      // would break again.
      if (stored_version(novel_id.value()) == version) throw;
      if (attempt >= kMaxChangeAttempts) {
        throw std::runtime_error("伏笔登记表正被频繁修改，本次修改未能保存，请稍后重试");
      }
      VLOG_INFO(sqlite_foreshadowing_repository_log(), "Foreshadow registry of novel {} changed meanwhile, change retried ({})",
                novel_id.value(), attempt);
    }
  }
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
