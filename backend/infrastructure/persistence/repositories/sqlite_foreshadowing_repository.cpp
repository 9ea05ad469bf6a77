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
    "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at, version) VALUES (?, ?, "
    "?, 1) "
    "ON CONFLICT(novel_id) DO UPDATE SET payload = excluded.payload, updated_at = "
    "excluded.updated_at, "
    "version = version + 1";
constexpr std::string_view kSwapRegistry =
    "UPDATE novel_foreshadow_registry SET payload = ?, updated_at = ?, version = version + 1 "
    "WHERE novel_id = ? AND version = ?";
constexpr std::string_view kInsertFirstRegistry =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at, version) VALUES (?, ?, "
    "?, 1) "
    "ON CONFLICT(novel_id) DO NOTHING";
// The guards: a NULL payload breaks the column's NOT NULL rule, so a guard
// that selects its row fails the whole batch and nothing of it is kept.
// changes() is the row count of the statement just before, the swap.
constexpr std::string_view kGuardSwapped =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload) SELECT ?, NULL WHERE changes() = 0";
constexpr std::string_view kGuardDeadline =
    "INSERT INTO novel_foreshadow_registry (novel_id, payload) SELECT ?, NULL WHERE "
    "julianday('now') > ?";
constexpr int kSqliteConstraint = 19;

// Mirror rows go in groups: one statement per group instead of one per hook
// keeps the save of a long book's registry short.
constexpr std::size_t kMirrorRowsPerStatement = 100;

std::string upsert_mirror_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO foreshadows (id, novel_id, description, planted_chapter, due_chapter, "
      "resolved_chapter, "
      "status, importance, updated_at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i)
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql +
         " ON CONFLICT(novel_id, id) DO UPDATE SET description = excluded.description, "
         "planted_chapter = excluded.planted_chapter, due_chapter = excluded.due_chapter, "
         "resolved_chapter = excluded.resolved_chapter, status = excluded.status, "
         "importance = excluded.importance, updated_at = excluded.updated_at";
}

json optional_number(std::optional<int> value) { return value ? json(*value) : json(); }

// The document, then its hook rows, in one statement, so both come from one
// snapshot of the file; rows without a document row are never read.
constexpr std::string_view kReadRegistry =
    "SELECT 0 AS part, payload, version FROM novel_foreshadow_registry WHERE novel_id = ?1 "
    "UNION ALL SELECT 1, entry, position FROM foreshadow_hooks WHERE novel_id = ?1 "
    "AND EXISTS (SELECT 1 FROM novel_foreshadow_registry WHERE novel_id = ?1) ORDER BY 1, 3";

// Three arguments per hook, within the function-argument limit of every
// SQLite build.
constexpr std::size_t kHookRowsPerStatement = 200;

// A stored hook entry, which this store always wrote as JSON; text that is
// not is kept as a string, an entry no reader can read.
nlohmann::ordered_json hook_entry(std::string_view stored) {
  try {
    return nlohmann::ordered_json::parse(stored);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::ordered_json(std::string(stored));
  }
}

// Appends to `list` the entries of `unreadable[key]` whose id no entry of
// `present` has: an entry held again under its id replaces the damaged copy.
void append_unreadable(nlohmann::ordered_json& list, const std::set<std::string>& present,
                       const nlohmann::ordered_json& unreadable, const char* key) {
  if (!unreadable.is_object()) return;
  const auto entries = unreadable.find(key);
  if (entries == unreadable.end() || !entries->is_array()) return;
  for (const auto& item : *entries) {
    const auto id = item.is_object() ? item.find("id") : item.end();
    if (id != item.end() && id->is_string() && present.count(id->get<std::string>()) > 0) continue;
    list.push_back(item);
  }
}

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

std::optional<SqliteForeshadowingRepository::StoredDocument>
SqliteForeshadowingRepository::read_stored(const domain::NovelId& novel_id) {
  std::optional<StoredDocument> stored;
  db_.get_connection().for_each_row(
      kReadRegistry, json::array({novel_id.value()}), [&](const RowView& row) {
        if (row.integer(0) == 0) {
          stored.emplace();
          if (row.kind(2) == RowView::Kind::kInteger) stored->version = row.integer(2);
          if (row.kind(1) == RowView::Kind::kText) stored->payload = std::string(row.text(1));
          return;
        }
        if (!stored || !stored->payload || row.kind(2) != RowView::Kind::kInteger) return;
        stored->positions.push_back(row.integer(2));
        stored->hook_entries.push_back(row.kind(1) == RowView::Kind::kText
                                           ? hook_entry(row.text(1))
                                           : nlohmann::ordered_json());
      });
  return stored;
}

