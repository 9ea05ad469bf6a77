#include "infrastructure/vectors/file_vector_store.h"

#include <algorithm>
#include <list>
#include <stdexcept>

#include "common/text/error_kind.h"
#include "common/text/unicode.h"
#include "domain/chapter/chapter_renumber.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/vectors/collection_codec.h"
#include "infrastructure/vectors/collection_files.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::vectors {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto& file_vector_store_log() {
  static auto instance = logging::get_logger("infrastructure.vectors.file_store");
  return instance;
}

constexpr double kCompactionLiveShare = 0.5;

std::string name_of(std::string_view collection, const char* failure_prefix) {
  if (!is_valid_collection_name(collection)) {
    throw std::invalid_argument(std::string(failure_prefix) + "invalid collection name: " + std::string(collection));
  }
  return std::string(collection);
}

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
    if (text.rfind(failure_prefix, 0) == 0) throw;
    throw std::runtime_error(failure_prefix + text);
  }
}

}  // namespace

struct FileVectorStore::Collection {
  FlatL2Index index;
  std::list<MetadataEntry> entries;  // metadata order
  std::unordered_map<std::string, std::list<MetadataEntry>::iterator> by_id;
  std::vector<MetadataEntry*> at_position;  // nullptr where a deleted vector lies
  FilesSignature signature;

  explicit Collection(int dimension) : index(dimension) {}

  void rebuild_lookup() {
    by_id.clear();
    at_position.assign(static_cast<std::size_t>(index.ntotal()), nullptr);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      by_id[it->id] = it;
      at_position[static_cast<std::size_t>(it->idx)] = &*it;
    }
  }

  bool erase(const std::string& id) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return false;
    at_position[static_cast<std::size_t>(found->second->idx)] = nullptr;
    entries.erase(found->second);
    by_id.erase(found);
    return true;
  }

  void append(const std::string& id, const domain::EmbeddingVector& vector, Json payload) {
    index.add(std::span<const double>(vector));
    entries.push_back({id, index.ntotal() - 1, std::move(payload)});
    by_id[id] = std::prev(entries.end());
    at_position.push_back(&entries.back());
  }

  std::vector<const MetadataEntry*> ordered() const {
    std::vector<const MetadataEntry*> list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.push_back(&entry);
    return list;
  }

  static std::unique_ptr<Collection> load(const fs::path& folder) {
    FlatL2Index index = decode_index(read_file(folder / kIndexFileName));
    std::vector<MetadataEntry> metadata = decode_metadata(read_file(folder / kMetadataFileName));
    auto collection = std::make_unique<Collection>(index.dimension());
    collection->index = std::move(index);
    for (auto& entry : metadata) {
      if (entry.idx < 0 || entry.idx >= collection->index.ntotal()) {
        throw std::runtime_error("metadata entry " + entry.id + " points outside the index");
      }
      collection->entries.push_back(std::move(entry));
    }
    collection->rebuild_lookup();
    return collection;
  }
};

FileVectorStore::FileVectorStore(fs::path persist_directory, Options options)
    : root_(std::move(persist_directory)), options_(std::move(options)) {
  std::error_code error;
  fs::create_directories(root_, error);
  if (error) throw std::runtime_error("cannot create vector store folder " + root_.string() + ": " + error.message());
  std::lock_guard guard(mu_);
  for (const auto& item : fs::directory_iterator(root_)) {
    const std::string name = item.path().filename().string();
    if (!item.is_directory() || !is_valid_collection_name(name) || !holds_collection(item.path())) continue;
    try {
      CollectionLock lock(root_, name);
      if (sync(name) == nullptr) continue;
    } catch (const std::exception& failure) {
      VLOG_WARN(file_vector_store_log(), "向量集合无法读取，已跳过 collection={} err={}", name, failure.what());
    }
  }
}

FileVectorStore::~FileVectorStore() = default;

void FileVectorStore::remember_name(const std::string& name) {
  if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
}

void FileVectorStore::forget(const std::string& name) {
  loaded_.erase(name);
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
}

