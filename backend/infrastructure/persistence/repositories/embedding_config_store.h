#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The columns of the embedding settings row an update writes; nullopt
// leaves a column as it is. Secrets arrive sealed.
struct EmbeddingConfigColumns {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> sealed_api_key;
  std::optional<bool> use_gpu;
  std::optional<std::string> sealed_base_url;
  std::optional<std::string> model_path;
};

// The "default" row of `embedding_config`. Writes run on the calling
// thread's own connection and are committed at once, so their errors reach
// the caller. Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class EmbeddingConfigStore {
 public:
  // `db` must outlive the store.
  explicit EmbeddingConfigStore(DatabaseConnection& db) : db_(db) {}

  // The whole row; nullopt when it was never made.
  std::optional<Row> find_default();
  // Makes the row ("openai" mode, no key or address, GPU on) unless one
  // exists. True when this call made it.
  bool insert_default_if_missing(const std::string& model, const std::string& model_path,
                                 const std::string& now);
  // Sets the given columns and `updated_at` in one statement; returns the
  // names of the columns set, in the order of EmbeddingConfigColumns. With
  // none given nothing is written.
  std::vector<std::string> update_default(const EmbeddingConfigColumns& columns,
                                          const std::string& now);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
