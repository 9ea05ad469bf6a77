/*
 * Keeps vector collections in memory over one folder each: a change runs on the in-memory copy at
 * once and is queued, and a later save writes the files and clears the queue. Changes, and reads
 * whose copy is absent or out of date, go through current_for_change, which reloads files saved by
 * another process and replays the queue. Locks are taken in the order slot lock, file lock, mu_;
 * eviction holds mu_ first and so merely tries the slot lock. A background thread saves what is
 * due and drops idle or over-budget collections.
 */
#include "infrastructure/vectors/file_vector_store.h"

#include <malloc.h>

#include <algorithm>
#include <stdexcept>

#include "common/json/json_text.h"
#include "common/text/error_kind.h"
#include "common/text/unicode.h"
#include "common/threads/background_thread.h"
#include "domain/chapter/chapter_renumber.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/vectors/collection_codec.h"
#include "infrastructure/vectors/collection_files.h"
#include "infrastructure/vectors/collection_names.h"
#include "infrastructure/vectors/file_vector_collection.h"

namespace vellumor::vectors {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto& file_vector_store_log() {
  static auto instance = logging::get_logger("infrastructure.vectors.file_store");
  return instance;
}

// Share of index positions that must hold live vectors: with 10 positions, 5 live ones are left
// alone and 4 bring a compaction.
constexpr double kCompactionLiveShare = 0.5;

std::string name_of(std::string_view collection, const char* failure_prefix) {
  if (!is_valid_collection_name(collection)) {
    throw std::invalid_argument(std::string(failure_prefix) +
                                "invalid collection name: " + std::string(collection));
  }
  return std::string(collection);
}

// Returned, not thrown, so the `throw` stands at the call. The text already carries the prefix,
// which lets it pass through failing_as unchanged.
std::runtime_error missing(const char* failure_prefix, const std::string& name) {
  return std::runtime_error(std::string(failure_prefix) + "Collection " + name + " does not exist");
}

// Runs `body`; a failure of anything below becomes the operation's error.
template <typename Body>
auto failing_as(const char* failure_prefix, Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // Already prefixed, as from `missing`: rethrown as it is, keeping its type and gaining no
    // second prefix.
    if (text.rfind(failure_prefix, 0) == 0) throw;
    throw std::runtime_error(failure_prefix + text);
  }
}

using Collection = FileVectorStore::Collection;

// Rewrites the index with the live vectors alone, in metadata order, once they fill less than half
// of it. The caller holds the slot exclusively, since positions, entries and lookups all change. A
// failure is logged and not passed on, so the change that led here still goes through.
void compaction_check(const std::string& name, Collection& collection) {
  const std::int64_t total = collection.index.ntotal();
  const auto live = static_cast<std::int64_t>(collection.entries.size());
  if (total == 0 || static_cast<double>(live) >= static_cast<double>(total) * kCompactionLiveShare)
    return;
  VLOG_INFO(file_vector_store_log(),
            "FAISS 碎片整理开始: collection={} index_vectors={} metadata_entries={}", name, total,
            live);
  if (live == 0) return;  // nothing to keep: the dead vectors stay until the next insert
  try {
    std::vector<std::int64_t> positions;
    positions.reserve(collection.entries.size());
    for (const auto& entry : collection.entries) positions.push_back(entry.idx);
    // Built aside before any entry is renumbered: if gather throws, the entries still carry the
    // positions of the old index.
    FlatL2Index compacted = collection.index.gather(positions);
    std::int64_t next = 0;
    // Follows the order in which `positions` was filled: entries at 2, 5 and 7 become 0, 1 and 2.
    // The lookups still describe the old positions until rebuild_lookup runs.
    for (auto& entry : collection.entries) entry.idx = next++;
    collection.index = std::move(compacted);
    collection.rebuild_lookup();
    VLOG_INFO(file_vector_store_log(), "FAISS 碎片整理完成: collection={} old={} new={}", name,
              total, collection.index.ntotal());
  } catch (const std::exception& error) {
    VLOG_WARN(file_vector_store_log(), "FAISS 碎片整理失败（不影响功能）: collection={} err={}",
              name, error.what());
  }
}

// A batch that carries more points than this is saved at once rather than
// kept for a replay: a re-index of a whole book must not hold its vectors twice.
constexpr std::size_t kMaxPendingPoints = 2048;