FileVectorStore::Collection* FileVectorStore::sync(const std::string& name) {
  const fs::path folder = root_ / name;
  recover_interrupted_save(folder);
  const auto signature = files_signature(folder);
  auto found = loaded_.find(name);
  if (!signature) {
    if (found != loaded_.end()) forget(name);
    return nullptr;
  }
  if (found != loaded_.end() && found->second->signature == *signature) return found->second.get();
  auto fresh = Collection::load(folder);
  fresh->signature = *signature;
  remember_name(name);
  auto& slot = loaded_[name];
  slot = std::move(fresh);
  return slot.get();
}

void FileVectorStore::save(const std::string& name, Collection& collection) {
  try {
    collection.signature = save_collection_files(root_ / name, encode_index(collection.index),
                                                 encode_metadata(collection.ordered()), options_.between_files_of_save);
  } catch (...) {
    loaded_.erase(name);  // memory is ahead of the files: read them again next time
    throw;
  }
}

void FileVectorStore::create_locked(const std::string& name, int dimension) {
  if (Collection* existing = sync(name)) {
    if (dimension == 0 || dimension == existing->index.dimension()) return;
    VLOG_WARN(file_vector_store_log(), "向量集合维度不匹配，重建索引 collection={} old_dim={} new_dim={}", name,
              existing->index.dimension(), dimension);
    forget(name);
    fs::remove_all(root_ / name);
  }
  auto fresh = std::make_unique<Collection>(dimension);
  remember_name(name);
  auto& slot = loaded_[name];
  slot = std::move(fresh);
  save(name, *slot);
}

void FileVectorStore::create_collection(std::string_view collection, int dimension) {
  static constexpr const char* kPrefix = "Failed to create collection: ";
  const std::string name = name_of(collection, kPrefix);
  if (dimension < 0) throw std::invalid_argument(std::string(kPrefix) + "dimension must be >= 0");
  std::lock_guard guard(mu_);
  try {
    CollectionLock lock(root_, name);
    create_locked(name, dimension);
  } catch (const std::exception& error) {
    throw std::runtime_error(kPrefix + text::error_kind(error) + ": " + error.what());
  }
}

void FileVectorStore::insert_locked(const std::string& name, Collection*& collection,
                                    const domain::VectorPoint& point) {
  const int length = static_cast<int>(point.vector.size());
  if (length != collection->index.dimension()) {
    VLOG_WARN(file_vector_store_log(), "FAISS索引维度不匹配，自动重建 collection={} old_dim={} actual_dim={}", name,
              collection->index.dimension(), length);
    create_locked(name, length);
    collection = loaded_.at(name).get();
  }
  if (collection->erase(point.id)) compaction_check(name, *collection);
  collection->append(point.id, point.vector, point.payload);
}

void FileVectorStore::insert(std::string_view collection, std::string_view id, const domain::EmbeddingVector& vector,
                             const Json& payload) {
  insert_batch(collection, {domain::VectorPoint{std::string(id), vector, payload}});
}

void FileVectorStore::insert_batch(std::string_view collection, const std::vector<domain::VectorPoint>& points) {
  static constexpr const char* kPrefix = "Failed to insert vector: ";
  const std::string name = name_of(collection, kPrefix);
  if (points.empty()) return;
  std::lock_guard guard(mu_);
  failing_as(kPrefix, [&] {
    CollectionLock lock(root_, name);
    Collection* target = sync(name);
    if (target == nullptr) throw missing(kPrefix, name);
    for (const auto& point : points) insert_locked(name, target, point);
    save(name, *target);
  });
}

