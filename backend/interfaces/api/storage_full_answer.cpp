#include "interfaces/api/storage_full_answer.h"

#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

http::Response answer_storage_full(const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (const persistence::StorageFullError& e) {
    throw http::HttpError(503, e.what());
  } catch (const persistence::SqliteError& e) {
    if (persistence::is_storage_full_code(e.code())) throw http::HttpError(503, persistence::kStorageFullMessage);
    throw;
  }
}

http::Middleware storage_full_answer() {
  return [](http::Request& request, const http::Next& next) {
    return answer_storage_full([&] { return next(request); });
  };
}

}  // namespace vellumor::interfaces
