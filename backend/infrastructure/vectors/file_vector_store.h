#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "domain/ports/vector_store.h"

// The default vector store: embedded, no server. A folder with one
// sub-folder per collection, named as the collection, each holding the flat
// L2 index ("index.faiss", FAISS's own form when this build has FAISS) and
// the entries ("metadata.json"); see flat_l2_index.h and collection_codec.h.
// A folder whose index is still the older JSON text is read as it is and
// written in FAISS's form at its next save (the first load marks it changed).
//
// Changes land in memory at once and are written in the background: a
// collection is saved when no change came for `save_quiet_ms`, at the latest
// `save_max_delay_ms` after its first unsaved change, on `flush`, and when
// the store is destroyed. Reads never write. Each save writes both files
// atomically (collection_files.h). Collections are read from disk on first
// use; beyond `resident_budget_bytes` the least recently used saved ones are
// dropped from memory and read again when next needed, as are those unused
// for `resident_idle_ms`.
//
// Both backend processes use the same folder: every operation holds the
// collection's cross-process lock (shared for reads), and a change first
// re-reads the files when the other process saved them since, then applies
// this process's unsaved changes again on top, so neither overwrites the
// other's vectors.
//
// Scores are 1 / (1 + squared Euclidean distance), in (0, 1]. Deleted
// vectors stay in the index until a compaction drops them, which a delete
// triggers once they outnumber the live ones; a search never answers them.
//
// Every failure is a std::runtime_error whose text names the operation
// ("Failed to insert vector: ..."); an invalid collection name is a
// std::invalid_argument with the same prefix, and nothing is written.
//
// Thread safe: searches of one collection run side by side; changes take
// the collection alone.
namespace vellumor::vectors {

class FileVectorStore final : public domain::VectorStore {
 public:
  struct Options {
    // Tests only: runs inside each save, after the first of the two files
    // was replaced.
    std::function<void()> between_files_of_save;
    int save_quiet_ms = 250;  // a changed collection is saved once no change came for this long
    int save_max_delay_ms = 2000;  // ... and at the latest this long after its first unsaved change
    // Vectors and entries kept in memory. Every digested chapter adds its
    // points: a crowd of books digested at once would otherwise keep all of
    // theirs, while a search needs only its own book's collection.
    std::size_t resident_budget_bytes = std::size_t{8} << 20;
    // A saved collection nobody used for this long leaves memory, whatever
    // the budget: the books a crowd of saves touched stayed resident for
    // good once it was over. The digests of a book's waiting chapters use its
    // collection together, so a backlog keeps only the last few books' while
    // it goes on; reading one back costs a few milliseconds. With ten
    // seconds, a crowd's memory came back that long after its last digest.
    int resident_idle_ms = 3'000;
  };

  // Creates the folder with its parents; collections are read when first
  // used. Throws std::runtime_error when the folder cannot be created.
  explicit FileVectorStore(std::filesystem::path persist_directory);
  FileVectorStore(std::filesystem::path persist_directory, Options options);
  // Saves every changed collection (failures logged).
  ~FileVectorStore() override;

  void insert(std::string_view collection, std::string_view id,
              const domain::EmbeddingVector& vector,
              const nlohmann::ordered_json& payload) override;
  void insert_batch(std::string_view collection,
                    const std::vector<domain::VectorPoint>& points) override;
  std::vector<domain::VectorSearchHit> search(std::string_view collection,
                                              const domain::EmbeddingVector& query_vector,
                                              int limit) override;
  void delete_(std::string_view collection, std::string_view id) override;
  // Dimension 0 on an existing collection keeps it; another dimension
  // rebuilds it empty (with a warning). Saved at once.
  void create_collection(std::string_view collection, int dimension) override;
  void delete_collection(std::string_view collection) override;
  // Names in the order first seen: the folder's order, then creation order.
  std::vector<std::string> list_collections() override;
  bool has_collection(std::string_view collection) override;
  std::optional<std::size_t> count(std::string_view collection) override;
  std::optional<int> renumber_chapter_metadata_for_novel(
      const domain::ChapterRenumberSpec& spec,
      const std::vector<std::string>& collections) override;
  std::optional<std::vector<domain::VectorSearchHit>> list_points(
      std::string_view collection) override;
  // The score is 1 / (1 + d²); for unit vectors cos = 1 − d² / 2.
  double cosine_similarity(double score) const override;
  // Writes every collection with unsaved changes now. Throws the first
  // failure after trying all.
  void flush() override;

  // Runs the compaction check on every collection; the number examined.
  int compact_all();

  const std::filesystem::path& persist_directory() const { return root_; }
  // How many collections are held in memory now.
  std::size_t resident_count();
  // How many collections the store keeps any state for (in memory, unsaved
  // or in use).
  std::size_t slot_count();

  struct Collection;
  struct Slot;

 private:
  using Clock = std::chrono::steady_clock;
  using Change = std::function<void(const std::string& name, Collection&)>;

  std::shared_ptr<Slot> slot_for(const std::string& name);
  // Under the slot's exclusive lock and the collection's file lock: the
  // collection as the files hold it plus this process's unsaved changes, or
  // nullptr when it does not exist.
  Collection* current_for_change(const std::string& name, Slot& slot);
  // Under the slot's shared lock: whether the held state may answer a read.
  bool fresh_for_read(const std::string& name, const Slot& slot) const;
  // Applies `change` now and keeps it for a replay until saved.
  void apply(const std::string& name, Slot& slot, Collection& collection, Change change,
             std::size_t weight);
  void save_locked(const std::string& name, Slot& slot);
  void create_locked(const std::string& name, Slot& slot, int dimension);
  void touch(const std::shared_ptr<Slot>& slot);
  // Drops saved collections idle for resident_idle_ms, then the least
  // recently used ones while the rest are over the budget.
  void evict_unneeded();
  void remember_name(const std::string& name);
  void flush_loop();
  // Saves the slots due now (all with `everything`); the first failure.
  std::exception_ptr save_due(bool everything);

  // Immutable after construction.
  std::filesystem::path root_;
  Options options_;

  std::mutex mu_;
  // Every collection's name while it exists. Names come during loads (a
  // book's first save makes its collection) and stay: each on its own would
  // land among the load's short-lived blocks and keep a page of them
  // resident after it, so they are kept together in a pool of their own.
  std::pmr::unsynchronized_pool_resource names_pool_;             // guarded by mu_
  std::pmr::vector<std::pmr::string> order_{&names_pool_};        // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
  std::condition_variable wake_;
  std::thread flusher_;
};

}  // namespace vellumor::vectors
