#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// An exhaustive nearest-neighbour index by squared Euclidean distance over
// vectors of one fixed length, kept as 32-bit reals in position order.
namespace vellumor::vectors {

class FlatL2Index {
 public:
  struct Neighbour {
    std::int64_t position = -1;
    float distance = 0.0F;  // squared Euclidean
  };

  explicit FlatL2Index(int dimension = 0) : dimension_(dimension) {}

  int dimension() const { return dimension_; }
  std::int64_t ntotal() const { return dimension_ == 0 ? zero_count_ : static_cast<std::int64_t>(data_.size()) / dimension_; }

  // Appends one vector; throws std::invalid_argument "vector dimension
  // mismatch: expected <d>, got <n>" for another length.
  void add(std::span<const float> vector);
  void add(std::span<const double> vector);

  // The `k` nearest positions, nearest first, ties in position order. A query
  // of another length is refused like `add`.
  std::vector<Neighbour> search(std::span<const float> query, std::int64_t k) const;

  std::span<const float> reconstruct(std::int64_t position) const;

  // A new index of the same dimension holding the vectors at `positions`, in
  // that order.
  FlatL2Index gather(const std::vector<std::int64_t>& positions) const;

  const std::vector<float>& data() const { return data_; }
  // Takes ownership of `data` (ntotal * dimension reals); `count` only
  // matters for dimension 0.
  static FlatL2Index from_data(int dimension, std::vector<float> data, std::int64_t count);

 private:
  void check_length(std::size_t length) const;

  int dimension_ = 0;
  std::int64_t zero_count_ = 0;  // vectors held by an index of dimension 0
  std::vector<float> data_;
};

}  // namespace vellumor::vectors
