#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

// An exhaustive nearest-neighbour index by squared Euclidean distance over
// vectors of one fixed length, kept as 32-bit reals in position order.
//
// In a build with FAISS (libfaiss-dev) the vectors live in FAISS's own flat
// L2 index and the index file is FAISS's serialised form; otherwise a
// built-in index of the same behaviour is used and the file is JSON text
// (collection_codec.h). Either build reads the JSON form of older folders.
// The search scan is this class's own in both builds (see `search`).
//
// Not thread safe by itself: concurrent `search` calls are fine, any change
// needs the caller's exclusive lock.
namespace vellumor::vectors {

struct LoadedIndexFile;
class SparseColumns;

class FlatL2Index {
 public:
  struct Neighbour {
    std::int64_t position = -1;
    float distance = 0.0F;  // squared Euclidean
  };

  explicit FlatL2Index(int dimension = 0);
  FlatL2Index(FlatL2Index&&) noexcept;
  FlatL2Index& operator=(FlatL2Index&&) noexcept;
  ~FlatL2Index();

  // Whether this build keeps its vectors in FAISS.
  static bool uses_faiss();

  int dimension() const { return dimension_; }
  std::int64_t ntotal() const;

  // Appends one vector; throws std::invalid_argument "vector dimension
  // mismatch: expected <d>, got <n>" for another length.
  void add(std::span<const float> vector);
  void add(std::span<const double> vector);

  // The `k` nearest positions, nearest first (equal distances by position),
  // among the positions whose bit is set in `live` (one bit per position,
  // low bit first; empty: all). A query of another length is refused like
  // `add`. Mostly sparse vectors (the built-in embedder's) are first
  // filtered through their sparse columns, which the first search builds
  // and keeps (sparse_columns.h); the answer is always that of
  // `search_exhaustive`.
  std::vector<Neighbour> search(std::span<const float> query, std::int64_t k,
                                std::span<const std::uint8_t> live = {}) const;
  // The same answer from comparing the query with every live vector.
  std::vector<Neighbour> search_exhaustive(std::span<const float> query, std::int64_t k,
                                           std::span<const std::uint8_t> live = {}) const;

  std::span<const float> reconstruct(std::int64_t position) const;

  // A new index of the same dimension holding the vectors at `positions`, in
  // that order.
  FlatL2Index gather(const std::vector<std::int64_t>& positions) const;

  // All vectors, ntotal * dimension reals in position order.
  std::span<const float> data() const;
  // Takes `data` (ntotal * dimension reals); `count` only matters for
  // dimension 0.
  static FlatL2Index from_data(int dimension, std::vector<float> data, std::int64_t count);

  // Bytes of memory the vectors take, with their sparse columns once built
  // (never more than half the vectors' own).
  std::size_t size_bytes() const;

 private:
  friend std::string encode_index_file(const FlatL2Index& index);
  friend LoadedIndexFile read_index_file(const std::filesystem::path& path);
  struct Storage;
  void check_length(std::size_t length) const;
  // The sparse columns, built or rebuilt first when missing or too far
  // behind the vectors; null when the vectors are not sparse.
  std::shared_ptr<const SparseColumns> columns_for_search() const;

  int dimension_ = 0;
  std::int64_t zero_count_ = 0;  // vectors held by an index of dimension 0
  std::unique_ptr<Storage> storage_;
};

// The index file in this build's form: FAISS's serialised flat L2 index, or
// the built-in JSON text.
std::string encode_index_file(const FlatL2Index& index);

struct LoadedIndexFile {
  FlatL2Index index;
  bool in_older_form = false;  // JSON text read by a FAISS build: save it again to convert
};
// Reads an index file in either form. Throws std::runtime_error for a file
// that is neither, or cannot be read.
LoadedIndexFile read_index_file(const std::filesystem::path& path);

}  // namespace vellumor::vectors
