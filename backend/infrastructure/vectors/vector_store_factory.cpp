/*
 * Builds the vector store the settings select; a port text that is not a number, or an empty
 * folder, ends in an exception rather than in the other store.
 */
#include "infrastructure/vectors/vector_store_factory.h"

#include <stdexcept>

#include "common/text/unicode.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "infrastructure/vectors/qdrant_vector_store.h"

namespace vellumor::vectors {

namespace {

int port_number(const std::string& text) {
  const std::string digits = text::strip(text);
  std::size_t used = 0;
  int port = 0;
  try {
    port = std::stoi(digits, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoi stops at the first non-digit, so "6333x" gives used 4 against size 5; blank text needs
  // its own test, as both are then 0.
  if (digits.empty() || used != digits.size())
    throw std::invalid_argument("QDRANT_PORT is not a number: " + text);
  return port;
}

}  // namespace

std::unique_ptr<domain::VectorStore> make_vector_store(
    const config::VectorStoreEnvironmentSettings& settings) {
  if (settings.use_qdrant()) {
    return std::make_unique<QdrantVectorStore>(
        settings.qdrant_host, port_number(settings.qdrant_port), settings.qdrant_api_key);
  }
  if (settings.persist_directory.empty()) throw std::runtime_error("no vector store folder");
  return std::make_unique<FileVectorStore>(settings.persist_directory);
}

}  // namespace vellumor::vectors