// Stored vectors and queries both pass through here, so distances compare values narrowed in the
// same way.
std::vector<float> narrowed(const domain::EmbeddingVector& vector) {
  return std::vector<float>(vector.begin(), vector.end());
}

// Asks glibc to hand free heap pages back to the system; with another C library this does nothing.
void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

FileVectorStore::FileVectorStore(fs::path persist_directory)
    : FileVectorStore(std::move(persist_directory), Options{}) {}

FileVectorStore::FileVectorStore(fs::path persist_directory, Options options)
    : root_(std::move(persist_directory)), options_(std::move(options)) {
  std::error_code error;
  fs::create_directories(root_, error);
  if (error)
    throw std::runtime_error("cannot create vector store folder " + root_.filename().string() +
                             ": " + error.message());
  {
    std::lock_guard guard(mu_);
    for (const auto& item : fs::directory_iterator(root_)) {
      const std::string name = item.path().filename().string();
      if (item.is_directory() && is_valid_collection_name(name) && holds_collection(item.path()))
        remember_name(name);
    }
  }
  // Started last: an exception thrown after this point would destroy a joinable std::thread, which
  // ends the process.
  flusher_ = threads::start_background_thread([this] { flush_loop(); });
}

FileVectorStore::~FileVectorStore() {
  {
    // The flag is set under mu_, so the flusher cannot check it, miss the change and then sleep
    // through the notification.
    std::lock_guard guard(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // Runs after the join, so the last save does not compete with the background one. The failure is
  // logged here because an exception leaving a destructor would end the process.
  if (auto failure = save_due(/*everything=*/true)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      VLOG_WARN(file_vector_store_log(), "向量集合保存失败: {}", error.what());
    }
  }
}

// Needs mu_ held. A name already listed keeps its place, so the order is that of first sight.
void FileVectorStore::remember_name(const std::string& name) {
  if (std::find(order_.begin(), order_.end(), std::string_view(name)) == order_.end())
    order_.emplace_back(name);
}

// Makes an empty slot even for a name without a collection; evict_unneeded clears those away
// later. The returned pointer raises the use count, which keeps the slot in the map while an
// operation works on it.
std::shared_ptr<FileVectorStore::Slot> FileVectorStore::slot_for(const std::string& name) {
  std::lock_guard guard(mu_);
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

void FileVectorStore::touch(const std::shared_ptr<Slot>& slot) {
  std::lock_guard guard(mu_);
  slot->last_used_at = Clock::now();
}

bool FileVectorStore::fresh_for_read(const std::string& name, const Slot& slot) const {
  if (!slot.data) return false;
  if (slot.dirty) return true;  // ours is newer; the other process's changes join at our save
  const auto signature = files_signature(root_ / name);
  // No signature means no files to compare with: the answer is false, and the caller goes on to
  // current_for_change, which settles whether the collection exists.
  return signature && *signature == slot.data->signature;
}

FileVectorStore::Collection* FileVectorStore::current_for_change(const std::string& name,
                                                                 Slot& slot) {
  const fs::path folder = root_ / name;
  // Comes before the signature is taken, so that the signature and the load below see the files as
  // the recovery left them.
  recover_interrupted_save(folder);
  const auto signature = files_signature(folder);
  if (!signature) {
    // Gone from disk: deleted by the other process (with our unsaved changes).
    slot.data.reset();
    slot.pending.clear();
    slot.pending_weight = 0;
    slot.dirty = false;
    return nullptr;
  }
  // Nobody else saved since this copy was read or written, so it stands, unsaved changes included.
  if (slot.data && slot.data->signature == *signature) return slot.data.get();
  // Loaded and replayed aside: if the load or a change throws, the slot keeps its former copy and
  // its queue. The caller's file lock keeps the files matching the signature taken above.
  auto fresh = Collection::load(folder);
  fresh->signature = *signature;
  // Replayed in the order they were made. The changes find points by id and not by position, since
  // a position may mean another vector in the newer copy.
  for (const auto& change : slot.pending) change(name, *fresh);
  slot.data = std::move(fresh);
  const bool changed = !slot.pending.empty() || slot.data->in_older_form;
  slot.dirty = changed;
  std::lock_guard guard(mu_);
  remember_name(name);
  slot.resident_bytes = slot.data->size_bytes();
  // A slot already scheduled keeps its first_change, so a reload does not push back the latest
  // time for its save.
  if (changed && !slot.scheduled) {
    slot.scheduled = true;
    slot.first_change = slot.last_change = Clock::now();
  }
  return slot.data.get();
}

// Needs the slot's exclusive lock, the file lock and a collection fresh from current_for_change.
// The change is queued after it ran, so one that throws is not replayed later.
void FileVectorStore::apply(const std::string& name, Slot& slot, Collection& collection,
                            Change change, std::size_t weight) {
  change(name, collection);
  slot.pending.push_back(std::move(change));
  slot.pending_weight += weight;
  slot.dirty = true;
  // The weight adds up over all unsaved changes, not just this one: batches of 1500 and 600 points
  // make 2100, above 2048, and are written within the second call.
  if (slot.pending_weight > kMaxPendingPoints) {
    save_locked(name, slot);
    return;
  }
  {
    std::lock_guard guard(mu_);
    const auto now = Clock::now();
    // first_change stays at the oldest unsaved change while last_change moves with each one;
    // save_due measures the longest delay from the first and the quiet time from the second.
    if (!slot.scheduled) slot.first_change = now;
    slot.scheduled = true;
    slot.last_change = now;
    slot.resident_bytes = collection.size_bytes();
  }
}

// Needs the slot's exclusive lock, the file lock and a loaded collection. When writing fails, the
// queue and the dirty mark stay, so the changes are still there for another attempt.
void FileVectorStore::save_locked(const std::string& name, Slot& slot) {
  Collection& collection = *slot.data;
  try {
    // Keeping the signature of the files just written lets later reads and changes recognise them
    // as this copy's own instead of loading them again.
    collection.signature = save_collection_files(root_ / name, encode_index_file(collection.index),
                                                 encode_metadata(collection.ordered()),
                                                 options_.between_files_of_save);
  } catch (...) {
    std::lock_guard guard(mu_);
    slot.first_change = Clock::now();  // try again after a full delay, not in a tight loop
    throw;
  }
  collection.in_older_form = false;
  // The files now hold these changes, so replaying them over a later reload would apply them
  // twice.
  slot.pending.clear();
  slot.pending_weight = 0;
  slot.dirty = false;
  std::lock_guard guard(mu_);
  slot.scheduled = false;
  slot.resident_bytes = collection.size_bytes();
}

// Keeps an existing collection when the dimension is 0 or equal; otherwise removes its folder and
// starts an empty one. Needs the slot's exclusive lock and the file lock. On return slot.data may
// be a new object, so pointers taken before the call must be fetched again.
void FileVectorStore::create_locked(const std::string& name, Slot& slot, int dimension) {
  if (Collection* existing = current_for_change(name, slot)) {
    if (dimension == 0 || dimension == existing->index.dimension()) return;
    VLOG_WARN(file_vector_store_log(),
              "向量集合维度不匹配，重建索引 collection={} old_dim={} new_dim={}", name,
              existing->index.dimension(), dimension);
    fs::remove_all(root_ / name);
  }
  slot.data = std::make_unique<Collection>(dimension);
  // Changes queued for the old content must not be replayed over the new one. They are cleared
  // before the save because a failed save leaves the queue alone.
  slot.pending.clear();
  slot.pending_weight = 0;
  {
    std::lock_guard guard(mu_);
    remember_name(name);
  }
  save_locked(name, slot);
}

void FileVectorStore::create_collection(std::string_view collection, int dimension) {
  static constexpr const char* kPrefix = "Failed to create collection: ";
  const std::string name = name_of(collection, kPrefix);
  if (dimension < 0) throw std::invalid_argument(std::string(kPrefix) + "dimension must be >= 0");
  auto slot = slot_for(name);
  // Does not use failing_as because this message also names the kind of error between prefix and
  // text.
  try {
    std::unique_lock write(slot->rw);
    CollectionLock lock(root_, name);
    create_locked(name, *slot, dimension);
  } catch (const std::exception& error) {
    throw std::runtime_error(kPrefix + text::error_kind(error) + ": " + error.what());
  }
  // The slot's lock is released by now, as it must be: evict_unneeded tries that lock, and trying
  // a shared_mutex the thread already holds is undefined behaviour.
  touch(slot);
  evict_unneeded();
}

void FileVectorStore::insert(std::string_view collection, std::string_view id,
                             const domain::EmbeddingVector& vector, const Json& payload) {
  insert_batch(collection, {domain::VectorPoint{std::string(id), vector, payload}});
}

void FileVectorStore::insert_batch(std::string_view collection,
                                   const std::vector<domain::VectorPoint>& points) {
  static constexpr const char* kPrefix = "Failed to insert vector: ";
  const std::string name = name_of(collection, kPrefix);
  // An empty batch succeeds without looking whether the collection exists.
  if (points.empty()) return;
  auto slot = slot_for(name);
  failing_as(kPrefix, [&] {
    std::unique_lock write(slot->rw);
    CollectionLock lock(root_, name);
    Collection* target = current_for_change(name, *slot);
    if (target == nullptr) throw missing(kPrefix, name);
    struct Point {
      std::string id;
      std::vector<float> vector;
      std::string payload;
    };
    // Own copies, with payloads already turned to text: the queued change outlives this call and
    // cannot refer to the caller's points.
    std::vector<Point> batch;
    batch.reserve(points.size());
    for (const auto& point : points) {
      batch.push_back({point.id, narrowed(point.vector), json_text::dump(point.payload)});
    }
    const int first_length = static_cast<int>(batch.front().vector.size());
    // This also settles collections created with dimension 0: the first batch, say of length 4,
    // rebuilds them with dimension 4.
    if (first_length != target->index.dimension()) {
      VLOG_WARN(file_vector_store_log(),
                "FAISS索引维度不匹配，自动重建 collection={} old_dim={} actual_dim={}", name,
                target->index.dimension(), first_length);
      create_locked(name, *slot, first_length);
      // create_locked replaced the collection, so the old pointer is dangling.
      target = slot->data.get();
    }
    // The whole batch is checked before the first append: lengths 4, 4 and 3 are refused with none
    // of the three points stored.
    for (const auto& point : batch) {
      if (static_cast<int>(point.vector.size()) != target->index.dimension()) {
        throw std::invalid_argument("vector dimension mismatch: expected " +
                                    std::to_string(target->index.dimension()) + ", got " +
                                    std::to_string(point.vector.size()));
      }
    }
    // Read before the call below, whose arguments may be evaluated in any order and one of which
    // moves the batch away.
    const std::size_t weight = batch.size();
    apply(
        name, *slot, *target,
        [batch = std::move(batch)](const std::string& collection_name, Collection& into) {
          for (const auto& point : batch) {
            // Matters in a replay: the other process may have rebuilt the collection with another
            // dimension, and these points no longer fit.
            if (static_cast<int>(point.vector.size()) != into.index.dimension()) continue;
            // An id already present is replaced: its old vector goes dead and the new one is
            // appended, so of two points with the same id in one batch the later stays.
            if (into.erase(point.id)) compaction_check(collection_name, into);
            into.append(point.id, point.vector, point.payload);
          }
        },
        weight);
  });
  touch(slot);
  evict_unneeded();
}

std::vector<domain::VectorSearchHit> FileVectorStore::search(
    std::string_view collection, const domain::EmbeddingVector& query_vector, int limit) {
  static constexpr const char* kPrefix = "Failed to search vectors: ";
  const std::string name = name_of(collection, kPrefix);
  auto slot = slot_for(name);
  auto hits = failing_as(kPrefix, [&] {
    std::vector<domain::VectorSearchHit> found;
    // A shared lock cannot be turned into an exclusive one, so a stale copy is reloaded in a
    // second block and then checked again from the top, as another thread may have changed it in
    // between.
    for (;;) {
      {
        std::shared_lock read(slot->rw);
        CollectionLock lock(root_, name, /*shared=*/true);
        if (fresh_for_read(name, *slot)) {
          const Collection& target = *slot->data;
          // Reached once the collection is known to exist, so a missing one is still an error even
          // when limit is 0.
          if (target.entries.empty() || limit <= 0) return found;
          const std::vector<float> query = narrowed(query_vector);
          for (const auto& neighbour : target.index.search(query, limit, target.live_bits)) {
            const MetadataEntry* entry =
                target.at_position[static_cast<std::size_t>(neighbour.position)];
            if (entry == nullptr) continue;
            found.push_back({entry->id, 1.0 / (1.0 + static_cast<double>(neighbour.distance)),
                             Json::parse(entry->payload)});
          }
          // The search may have built the index's sparse columns: the
          // memory budget counts them from now on.
          const std::size_t bytes = target.size_bytes();
          std::lock_guard guard(mu_);
          slot->resident_bytes = bytes;
          return found;
        }
      }
      {
        std::unique_lock write(slot->rw);
        CollectionLock lock(root_, name);
        if (current_for_change(name, *slot) == nullptr) throw missing(kPrefix, name);
      }
      // Made the most recent first, so making room never drops it again.
      touch(slot);
      evict_unneeded();
    }
  });
  touch(slot);
  return hits;
}

void FileVectorStore::delete_(std::string_view collection, std::string_view id) {
  static constexpr const char* kPrefix = "Failed to delete vector: ";
  const std::string name = name_of(collection, kPrefix);
  auto slot = slot_for(name);
  failing_as(kPrefix, [&] {
    std::unique_lock write(slot->rw);
    CollectionLock lock(root_, name);
    Collection* target = current_for_change(name, *slot);
    if (target == nullptr) throw missing(kPrefix, name);
    // Deleting an unknown id succeeds and queues nothing, so it causes no save.
    if (target->by_id.count(std::string(id)) == 0) return;
    apply(
        name, *slot, *target,
        [id = std::string(id)](const std::string& collection_name, Collection& from) {
          // In a replay the id may already be gone from the newer files; erase then answers false
          // and nothing happens.
          if (from.erase(id)) compaction_check(collection_name, from);
        },
        1);
  });
  touch(slot);
}

// Undoes the score formula: 1 gives distance 0 and cosine 1, 0.5 gives squared distance 1 and
// cosine 0.5. Scores of 0 or less, which would divide by zero or make no sense as distances, give
// -1.
double FileVectorStore::cosine_similarity(double score) const {
  if (score <= 0.0) return -1.0;
  const double squared_distance = 1.0 / score - 1.0;
  return 1.0 - squared_distance / 2.0;
}

int FileVectorStore::compact_all() {
  std::vector<std::string> names;
  {
    // The names are copied so that mu_ is free before any slot lock is taken, which keeps the lock
    // order.
    std::lock_guard guard(mu_);
    names.assign(order_.begin(), order_.end());
  }
  int examined = 0;
  for (const auto& name : names) {
    try {
      auto slot = slot_for(name);
      std::unique_lock write(slot->rw);
      CollectionLock lock(root_, name);
      Collection* target = current_for_change(name, *slot);
      if (target == nullptr) continue;
      ++examined;
      const std::int64_t before = target->index.ntotal();
      compaction_check(name, *target);
      // A changed total is the sign that a compaction took place. It is saved here because it does
      // not go through apply, so nothing would schedule it.
      if (target->index.ntotal() != before) save_locked(name, *slot);
    } catch (const std::exception&) {
      // One collection's trouble does not stop the others.
    }
  }
  return examined;
}

void FileVectorStore::delete_collection(std::string_view collection) {
  static constexpr const char* kPrefix = "Failed to delete collection: ";
  const std::string name = name_of(collection, kPrefix);
  auto slot = slot_for(name);
  failing_as(kPrefix, [&] {
    std::unique_lock write(slot->rw);
    CollectionLock lock(root_, name);
    // With the data, queue and marks cleared, no later save can write the deleted collection back.
    // A name that has no folder passes too, as remove_all does not fail on a missing path.
    slot->data.reset();
    slot->pending.clear();
    slot->pending_weight = 0;
    slot->dirty = false;
    {
      std::lock_guard guard(mu_);
      slot->scheduled = false;
      slot->resident_bytes = 0;
      order_.erase(std::remove(order_.begin(), order_.end(), std::string_view(name)), order_.end());
    }
    // The name is a plain folder name, so this stays inside the store.
    fs::remove_all(root_ / name);
  });
}

std::vector<std::string> FileVectorStore::list_collections() {
  return failing_as("Failed to list collections: ", [&] {
    // The folder is read before mu_ is taken, so other operations do not wait for the disk.
    std::vector<std::string> on_disk;
    for (const auto& item : fs::directory_iterator(root_)) {
      const std::string name = item.path().filename().string();
      if (item.is_directory() && is_valid_collection_name(name) && holds_collection(item.path())) {
        on_disk.push_back(name);
      }
    }
    std::lock_guard guard(mu_);
    // Gone from disk (the other process deleted them): forget them.
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [&](std::string_view name) {
                                  return std::find(on_disk.begin(), on_disk.end(), name) ==
                                         on_disk.end();
                                }),
                 order_.end());
    // Known names keep their order and new ones follow: a list of a, b, c with c, a, d on disk
    // becomes a, c, d.
    for (const auto& name : on_disk) remember_name(name);
    return std::vector<std::string>(order_.begin(), order_.end());
  });
}

