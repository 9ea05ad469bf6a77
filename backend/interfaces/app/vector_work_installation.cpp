#include "interfaces/app/vector_work_installation.h"

#include <exception>

#include "application/indexing/triple_index_sync.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/vector_providers.h"
#include "common/text/whole_message.h"

namespace vellumor::interfaces {

namespace {

auto& vector_work_log() {
  static auto instance = logging::get_logger("interfaces.vector_work");
  return instance;
}

}  // namespace

void install_vector_background_work() {
  application::install_triple_index_sync(std::make_shared<application::TripleIndexSync>(
      []() -> persistence::DatabaseConnection& { return persistence::get_database(); },
      [] { return providers::get_triple_indexing_service(); }));
}

void finish_vector_background_work() {
  if (auto sync = application::triple_index_sync()) sync->stop();
  try {
    if (auto store = get_container()->get_vector_store()) store->flush();
  } catch (const std::exception& failure) {
    VLOG_WARN(vector_work_log(), "Shutdown: vector store save failed: {}", vellumor::text::error_text(failure));
  }
}

}  // namespace vellumor::interfaces