nlohmann::ordered_json SqliteForeshadowingRepository::StoredDocument::parse(
    bool* embedded_hooks) const {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(*payload);
  const auto embedded = document.is_object() ? document.find("foreshadowings") : document.end();
  const bool embeds = embedded != document.end() && embedded->is_array() && !embedded->empty();
  if (embedded_hooks != nullptr) *embedded_hooks = embeds;
  if (hook_entries.empty()) return document;
  // The hooks' rows come first; entries still inside the document (written
  // by a program that kept the whole registry there) follow them.
  nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
  for (const auto& entry : hook_entries) hooks.push_back(entry);
  if (embeds) {
    for (auto& entry : *embedded) hooks.push_back(std::move(entry));
  }
  if (document.is_object()) document["foreshadowings"] = std::move(hooks);
  return document;
}

nlohmann::ordered_json SqliteForeshadowingRepository::stored_unreadable_entries(
    const domain::NovelId& novel_id) {
  const auto stored = read_stored(novel_id);
  if (!stored || !stored->payload) return nlohmann::ordered_json::object();
  nlohmann::ordered_json document;
  try {
    document = stored->parse();
  } catch (const nlohmann::json::exception&) {
    // A document unreadable as a whole was logged in full when it was read.
    return nlohmann::ordered_json::object();
  }
  return ForeshadowingMapper::take_unreadable_entries(document);
}

nlohmann::ordered_json SqliteForeshadowingRepository::with_unreadable_entries(
    const domain::ForeshadowingRegistry& registry, const nlohmann::ordered_json& unreadable) {
  nlohmann::ordered_json document = ForeshadowingMapper::to_dict(registry, /*with_hooks=*/false);
  std::set<std::string> present;
  for (const auto& entry : registry.subtext_entries()) present.insert(entry.id());
  append_unreadable(document["subtext_entries"], present, unreadable, "subtext_entries");
  return document;
}

nlohmann::ordered_json SqliteForeshadowingRepository::every_hook_entry(
    const domain::ForeshadowingRegistry& registry, const nlohmann::ordered_json& unreadable) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  std::set<std::string> present;
  for (const auto& hook : registry.foreshadowings()) {
    entries.push_back(ForeshadowingMapper::hook_to_dict(hook));
    present.insert(hook.id());
  }
  append_unreadable(entries, present, unreadable, "foreshadowings");
  return entries;
}

bool SqliteForeshadowingRepository::novel_exists(const std::string& novel_id) {
  return db_.fetch_one("SELECT 1 FROM novels WHERE id = ?", json::array({novel_id})).has_value();
}

std::optional<domain::ForeshadowingRegistry> SqliteForeshadowingRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  if (!novel_exists(novel_id.value())) return std::nullopt;
  return load(novel_id, nullptr);
}

std::optional<long long> SqliteForeshadowingRepository::stored_version(
    const std::string& novel_id) {
  const auto row = db_.fetch_one("SELECT version FROM novel_foreshadow_registry WHERE novel_id = ?",
                                 json::array({novel_id}));
  if (!row || !(*row)["version"].is_number_integer()) return std::nullopt;
  return (*row)["version"].get<long long>();
}

