#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/ports/vector_store.h"

// The default vector store: embedded, no server. A folder with one
// sub-folder per collection, named as the collection, each holding the flat
// L2 index ("index.faiss") and the entries ("metadata.json"); see
// collection_codec.h for both forms. Searches are exhaustive over the
// collection's vectors in memory; every change rewrites both files whole.
//
// Both backend processes use the same folder: every operation takes the
// collection's cross-process lock and first re-reads the files when the
// other process changed them, so neither overwrites the other's vectors.
// Saves are atomic across both files (collection_files.h).
//
// Scores are 1 / (1 + squared Euclidean distance), in (0, 1]. Deleted
// vectors stay in the index (and take part in the nearest-k scan) until a
// compaction drops them, which a delete triggers once they outnumber the
// live ones.
//
// Every failure is a std::runtime_error whose text names the operation
// ("Failed to insert vector: ..."); an invalid collection name is a
// std::invalid_argument with the same prefix, and nothing is written.
//
// Thread safe.
namespace vellumor::vectors {

class FileVectorStore final : public domain::VectorStore {
 public:
  struct Options {
    // Tests only: runs inside each save, after the first of the two files
    // was replaced.
    std::function<void()> between_files_of_save;
  };

  // Creates the folder with its parents and loads every collection in it; a
  // collection whose files cannot be read is skipped with a warning. Throws
  // std::runtime_error when the folder cannot be created.
  explicit FileVectorStore(std::filesystem::path persist_directory, Options options = {});
  ~FileVectorStore() override;

  void insert(std::string_view collection, std::string_view id, const domain::EmbeddingVector& vector,
              const nlohmann::ordered_json& payload) override;
  // One save for the whole batch.
  void insert_batch(std::string_view collection, const std::vector<domain::VectorPoint>& points) override;
  std::vector<domain::VectorSearchHit> search(std::string_view collection, const domain::EmbeddingVector& query_vector,
                                              int limit) override;
  void delete_(std::string_view collection, std::string_view id) override;
  // Dimension 0 on an existing collection keeps it; another dimension
  // rebuilds it empty (with a warning).
  void create_collection(std::string_view collection, int dimension) override;
  void delete_collection(std::string_view collection) override;
  // Names in the order first seen: the folder's order at load, then
  // creation order.
  std::vector<std::string> list_collections() override;
  std::optional<std::size_t> count(std::string_view collection) override;
  std::optional<int> renumber_chapter_metadata_for_novel(const domain::ChapterRenumberSpec& spec,
                                                         const std::vector<std::string>& collections) override;

  // Runs the compaction check on every collection; the number examined.
  int compact_all();

  const std::filesystem::path& persist_directory() const { return root_; }

  struct Collection;

 private:
  // The collection as its files hold it now, or nullptr when it does not
  // exist. Call under mu_ and the collection's lock.
  Collection* sync(const std::string& name);
  void save(const std::string& name, Collection& collection);
  void forget(const std::string& name);
  void remember_name(const std::string& name);
  void compaction_check(const std::string& name, Collection& collection);
  void create_locked(const std::string& name, int dimension);
  void insert_locked(const std::string& name, Collection*& collection, const domain::VectorPoint& point);

  std::filesystem::path root_;
  Options options_;
  std::mutex mu_;
  std::vector<std::string> order_;                                         // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<Collection>> loaded_;    // guarded by mu_
};

}  // namespace vellumor::vectors
