#include "interfaces/api/storage_full_answer.h"

#include <chrono>
#include <cstdint>

#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using persistence::StorageFault;

// The storage failure behind a failed answer: the one this thread met, or,
// for work a route handed to another thread, the state of the storage now
// (a failure while the disk is full or the file damaged is taken for that).
StorageFault fault_of_failure() {
  const StorageFault met = persistence::take_thread_storage_fault();
  if (met != StorageFault::kNone) return met;
  if (persistence::storage_is_damaged()) return StorageFault::kDamaged;
  if (persistence::storage_is_full()) return StorageFault::kFull;
  return StorageFault::kNone;
}

// How long an answer waits for the writes its request queued.
constexpr std::chrono::seconds kQueuedWritesWait{30};

bool changes_data(const http::Request& request) {
  return request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
}

// Whether a write met a full disk while the request ran: one the request
// queued for the writer thread (the answer waits for those first, so that
// it never reports a write that was not made as done), or one it had done
// on another thread. Another request's failure at the same moment counts
// too: while the disk is full, saying so is the truthful side.
bool writes_met_full_disk(std::uint64_t queued_before, std::uint64_t failures_before) {
  auto& queue = persistence::get_persistence_queue();
  if (persistence::commands_queued_by_this_thread() != queued_before &&
      queue.is_consumer_running()) {
    queue.await_queued(kQueuedWritesWait);
  }
  return persistence::storage_full_failures() != failures_before;
}

[[noreturn]] void throw_fault(StorageFault fault) {
  throw http::HttpError(503, fault == StorageFault::kDamaged ? persistence::kStorageDamagedMessage
                                                             : persistence::kStorageFullMessage);
}

// A refusal (a status below 500) that hides a storage failure: "not found"
// from a file known to be damaged, or any refusal of a request whose writes
// met a full disk. Returns when the refusal stands.
void throw_refusal_fault(const http::Request& request, int status, std::uint64_t queued_before,
                         std::uint64_t failures_before) {
  if (status == 404 && persistence::storage_is_damaged()) throw_fault(StorageFault::kDamaged);
  if (changes_data(request) && (persistence::take_thread_storage_fault() == StorageFault::kFull ||
                                writes_met_full_disk(queued_before, failures_before))) {
    throw_fault(StorageFault::kFull);
  }
}

}  // namespace

http::Response answer_storage_full(const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (const persistence::StorageFullError& e) {
    throw http::HttpError(503, vellumor::text::error_text(e));
  } catch (const persistence::SqliteError& e) {
    if (persistence::is_storage_full_code(e.code()))
      throw http::HttpError(503, persistence::kStorageFullMessage);
    if (persistence::is_storage_damaged_code(e.code()))
      throw http::HttpError(503, persistence::kStorageDamagedMessage);
    throw;
  }
}

http::Middleware storage_full_answer() {
  return [](http::Request& request, const http::Next& next) {
    // A fault left over from the previous request of this pool thread is not ours.
    persistence::take_thread_storage_fault();
    const std::uint64_t queued_before = persistence::commands_queued_by_this_thread();
    const std::uint64_t failures_before = persistence::storage_full_failures();
    http::Response answer;
    try {
      answer = answer_storage_full([&] { return next(request); });
    } catch (const http::HttpError& e) {
      if (e.status() == 503) throw;
      if (e.status() < 500) {
        throw_refusal_fault(request, e.status(), queued_before, failures_before);
        throw;
      }
      const StorageFault fault = fault_of_failure();
      if (fault == StorageFault::kNone) throw;
      throw_fault(fault);
    } catch (const domain::EntityNotFoundError&) {
      // Answered 404 by the envelope, so weighed as the routes' own 404s are.
      throw_refusal_fault(request, 404, queued_before, failures_before);
      throw;
    } catch (const http::RequestValidationError&) {
      throw;
    } catch (const std::exception&) {
      const StorageFault fault = fault_of_failure();
      if (fault == StorageFault::kNone) throw;
      throw_fault(fault);
    }
    // Some routes answer a damaged file's reads as if nothing were stored
    // (an empty list): that must not pass for the author's data.
    const StorageFault fault = answer.status >= 500 && answer.status != 503
                                   ? fault_of_failure()
                                   : persistence::take_thread_storage_fault();
    if (fault == StorageFault::kDamaged || (fault == StorageFault::kFull && answer.status >= 500)) {
      throw_fault(fault);
    }
    // Nor is "not found" from a file known to be damaged: the lookup may have
    // missed a row that only the damage hides.
    if (answer.status == 404 && persistence::storage_is_damaged())
      throw_fault(StorageFault::kDamaged);
    // A request that changes data and met a full disk, on its own connection
    // or in the writes it queued, made no change it may report, whatever the
    // route answered (success, or a refusal quoting SQLite's English). An
    // event stream reports its own failures in its frames.
    if (changes_data(request) && answer.status != 503 && !answer.producer &&
        (fault == StorageFault::kFull || writes_met_full_disk(queued_before, failures_before))) {
      throw_fault(StorageFault::kFull);
    }
    return answer;
  };
}

}  // namespace vellumor::interfaces