std::vector<domain::VectorSearchHit> FileVectorStore::search(std::string_view collection,
                                                             const domain::EmbeddingVector& query_vector, int limit) {
  static constexpr const char* kPrefix = "Failed to search vectors: ";
  const std::string name = name_of(collection, kPrefix);
  std::lock_guard guard(mu_);
  return failing_as(kPrefix, [&] {
    std::vector<domain::VectorSearchHit> hits;
    CollectionLock lock(root_, name);
    Collection* target = sync(name);
    if (target == nullptr) throw missing(kPrefix, name);
    if (target->index.ntotal() == 0 || limit <= 0) return hits;
    std::vector<float> query(query_vector.begin(), query_vector.end());
    for (const auto& neighbour : target->index.search(query, limit)) {
      if (neighbour.position < 0) continue;
      const MetadataEntry* entry = target->at_position[static_cast<std::size_t>(neighbour.position)];
      if (entry == nullptr) continue;  // a deleted vector
      hits.push_back({entry->id, 1.0 / (1.0 + static_cast<double>(neighbour.distance)), entry->payload});
    }
    return hits;
  });
}

void FileVectorStore::delete_(std::string_view collection, std::string_view id) {
  static constexpr const char* kPrefix = "Failed to delete vector: ";
  const std::string name = name_of(collection, kPrefix);
  std::lock_guard guard(mu_);
  failing_as(kPrefix, [&] {
    CollectionLock lock(root_, name);
    Collection* target = sync(name);
    if (target == nullptr) throw missing(kPrefix, name);
    if (!target->erase(std::string(id))) return;
    compaction_check(name, *target);
    save(name, *target);
  });
}

void FileVectorStore::compaction_check(const std::string& name, Collection& collection) {
  const std::int64_t total = collection.index.ntotal();
  const auto live = static_cast<std::int64_t>(collection.entries.size());
  if (total == 0 || static_cast<double>(live) >= static_cast<double>(total) * kCompactionLiveShare) return;
  VLOG_INFO(file_vector_store_log(), "FAISS 碎片整理开始: collection={} index_vectors={} metadata_entries={}", name, total, live);
  if (live == 0) return;  // nothing to keep: the dead vectors stay until the next insert
  try {
    std::vector<std::int64_t> positions;
    positions.reserve(collection.entries.size());
    for (const auto& entry : collection.entries) positions.push_back(entry.idx);
    FlatL2Index compacted = collection.index.gather(positions);
    std::int64_t next = 0;
    for (auto& entry : collection.entries) entry.idx = next++;
    collection.index = std::move(compacted);
    collection.rebuild_lookup();
    VLOG_INFO(file_vector_store_log(), "FAISS 碎片整理完成: collection={} old={} new={}", name, total, collection.index.ntotal());
  } catch (const std::exception& error) {
    VLOG_WARN(file_vector_store_log(), "FAISS 碎片整理失败（不影响功能）: collection={} err={}", name, error.what());
  }
}

int FileVectorStore::compact_all() {
  std::lock_guard guard(mu_);
  const std::vector<std::string> names = order_;
  int examined = 0;
  for (const auto& name : names) {
    try {
      CollectionLock lock(root_, name);
      Collection* target = sync(name);
      if (target == nullptr) continue;
      ++examined;
      const std::int64_t before = target->index.ntotal();
      compaction_check(name, *target);
      if (target->index.ntotal() != before) save(name, *target);
    } catch (const std::exception&) {
      // One collection's trouble does not stop the others.
    }
  }
  return examined;
}

void FileVectorStore::delete_collection(std::string_view collection) {
  static constexpr const char* kPrefix = "Failed to delete collection: ";
  const std::string name = name_of(collection, kPrefix);
  std::lock_guard guard(mu_);
  failing_as(kPrefix, [&] {
    CollectionLock lock(root_, name);
    forget(name);
    // The name is a plain folder name, so this stays inside the store.
    fs::remove_all(root_ / name);
  });
}

std::vector<std::string> FileVectorStore::list_collections() {
  std::lock_guard guard(mu_);
  return failing_as("Failed to list collections: ", [&] {
    std::vector<std::string> on_disk;
    for (const auto& item : fs::directory_iterator(root_)) {
      const std::string name = item.path().filename().string();
      if (item.is_directory() && is_valid_collection_name(name) && holds_collection(item.path())) {
        on_disk.push_back(name);
      }
    }
    // Gone from disk (the other process deleted them): forget them.
    for (const auto& name : std::vector<std::string>(order_)) {
      if (std::find(on_disk.begin(), on_disk.end(), name) == on_disk.end()) forget(name);
    }
    for (const auto& name : on_disk) remember_name(name);
    return order_;
  });
}