// What the listing would say of this one name: the files on disk are the
// truth, whichever process wrote them.
bool FileVectorStore::has_collection(std::string_view collection) {
  const std::string name(collection);
  // Unlike the other operations, a name that could not be stored answers false instead of
  // throwing.
  if (!is_valid_collection_name(name)) return false;
  return failing_as("Failed to list collections: ", [&] { return holds_collection(root_ / name); });
}

std::optional<std::size_t> FileVectorStore::count(std::string_view collection) {
  static constexpr const char* kPrefix = "Failed to count vectors: ";
  const std::string name = name_of(collection, kPrefix);
  auto slot = slot_for(name);
  auto counted = failing_as(kPrefix, [&]() -> std::optional<std::size_t> {
    for (;;) {
      {
        std::shared_lock read(slot->rw);
        CollectionLock lock(root_, name, /*shared=*/true);
        if (fresh_for_read(name, *slot)) return slot->data->entries.size();
        // Answers for an absent collection without the exclusive lock. If a copy is still held,
        // the block below runs instead, so that current_for_change can clear it.
        if (!slot->data && !holds_collection(root_ / name)) return std::nullopt;
      }
      {
        std::unique_lock write(slot->rw);
        CollectionLock lock(root_, name);
        if (current_for_change(name, *slot) == nullptr) return std::nullopt;
      }
      touch(slot);
    }
  });
  touch(slot);
  evict_unneeded();
  return counted;
}