domain::ForeshadowingRegistry SqliteForeshadowingRepository::load(const domain::NovelId& novel_id,
                                                                  std::optional<long long>* version,
                                                                  LoadedRegistry* loaded) {
  if (loaded != nullptr) *loaded = LoadedRegistry{};
  const auto stored = read_stored(novel_id);
  if (version != nullptr) *version = stored ? stored->version : std::nullopt;
  if (!stored || !stored->payload) {
    // Hook rows left without their document are no registry's: the next
    // save replaces them all.
    if (loaded != nullptr) loaded->whole_rewrite = true;
    return domain::ForeshadowingRegistry(fresh_registry_id(novel_id), novel_id);
  }
  if (loaded != nullptr) {
    loaded->next_position = stored->positions.empty() ? 0 : stored->positions.back() + 1;
    for (std::size_t i = 0; i < stored->hook_entries.size(); ++i) {
      const auto& entry = stored->hook_entries[i];
      const auto id = entry.is_object() ? entry.find("id") : entry.end();
      // Two stored entries under one id (a damaged copy beside the hook)
      // leave no row that is surely the hook's: every row is written again,
      // which keeps the hook and drops the copy.
      if (id != entry.end() && id->is_string() &&
          !loaded->positions.emplace(id->get<std::string>(), stored->positions[i]).second) {
        loaded->whole_rewrite = true;
      }
    }
  }
  const std::string& payload = *stored->payload;
  try {
    bool embedded_hooks = false;
    nlohmann::ordered_json document = stored->parse(&embedded_hooks);
    if (loaded != nullptr && embedded_hooks) loaded->whole_rewrite = true;
    nlohmann::ordered_json unreadable = ForeshadowingMapper::take_unreadable_entries(document);
    if (!unreadable["foreshadowings"].empty() || !unreadable["subtext_entries"].empty()) {
      // The stored copies stay: the next save writes them back unchanged.
      VLOG_WARN(sqlite_foreshadowing_repository_log(),
                "Foreshadow registry of novel {} has unreadable entries, kept as stored: {}",
                novel_id.value(), json_text::dump_unescaped(unreadable));
    }
    // Set before the entries are read: a registry that fails them as a whole
    // still has its damaged entries written back by the next save.
    if (loaded != nullptr) loaded->unreadable = std::move(unreadable);
    domain::ForeshadowingRegistry registry = ForeshadowingMapper::from_dict(document);
    if (loaded != nullptr) loaded->hooks = registry.foreshadowings();
    return registry;
  } catch (const std::invalid_argument& error) {
    VLOG_ERROR(sqlite_foreshadowing_repository_log(),
               "Invalid foreshadow registry JSON for novel {}: {}", novel_id.value(), error.what());
  } catch (const nlohmann::json::exception& error) {
    VLOG_ERROR(sqlite_foreshadowing_repository_log(),
               "Invalid foreshadow registry JSON for novel {}: {}", novel_id.value(), error.what());
  }
  // The next save replaces the document; these lines are its only remaining copy.
  VLOG_ERROR(sqlite_foreshadowing_repository_log(),
             "Unreadable foreshadow registry document of novel {} (replaced by the next save): {}",
             novel_id.value(), payload);
  for (const auto& entry : stored->hook_entries) {
    VLOG_ERROR(sqlite_foreshadowing_repository_log(),
               "Foreshadow of novel {} replaced by the next save: {}", novel_id.value(),
               json_text::dump_unescaped(entry));
  }
  if (loaded != nullptr) loaded->whole_rewrite = true;
  return domain::ForeshadowingRegistry(fresh_registry_id(novel_id), novel_id);
}

void SqliteForeshadowingRepository::write(StatementExecutor& executor,
                                          const domain::ForeshadowingRegistry& registry,
                                          bool guarded, const std::optional<long long>& expected,
                                          const std::optional<domain::TimePoint>& deadline,
                                          const LoadedRegistry* loaded) {
  const std::string& novel_id = registry.novel_id().value();
  const nlohmann::ordered_json unreadable =
      loaded != nullptr ? loaded->unreadable : stored_unreadable_entries(registry.novel_id());
  // The hooks are rows of their own; the document keeps the rest.
  const std::string payload =
      json_text::dump_unescaped(with_unreadable_entries(registry, unreadable));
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
  write_hook_rows(executor, registry, unreadable, loaded);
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
        for (json value :
             {json(f.id()), json(novel_id), json(f.description()), json(f.planted_in_chapter()),
              optional_number(f.suggested_resolve_chapter()),
              optional_number(f.resolved_in_chapter()),
              json(std::string(domain::to_text(f.status()))),
              json(static_cast<int>(f.importance())), json(stamp)}) {
          params.push_back(std::move(value));
        }
      }
      executor.execute(upsert_mirror_sql(end - start), params);
    }
  } catch (const std::exception& error) {
    // The mirror is a convenience copy: a failed row never costs the document.
    if (!direct) throw;
    VLOG_WARN(sqlite_foreshadowing_repository_log(),
              "_sync_to_foreshadows_table failed for novel {}: {}", novel_id, error.what());
  }
}