std::optional<std::size_t> FileVectorStore::count(std::string_view collection) {
  static constexpr const char* kPrefix = "Failed to count vectors: ";
  const std::string name = name_of(collection, kPrefix);
  std::lock_guard guard(mu_);
  return failing_as(kPrefix, [&]() -> std::optional<std::size_t> {
    CollectionLock lock(root_, name);
    Collection* target = sync(name);
    if (target == nullptr) return std::nullopt;
    return target->entries.size();
  });
}

namespace {

// The payload's chapter number when it reads as an integer (5, 5.7 → 5, " 5 ").
std::optional<std::int64_t> chapter_number_of(const Json& payload) {
  auto found = payload.find("chapter_number");
  if (found == payload.end() || found->is_boolean()) return std::nullopt;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) return static_cast<std::int64_t>(found->get<double>());
  if (found->is_string()) {
    const std::string digits = text::strip(found->get<std::string>());
    std::size_t used = 0;
    try {
      const long long value = std::stoll(digits, &used);
      if (used == digits.size()) return value;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string text_member(const Json& payload, const char* key) {
  auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<int> FileVectorStore::renumber_chapter_metadata_for_novel(const domain::ChapterRenumberSpec& spec,
                                                                        const std::vector<std::string>& collections) {
  const std::string& novel_id = spec.novel_id;
  const std::string chunks = "novel_" + novel_id + "_chunks";
  const std::string triples = "novel_" + novel_id + "_triples";
  int changed = 0;
  std::lock_guard guard(mu_);
  for (const auto& name : collections) {
    if (!is_valid_collection_name(name)) continue;
    CollectionLock lock(root_, name);
    Collection* target = sync(name);
    if (target == nullptr) continue;
    std::vector<std::string> ids;
    ids.reserve(target->entries.size());
    for (const auto& entry : target->entries) ids.push_back(entry.id);
    for (const auto& id : ids) {
      auto found = target->by_id.find(id);
      if (found == target->by_id.end()) continue;
      MetadataEntry& entry = *found->second;
      if (!entry.payload.is_object()) continue;
      const bool belongs = name == chunks || name == triples || text_member(entry.payload, "novel_id") == novel_id;
      if (!belongs) continue;
      const auto old_number = chapter_number_of(entry.payload);
      if (!old_number) continue;
      const std::int64_t new_number = spec.shift_chapter_ref(*old_number);
      if (new_number == *old_number) continue;
      Json payload = entry.payload;
      payload["chapter_number"] = new_number;
      const std::string kind = text_member(entry.payload, "kind");
      std::string new_id = id;
      if (name == triples || entry.payload.contains("triple_id")) {
        // Triple points keep the triple's id.
      } else if (kind == "chapter_summary") {
        new_id = novel_id + "_ch" + std::to_string(new_number) + "_summary";
      } else if (kind == "bible_snippet") {
        new_id = novel_id + "_ch" + std::to_string(new_number) + "_bible";
      } else if (name == "chapters" || id.rfind(novel_id + "_", 0) == 0) {
        new_id = novel_id + "_" + std::to_string(new_number);
      }
      ++changed;
      if (new_id == id) {
        entry.payload = std::move(payload);
      } else if (target->by_id.count(new_id) != 0) {
        entry.payload = std::move(payload);
        VLOG_WARN(file_vector_store_log(), "向量重编号 id 已存在，仅更新 payload，建议对该书重扫向量: collection={} old_id={} new_id={}",
                  name, id, new_id);
      } else {
        auto node = found->second;
        target->by_id.erase(found);
        node->id = new_id;
        node->payload = std::move(payload);
        target->entries.splice(target->entries.end(), target->entries, node);
        target->by_id[new_id] = node;
      }
    }
    save(name, *target);
  }
  return changed;
}

}  // namespace vellumor::vectors