std::optional<std::vector<domain::VectorSearchHit>> FileVectorStore::list_points(
    std::string_view collection) {
  static constexpr const char* kPrefix = "Failed to list vectors: ";
  const std::string name = name_of(collection, kPrefix);
  auto slot = slot_for(name);
  for (;;) {
    if (!count(collection)) return std::nullopt;  // loads it
    auto points = failing_as(kPrefix, [&]() -> std::optional<std::vector<domain::VectorSearchHit>> {
      // Reads memory alone, as fresh as count left it, so no file lock is taken. An empty result
      // here means "load again", while the one above means the collection does not exist.
      std::shared_lock read(slot->rw);
      if (!slot->data) return std::nullopt;  // dropped again meanwhile: load it again
      std::vector<domain::VectorSearchHit> listed;
      listed.reserve(slot->data->entries.size());
      for (const auto& entry : slot->data->entries)
        listed.push_back({entry.id, 0.0, Json::parse(entry.payload)});
      return listed;
    });
    if (points) return points;
  }
}

std::size_t FileVectorStore::resident_count() {
  std::lock_guard guard(mu_);
  std::size_t held = 0;
  // Judged by resident_bytes, which mu_ guards; looking at slot->data would need each slot's own
  // lock.
  for (const auto& [name, slot] : slots_) held += slot->resident_bytes > 0 ? 1 : 0;
  return held;
}

