/*
 * Serves creating, listing, reading, changing and removing the entries of a novel's foreshadow
 * ledger. Each handler copies what it needs out of the request and gives run_limited a body, which
 * calls the ledger service on the store pool while the request waits for its future. The two sides
 * share a LedgerRun, which settles whether a save or the timeout comes first. What the body throws
 * travels back through the future, and answer_failure turns it into the HTTP answer.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/api/analysis/analysis_routes.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

constexpr std::chrono::milliseconds kLedgerTimeLimit{5000};
// A body that began its save before the limit: its store refuses the save
// once past the limit, so its outcome is known soon after.
constexpr std::chrono::milliseconds kLedgerSaveGrace{2000};
constexpr const char* kLedgerBusy = "数据库繁忙，请稍后重试";
// SQLite's primary result codes SQLITE_BUSY and SQLITE_LOCKED; answer_failure compares them with
// primary_code(), so extended variants of either code count too.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

auto& ledger_routes_log() {
  static auto logger = logging::get_logger("interfaces.foreshadow_ledger_routes");
  return logger;
}

// The one list of importance values for both request schemas; create adds the default "medium",
// while update makes the field nullable and optional, so a patch without it changes nothing by
// default.
const Schema& ledger_importance() {
  static const Schema kSchema = literal({"low", "medium", "high", "critical"});
  return kSchema;
}

const Schema& create_entry_request() {
  static const Schema kSchema =
      object("CreateLedgerEntryRequest",
             {{"entry_id", string()},
              {"chapter", integer().ge(1)},
              {"character_id", string()},
              {"question", string().min_length(1).max_length(4000)},
              {"importance", ledger_importance().default_value("medium")},
              {"suggested_resolve_chapter", integer().ge(1).nullable().default_value(nullptr)}});
  return kSchema;
}

// Every field optional; a null counts as absent (nothing goes back to null).
const Schema& update_entry_request() {
  static const Schema kSchema =
      object("UpdateLedgerEntryRequest",
             {{"chapter", integer().ge(1).nullable().optional()},
              {"character_id", string().nullable().optional()},
              {"question", string().min_length(1).max_length(4000).nullable().optional()},
              {"status", literal({"pending", "consumed"}).nullable().optional()},
              {"consumed_at_chapter", integer().ge(1).nullable().optional()},
              {"is_priority_for_chapter", boolean().nullable().optional()},
              {"importance", ledger_importance().nullable().optional()},
              {"suggested_resolve_chapter", integer().ge(1).nullable().optional()}});
  return kSchema;
}

template <class T>
std::optional<T> present(const Json& body, const char* key) {
  // find is needed because operator[] on a const JSON object must not be given an absent key. So
  // {} and {"chapter": null} both give nullopt, and {"chapter": 7} gives 7.
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

// The request's handshake with its body: the body saves only when it can
// claim the save before the request gave up, and the request gives up only
// when the body has not claimed it.
struct LedgerRun {
  // The state leaves kRunning at most once, for kSaving or for kAbandoned, and neither method
  // moves it on from there; that is what makes the outcome a single decision for both threads.
  static constexpr int kRunning = 0;
  static constexpr int kSaving = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state{kRunning};

  bool claim_save() {
    int expected = kRunning;
    // A failed exchange writes the state it found into `expected`. A second claim by the same body
    // therefore still gets true, while a claim after kAbandoned gets false.
    return state.compare_exchange_strong(expected, kSaving) || expected == kSaving;
  }
  bool give_up() {
    int expected = kRunning;
    // Fails once the body has claimed its save; run_limited then has to wait for the outcome
    // instead of answering that nothing was done.
    return state.compare_exchange_strong(expected, kAbandoned);
  }
};

[[noreturn]] void answer_busy_after_timeout() {
  VLOG_WARN(ledger_routes_log(), "foreshadow-ledger DB 操作超时（{:.1f}s）",
            kLedgerTimeLimit.count() / 1000.0);
  throw http::HttpError(503, kLedgerBusy);
}

// The answer of a failed body.
[[noreturn]] void answer_failure(std::exception_ptr failure) {
  // Rethrowing lets the type of the stored exception choose the handler. They are tried from top
  // to bottom, so std::exception has to stay last: placed higher, it would turn the 400 of an
  // invalid_argument into a 500.
  try {
    std::rethrow_exception(failure);
  } catch (const http::HttpError&) {
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;  // a novel or ledger entry that does not exist, as the envelope answers it
  } catch (const domain::RegistryChangeAbandoned&) {
    // The body was refused its save because the time had run out, so the answer is the same 503 as
    // when the wait itself ends.
    answer_busy_after_timeout();
  } catch (const persistence::SqliteError& error) {
    // A lock held by another connection or statement passes, so it is a 503 that invites a retry;
    // any other SQLite error is a 500 with its own text.
    if (error.primary_code() == kSqliteBusy || error.primary_code() == kSqliteLocked) {
      VLOG_WARN(ledger_routes_log(), "foreshadow-ledger DB 被锁: {}", error.what());
      throw http::HttpError(503, kLedgerBusy);
    }
    throw http::HttpError(500, vellumor::text::error_text(error));
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const domain::InvalidOperationError& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  } catch (const std::exception& error) {
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

// Runs `body` on the container's store pool (never behind a model call) and
// waits at most the time limit for it (a little longer only for a save it had
// already begun). A body the request gave up on saves nothing.
template <class Body>
http::Response run_limited(Body body) {
  // Shared ownership, because a body that was given up on may still run after this function has
  // returned, and its may_save must still find the state.
  auto run = std::make_shared<LedgerRun>();
  domain::RegistryChangeLimits limits;
  limits.may_save = [run] { return run->claim_save(); };
  // Taken before the task is queued, so time spent waiting for a free pool thread counts against
  // the 5 s as well.
  limits.save_deadline =
      domain::utcnow() + std::chrono::duration_cast<std::chrono::microseconds>(kLedgerTimeLimit);
  // A packaged_task can't be copied; the shared pointer lets the submitted lambda hold it in a
  // copyable form. It also stores what the body throws in the future, so no exception escapes on
  // the pool thread.
  auto task = std::make_shared<std::packaged_task<http::Response()>>(
      [body = std::move(body), limits = std::move(limits)]() { return body(limits); });
  std::future<http::Response> outcome = task->get_future();
  // Without this check a task that was not accepted would cost the full time limit, as the local
  // `task` keeps the promise alive and the future would just stay unready.
  if (!get_container()->get_store_pool()->submit([task] { (*task)(); }, "foreshadow-ledger")) {
    throw http::HttpError(503, kLedgerBusy);
  }
  if (outcome.wait_for(kLedgerTimeLimit) != std::future_status::ready) {
    // The list and get bodies never claim a save, so for them this succeeds and they answer 503 at
    // 5 s, without the grace period.
    if (run->give_up()) answer_busy_after_timeout();
    // Reached only when the save was claimed in time: the request waits up to 2 s more, 7 s in
    // all, since a 503 now could deny a change that is about to be stored.
    if (outcome.wait_for(kLedgerSaveGrace) != std::future_status::ready)
      answer_busy_after_timeout();
  }
  try {
    return outcome.get();
  } catch (...) {
    // get() rethrows the body's exception here on the request's thread, where it can become an
    // HTTP answer.
    answer_failure(std::current_exception());
  }
}

// Called inside the bodies, so a missing service is thrown on the pool thread; its HttpError comes
// back through the future and answer_failure passes it on as the 503 it is.
std::shared_ptr<application::ports::ForeshadowLedgerService> ledger_service() {
  auto service = providers::get_foreshadow_ledger_service();
  if (!service) throw http::HttpError(503, "伏笔账本服务不可用，请稍后重试");
  return service;
}

}  // namespace

http::RouteGroup build_foreshadow_ledger_routes(const AppContext& /*context*/) {
  http::RouteGroup group;

  group
      .post("/novels/{novel_id}/foreshadow-ledger",
            [](http::Request& request) {
              const Json& body = request.json();
              application::ports::LedgerEntryDraft draft;
              draft.entry_id = body["entry_id"].get<std::string>();
              draft.chapter = body["chapter"].get<int>();
              draft.character_id = body["character_id"].get<std::string>();
              draft.question = body["question"].get<std::string>();
              draft.importance = body["importance"].get<std::string>();
              draft.suggested_resolve_chapter = present<int>(body, "suggested_resolve_chapter");
              const std::string novel_id = request.path_text("novel_id");
              // Captured by value: the body can outlive the request after a timeout, so it must
              // hold no reference to `request` or its JSON. The other handlers keep to this too.
              return run_limited([novel_id, draft](const domain::RegistryChangeLimits& limits) {
                return http::Response::json(ledger_service()->create(novel_id, draft, limits), 201);
              });
            })
      .body(create_entry_request());

  // A busy store answers 503 like the other routes: an empty list would show
  // the author an empty ledger as if nothing were open.
  group
      .get("/novels/{novel_id}/foreshadow-ledger",
           [](http::Request& request) {
             const std::string novel_id = request.path_text("novel_id");
             const std::optional<std::string> status = request.query_text("status");
             // Ignores the limits since it saves nothing; an absent status is passed to the
             // service as nullopt.
             return run_limited([novel_id, status](const domain::RegistryChangeLimits&) {
               Json rows = Json::array();
               for (auto& row : ledger_service()->list(novel_id, status))
                 rows.push_back(std::move(row));
               return http::Response::json(rows);
             });
           })
      .query("status", string().optional());

  group.get("/novels/{novel_id}/foreshadow-ledger/{entry_id}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string entry_id = request.path_text("entry_id");
    return run_limited([novel_id, entry_id](const domain::RegistryChangeLimits&) {
      return http::Response::json(ledger_service()->get(novel_id, entry_id));
    });
  });

  group
      .put("/novels/{novel_id}/foreshadow-ledger/{entry_id}",
           [](http::Request& request) {
             const Json& body = request.json();
             // An empty member means "not sent", so the service can tell the fields to change from
             // the rest; sending null can't clear a stored value.
             application::ports::LedgerEntryPatch patch;
             patch.chapter = present<int>(body, "chapter");
             patch.character_id = present<std::string>(body, "character_id");
             patch.question = present<std::string>(body, "question");
             patch.status = present<std::string>(body, "status");
             patch.consumed_at_chapter = present<int>(body, "consumed_at_chapter");
             patch.is_priority_for_chapter = present<bool>(body, "is_priority_for_chapter");
             patch.importance = present<std::string>(body, "importance");
             patch.suggested_resolve_chapter = present<int>(body, "suggested_resolve_chapter");
             const std::string novel_id = request.path_text("novel_id");
             const std::string entry_id = request.path_text("entry_id");
             return run_limited(
                 [novel_id, entry_id, patch](const domain::RegistryChangeLimits& limits) {
                   return http::Response::json(
                       ledger_service()->update(novel_id, entry_id, patch, limits));
                 });
           })
      .body(update_entry_request());

  group.delete_("/novels/{novel_id}/foreshadow-ledger/{entry_id}", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string entry_id = request.path_text("entry_id");
    return run_limited([novel_id, entry_id](const domain::RegistryChangeLimits& limits) {
      ledger_service()->remove(novel_id, entry_id, limits);
      return http::Response::empty(204);
    });
  });

  return group;
}

}  // namespace vellumor::interfaces