void SqliteForeshadowingRepository::write_hook_rows(StatementExecutor& executor,
                                                    const domain::ForeshadowingRegistry& registry,
                                                    const nlohmann::ordered_json& unreadable,
                                                    const LoadedRegistry* loaded) {
  const std::string& novel_id = registry.novel_id().value();
  // (position, entry) of the rows to write.
  std::vector<std::pair<long long, nlohmann::ordered_json>> rows;
  bool whole = loaded == nullptr || loaded->whole_rewrite;
  if (!whole) {
    // Nothing removes a hook nor moves one: a change rewrites the rows of
    // the hooks it changed and adds those it registered, the rest stay as
    // stored. Should the loaded hooks ever not lead the list in their order,
    // every row is written again instead.
    const std::vector<domain::Foreshadowing>& before = loaded->hooks;
    const std::vector<domain::Foreshadowing> after = registry.foreshadowings();
    whole = after.size() < before.size();
    long long next = loaded->next_position;
    for (std::size_t i = 0; !whole && i < after.size(); ++i) {
      if (i < before.size()) {
        if (after[i].id() != before[i].id()) whole = true;
        if (whole || after[i] == before[i]) continue;
      }
      // A hook registered under the id of a stored entry no reader could
      // read takes that entry's row, as it replaced the damaged copy before.
      const auto found = loaded->positions.find(after[i].id());
      if (i < before.size() && found == loaded->positions.end()) whole = true;
      rows.emplace_back(found != loaded->positions.end() ? found->second : next++,
                        ForeshadowingMapper::hook_to_dict(after[i]));
    }
  }
  if (whole) {
    executor.execute("DELETE FROM foreshadow_hooks WHERE novel_id = ?", json::array({novel_id}));
    rows.clear();
    long long position = 0;
    for (auto& entry : every_hook_entry(registry, unreadable))
      rows.emplace_back(position++, std::move(entry));
  }
  for (std::size_t start = 0; start < rows.size(); start += kHookRowsPerStatement) {
    const std::size_t end = std::min(rows.size(), start + kHookRowsPerStatement);
    std::string sql = "INSERT INTO foreshadow_hooks (novel_id, position, entry) VALUES ";
    json params = json::array();
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "(?, ?, ?)" : ", (?, ?, ?)";
      params.push_back(novel_id);
      params.push_back(rows[i].first);
      params.push_back(json_text::dump_unescaped(rows[i].second));
    }
    executor.execute(sql + " ON CONFLICT(novel_id, position) DO UPDATE SET entry = excluded.entry",
                     params);
  }
}

void SqliteForeshadowingRepository::renumber_within_transaction(
    StatementExecutor& executor, const domain::ChapterRenumberSpec& spec) {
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
  db_.transaction([&](StatementExecutor& executor) {
    write(executor, registry, false, std::nullopt, std::nullopt, nullptr);
  });
}

std::optional<domain::ForeshadowingRegistry> SqliteForeshadowingRepository::change(
    const domain::NovelId& novel_id,
    const std::function<void(domain::ForeshadowingRegistry&)>& edit,
    const domain::RegistryChangeLimits& limits) {
  const std::shared_ptr<std::mutex> turn = novel_change_lock(novel_id.value());
  std::lock_guard in_turn(*turn);
  for (int attempt = 1;; ++attempt) {
    if (!novel_exists(novel_id.value())) return std::nullopt;
    std::optional<long long> version;
    LoadedRegistry loaded;
    domain::ForeshadowingRegistry registry = load(novel_id, &version, &loaded);
    edit(registry);
    if (limits.may_save && !limits.may_save())
      throw domain::RegistryChangeAbandoned("registry change abandoned before its save");
    if (limits.save_deadline && domain::utcnow() > *limits.save_deadline) {
      throw domain::RegistryChangeAbandoned("registry change passed its save deadline");
    }
    try {
      db_.transaction_and_wait([&](StatementExecutor& executor) {
        write(executor, registry, true, version, limits.save_deadline, &loaded);
      });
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
      VLOG_INFO(sqlite_foreshadowing_repository_log(),
                "Foreshadow registry of novel {} changed meanwhile, change retried ({})",
                novel_id.value(), attempt);
    }
  }
}

void SqliteForeshadowingRepository::delete_(const domain::NovelId& novel_id) {
  db_.transaction([&](StatementExecutor& executor) {
    executor.execute("DELETE FROM novel_foreshadow_registry WHERE novel_id = ?",
                     json::array({novel_id.value()}));
    executor.execute("DELETE FROM foreshadow_hooks WHERE novel_id = ?",
                     json::array({novel_id.value()}));
    executor.execute("DELETE FROM foreshadows WHERE novel_id = ?", json::array({novel_id.value()}));
  });
}

Rows SqliteForeshadowingRepository::get_planted_sql(std::string_view novel_id) {
  try {
    return db_.fetch_all(
        "SELECT * FROM foreshadows WHERE novel_id = ? AND status = 'planted' ORDER BY "
        "planted_chapter",
        json::array({novel_id}));
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_foreshadowing_repository_log(), "get_planted_sql failed: {}", error.what());
    return {};
  }
}

Rows SqliteForeshadowingRepository::get_overdue_sql(std::string_view novel_id,
                                                    int current_chapter) {
  try {
    return db_.fetch_all(
        "SELECT * FROM foreshadows WHERE novel_id = ? AND status = 'planted' AND due_chapter IS "
        "NOT NULL "
        "AND due_chapter <= ? ORDER BY importance DESC, due_chapter",
        json::array({novel_id, current_chapter}));
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_foreshadowing_repository_log(), "get_overdue_sql failed: {}", error.what());
    return {};
  }
}

}  // namespace vellumor::persistence