std::size_t FileVectorStore::slot_count() {
  std::lock_guard guard(mu_);
  return slots_.size();
}

void FileVectorStore::evict_unneeded() {
  std::vector<std::unique_ptr<Collection>> dropped;
  {
    std::lock_guard guard(mu_);
    const auto idle_since = Clock::now() - std::chrono::milliseconds(options_.resident_idle_ms);
    // Whether the slot's collection left memory (not while busy or unsaved).
    const auto drop = [&dropped](Slot& slot) {
      // mu_ is already held, the reverse of the usual order, so waiting here could deadlock with
      // an operation that holds the slot and wants mu_. A busy slot is passed over.
      std::unique_lock write(slot.rw, std::try_to_lock);
      if (!write.owns_lock() || slot.dirty || slot.scheduled || !slot.data) return false;
      slot.resident_bytes = 0;
      // Moved out so that the memory is freed after mu_ is released.
      dropped.push_back(std::move(slot.data));
      return true;
    };
    std::size_t total = 0;
    std::vector<std::pair<Clock::time_point, Slot*>> by_age;
    for (const auto& [name, slot] : slots_) {
      if (slot->resident_bytes == 0) continue;
      const std::size_t bytes = slot->resident_bytes;
      // An idle collection that could not be dropped falls through and still counts towards the
      // total.
      if (slot->last_used_at <= idle_since && drop(*slot)) continue;
      total += bytes;
      by_age.emplace_back(slot->last_used_at, slot.get());
    }
    // With 8 MiB allowed and 5, 4 and 3 MiB held, oldest first, dropping the 5 leaves 7 and the
    // loop ends.
    if (total > options_.resident_budget_bytes) {
      std::sort(by_age.begin(), by_age.end(),
                [](const auto& left, const auto& right) { return left.first < right.first; });
      // The most recently used collection stays, whatever its size.
      for (std::size_t i = 0; i + 1 < by_age.size() && total > options_.resident_budget_bytes;
           ++i) {
        Slot& slot = *by_age[i].second;
        const std::size_t bytes = slot.resident_bytes;
        if (drop(slot)) total -= bytes;
      }
    }
    // A slot left with nothing to keep goes too: one per book a load touched
    // would stay for good, scattered over the pages the load freed. Only one
    // nobody else holds: slots are handed out under mu_, so no other thread
    // can be using it, and its fields may be read without its lock.
    for (auto it = slots_.begin(); it != slots_.end();) {
      const auto unused = [](const std::shared_ptr<Slot>& slot) {
        return slot.use_count() == 1 && !slot->data && !slot->dirty && !slot->scheduled &&
               slot->pending.empty();
      };
      it = unused(it->second) ? slots_.erase(it) : std::next(it);
    }
  }
  if (dropped.empty()) return;
  // Must come before the trim, which can return only memory already freed.
  dropped.clear();
  release_freed_memory();
}

