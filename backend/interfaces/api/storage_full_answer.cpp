#include "interfaces/api/storage_full_answer.h"

#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "interfaces/http/http_error.h"
#include "common/text/whole_message.h"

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

[[noreturn]] void throw_fault(StorageFault fault) {
  throw http::HttpError(
      503, fault == StorageFault::kDamaged ? persistence::kStorageDamagedMessage : persistence::kStorageFullMessage);
}

}  // namespace

http::Response answer_storage_full(const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (const persistence::StorageFullError& e) {
    throw http::HttpError(503, vellumor::text::error_text(e));
  } catch (const persistence::SqliteError& e) {
    if (persistence::is_storage_full_code(e.code())) throw http::HttpError(503, persistence::kStorageFullMessage);
    if (persistence::is_storage_damaged_code(e.code())) throw http::HttpError(503, persistence::kStorageDamagedMessage);
    throw;
  }
}

http::Middleware storage_full_answer() {
  return [](http::Request& request, const http::Next& next) {
    // A fault left over from the previous request of this pool thread is not ours.
    persistence::take_thread_storage_fault();
    http::Response answer;
    try {
      answer = answer_storage_full([&] { return next(request); });
    } catch (const http::HttpError& e) {
      if (e.status() == 404 && persistence::storage_is_damaged()) throw_fault(StorageFault::kDamaged);
      if (e.status() < 500 || e.status() == 503) throw;
      const StorageFault fault = fault_of_failure();
      if (fault == StorageFault::kNone) throw;
      throw_fault(fault);
    } catch (const http::RequestValidationError&) {
      throw;
    } catch (const std::exception&) {
      const StorageFault fault = fault_of_failure();
      if (fault == StorageFault::kNone) throw;
      throw_fault(fault);
    }
    // Some routes answer a damaged file's reads as if nothing were stored
    // (an empty list): that must not pass for the author's data.
    const StorageFault fault = answer.status >= 500 && answer.status != 503 ? fault_of_failure()
                                                                             : persistence::take_thread_storage_fault();
    if (fault == StorageFault::kDamaged || (fault == StorageFault::kFull && answer.status >= 500)) {
      throw_fault(fault);
    }
    // Nor is "not found" from a file known to be damaged: the lookup may have
    // missed a row that only the damage hides.
    if (answer.status == 404 && persistence::storage_is_damaged()) throw_fault(StorageFault::kDamaged);
    return answer;
  };
}

std::optional<std::string> storage_failure_message(const std::exception& error) {
  if (!persistence::is_storage_failure(error)) return std::nullopt;
  const auto* sqlite_error = dynamic_cast<const persistence::SqliteError*>(&error);
  if (sqlite_error != nullptr && persistence::is_storage_damaged_code(sqlite_error->code())) {
    return persistence::kStorageDamagedMessage;
  }
  return persistence::kStorageFullMessage;
}

}  // namespace vellumor::interfaces
