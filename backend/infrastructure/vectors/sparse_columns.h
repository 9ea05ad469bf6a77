#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The vectors of a flat index by dimension, only their non-zero values: the
// built-in embedder hashes a sentence's few dozen character n-grams into 384
// buckets, so a fact's vector is mostly zeros and a short query touches a
// few dozen dimensions. Summing query × vector over those dimensions reads a
// small share of what comparing every real of every vector reads, which is
// what made a search of a long book's 20,000 facts slow when several
// clients searched at once (each scan read the whole 30 MB matrix).
//
// The sums are only a filter: they bound each distance closely enough to
// name every position that can be among the k nearest, and the index then
// compares those few exactly, as its full scan does, so a search answers the
// same positions, distances and order either way.
//
// Immutable once built; any thread may read it.
namespace vellumor::vectors {

// Whether `position`'s bit is set in `live` (one bit per position, low bit
// first; an empty list holds every position).
inline bool position_is_live(std::span<const std::uint8_t> live, std::int64_t position) {
  if (live.empty()) return true;
  const auto byte = static_cast<std::size_t>(position / 8);
  return byte < live.size() && (live[byte] >> (position % 8) & 1U) != 0;
}

class SparseColumns {
 public:
  // Over the first `count` vectors of `vectors` (count × dimension reals in
  // position order). Null when the vectors are too dense for it to pay
  // (more than a third of their reals non-zero: the columns would then take
  // over half the matrix's memory and save little reading), or hold a real
  // too large or not finite for the bound below.
  static std::unique_ptr<const SparseColumns> build(const float* vectors, std::int64_t count,
                                                    int dimension);

  // Positions covered: [0, count()).
  std::int64_t count() const { return count_; }
  std::size_t size_bytes() const;

  // The covered live positions that may be among the `k` nearest to `query`
  // by squared Euclidean distance as the index computes it in 32-bit reals,
  // whose relative error to the exact distance is at most
  // `exact_relative_error`: a superset of them, ascending. Nullopt when the
  // query touches so many columns that the full scan is cheaper, or holds a
  // real the bound does not cover.
  std::optional<std::vector<std::int64_t>> candidates(std::span<const float> query, std::int64_t k,
                                                      std::span<const std::uint8_t> live,
                                                      double exact_relative_error) const;

 private:
  // Positions per block: a block's sums fit the first-level cache.
  static constexpr std::int64_t kBlock = 4096;

  SparseColumns() = default;
  std::size_t block_count() const;

  std::int64_t count_ = 0;
  int dimension_ = 0;
  // Block b's entries of dimension j are [offsets_[b * (dimension + 1) + j],
  // offsets_[b * (dimension + 1) + j + 1]) of `offsets_in_block_`/`values_`.
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint16_t> offsets_in_block_;  // position - b * kBlock
  std::vector<float> values_;
  std::vector<double> squared_norms_;  // per position, in 64-bit reals
  double max_squared_norm_ = 0.0;
};

}  // namespace vellumor::vectors