// Picks the due slots under mu_, then saves them without it, since saving takes slot and file
// locks first. The copied pointers keep the slots from being erased meanwhile. One failure does
// not stop the rest.
std::exception_ptr FileVectorStore::save_due(bool everything) {
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> due;
  {
    std::lock_guard guard(mu_);
    const auto now = Clock::now();
    for (const auto& [name, slot] : slots_) {
      if (!slot->scheduled) continue;
      const bool quiet =
          now - slot->last_change >= std::chrono::milliseconds(options_.save_quiet_ms);
      // Changes arriving every 100 ms never leave the default 250 ms of quiet, so this is what
      // saves them, after 2000 ms.
      const bool overdue =
          now - slot->first_change >= std::chrono::milliseconds(options_.save_max_delay_ms);
      if (everything || quiet || overdue) due.emplace_back(name, slot);
    }
  }
  std::exception_ptr first_failure;
  for (auto& [name, slot] : due) {
    try {
      std::unique_lock write(slot->rw);
      // Another thread may have saved the slot since it was picked.
      if (!slot->dirty) continue;
      CollectionLock lock(root_, name);
      // Also takes in what the other process saved since, so the save below does not overwrite its
      // points.
      if (current_for_change(name, *slot) == nullptr) continue;  // deleted meanwhile
      save_locked(name, *slot);
    } catch (const std::exception& error) {
      VLOG_WARN(file_vector_store_log(), "向量集合保存失败 collection={} err={}", name,
                error.what());
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  return first_failure;
}

void FileVectorStore::flush() {
  // Throws before the eviction; collections whose save failed stay dirty and so stay in memory.
  if (auto failure = save_due(/*everything=*/true)) std::rethrow_exception(failure);
  evict_unneeded();
}

void FileVectorStore::flush_loop() {
  // Held between 10 and 200 ms: the default quiet time of 250 gives 200, and a quiet time of 0
  // gives 10 instead of a busy loop.
  const auto tick = std::chrono::milliseconds(std::max(10, std::min(options_.save_quiet_ms, 200)));
  for (;;) {
    {
      std::unique_lock guard(mu_);
      // Normally runs out after one tick with the flag still false; the notification from the
      // destructor ends the wait early.
      wake_.wait_for(guard, tick, [this] { return stopping_; });
      if (stopping_) return;
    }
    try {
      // The returned failure can be ignored because save_due has logged it. The catch below is for
      // what escapes both calls, as an exception leaving the thread would end the process.
      save_due(/*everything=*/false);
      evict_unneeded();
    } catch (const std::exception& error) {
      VLOG_WARN(file_vector_store_log(), "向量集合后台保存失败: {}", error.what());
    }
  }
}

}  // namespace vellumor::vectors
