#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/ports/vector_store.h"
#include "infrastructure/vectors/collection_codec.h"
#include "infrastructure/vectors/collection_files.h"
#include "infrastructure/vectors/file_vector_store.h"
#include "infrastructure/vectors/flat_l2_index.h"

// The in-memory form of one collection of the file-backed store, and the
// slot that holds it. Private to the store's implementation files.
namespace vellumor::vectors {

struct FileVectorStore::Collection {
  FlatL2Index index;
  std::list<MetadataEntry> entries;  // metadata order
  std::unordered_map<std::string, std::list<MetadataEntry>::iterator> by_id;
  std::vector<MetadataEntry*> at_position;  // nullptr where a deleted vector lies
  std::vector<std::uint8_t> live_bits;      // one bit per position: holds a live vector
  FilesSignature signature;
  std::size_t payload_bytes = 0;  // text of all payloads, for the memory budget
  bool in_older_form = false;     // read from the JSON index: the next save converts it

  explicit Collection(int dimension) : index(dimension) {}

  std::size_t size_bytes() const {
    return index.size_bytes() + payload_bytes + entries.size() * 96;
  }

  void set_live(std::int64_t position, bool live) {
    const auto byte = static_cast<std::size_t>(position / 8);
    if (byte >= live_bits.size()) live_bits.resize(byte + 1, 0);
    const auto bit = static_cast<std::uint8_t>(1U << (position % 8));
    live_bits[byte] = live ? static_cast<std::uint8_t>(live_bits[byte] | bit)
                           : static_cast<std::uint8_t>(live_bits[byte] & ~bit);
  }

  void rebuild_lookup() {
    by_id.clear();
    at_position.assign(static_cast<std::size_t>(index.ntotal()), nullptr);
    live_bits.assign(static_cast<std::size_t>((index.ntotal() + 7) / 8), 0);
    payload_bytes = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      by_id[it->id] = it;
      at_position[static_cast<std::size_t>(it->idx)] = &*it;
      set_live(it->idx, true);
      payload_bytes += it->payload.size();
    }
  }

  bool erase(const std::string& id) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return false;
    at_position[static_cast<std::size_t>(found->second->idx)] = nullptr;
    set_live(found->second->idx, false);
    payload_bytes -= std::min(payload_bytes, found->second->payload.size());
    entries.erase(found->second);
    by_id.erase(found);
    return true;
  }

  void append(const std::string& id, std::span<const float> vector, std::string payload) {
    index.add(vector);
    payload_bytes += payload.size();
    entries.push_back({id, index.ntotal() - 1, std::move(payload)});
    by_id[id] = std::prev(entries.end());
    at_position.push_back(&entries.back());
    set_live(entries.back().idx, true);
  }

  std::vector<const MetadataEntry*> ordered() const {
    std::vector<const MetadataEntry*> list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.push_back(&entry);
    return list;
  }

  static std::unique_ptr<Collection> load(const std::filesystem::path& folder) {
    LoadedIndexFile file = read_index_file(folder / kIndexFileName);
    std::vector<MetadataEntry> metadata = decode_metadata(read_file(folder / kMetadataFileName));
    auto collection = std::make_unique<Collection>(file.index.dimension());
    collection->index = std::move(file.index);
    collection->in_older_form = file.in_older_form;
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

struct FileVectorStore::Slot {
  std::shared_mutex rw;
  // Guarded by rw.
  std::unique_ptr<Collection> data;  // null while not in memory
  std::vector<Change> pending;       // unsaved changes, replayed over a newer copy of the files
  std::size_t pending_weight = 0;    // points those changes carry
  bool dirty = false;
  // Guarded by the store's mu_.
  bool scheduled = false;
  std::chrono::steady_clock::time_point first_change, last_change;
  std::chrono::steady_clock::time_point last_used_at;
  std::size_t resident_bytes = 0;
};

}  // namespace vellumor::vectors
