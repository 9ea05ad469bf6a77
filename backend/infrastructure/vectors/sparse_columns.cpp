#include "infrastructure/vectors/sparse_columns.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>

namespace vellumor::vectors {

namespace {

// Reals beyond this could overflow the index's 32-bit distances, where the
// bound below no longer holds; embeddings stay far below it.
constexpr float kMaxMagnitude = 0x1p40F;

bool admitted(float value) { return std::isfinite(value) && std::fabs(value) <= kMaxMagnitude; }

// An entry visited costs about as much as this many reals of the full scan
// (it adds into a scattered sum where the scan streams).
constexpr std::size_t kVisitCost = 8;

// Unit roundoff of 64-bit reals, doubled for safety.
constexpr double kDoubleRoundoff = 0x1p-52;

}  // namespace

std::size_t SparseColumns::block_count() const {
  return static_cast<std::size_t>((count_ + kBlock - 1) / kBlock);
}

std::size_t SparseColumns::size_bytes() const {
  return offsets_.size() * sizeof(std::uint32_t) +
         offsets_in_block_.size() * sizeof(std::uint16_t) + values_.size() * sizeof(float) +
         squared_norms_.size() * sizeof(double);
}

std::unique_ptr<const SparseColumns> SparseColumns::build(const float* vectors, std::int64_t count,
                                                          int dimension) {
  if (count <= 0 || dimension <= 0) return nullptr;
  const auto d = static_cast<std::size_t>(dimension);
  std::unique_ptr<SparseColumns> columns(new SparseColumns());
  columns->count_ = count;
  columns->dimension_ = dimension;
  const std::size_t blocks = columns->block_count();
  // First pass: how many non-zero reals each block holds per dimension,
  // without a branch, so that it runs in vector lanes: a collection is read
  // again after a few idle seconds, and its next search builds this anew.
  std::vector<std::uint32_t> per_column(blocks * d, 0);
  for (std::int64_t position = 0; position < count; ++position) {
    const float* vector = vectors + static_cast<std::size_t>(position) * d;
    std::uint32_t* block_columns =
        per_column.data() + static_cast<std::size_t>(position / kBlock) * d;
    for (std::size_t j = 0; j < d; ++j) block_columns[j] += vector[j] != 0.0F ? 1U : 0U;
  }
  std::uint64_t non_zero = 0;
  for (std::uint32_t in_column : per_column) non_zero += in_column;
  const std::uint64_t reals = static_cast<std::uint64_t>(count) * d;
  if (non_zero * 3 > reals || non_zero > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  columns->offsets_.resize(blocks * (d + 1));
  std::uint32_t running = 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t j = 0; j < d; ++j) {
      columns->offsets_[block * (d + 1) + j] = running;
      running += per_column[block * d + j];
    }
    columns->offsets_[block * (d + 1) + d] = running;
  }
  // Second pass: the entries, block by block, dimension by dimension, in
  // position order; and each vector's squared norm. The non-zero reals of
  // 64 dimensions at a time are found as a bit mask, so that the loop
  // branches once per entry, not once per real.
  columns->offsets_in_block_.resize(non_zero);
  columns->values_.resize(non_zero);
  columns->squared_norms_.resize(static_cast<std::size_t>(count));
  std::vector<std::uint32_t> cursor(d);
  for (std::int64_t position = 0; position < count; ++position) {
    const std::size_t block = static_cast<std::size_t>(position / kBlock);
    if (position % kBlock == 0) {
      std::copy_n(columns->offsets_.begin() + static_cast<std::ptrdiff_t>(block * (d + 1)), d,
                  cursor.begin());
    }
    const float* vector = vectors + static_cast<std::size_t>(position) * d;
    const auto in_block =
        static_cast<std::uint16_t>(position - static_cast<std::int64_t>(block) * kBlock);
    double squared_norm = 0.0;
    for (std::size_t first = 0; first < d; first += 64) {
      const std::size_t width = std::min<std::size_t>(64, d - first);
      std::uint64_t mask = 0;
      for (std::size_t bit = 0; bit < width; ++bit)
        mask |= static_cast<std::uint64_t>(vector[first + bit] != 0.0F) << bit;
      while (mask != 0) {
        const std::size_t j = first + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (!admitted(vector[j])) return nullptr;  // a NaN is non-zero too
        const std::uint32_t slot = cursor[j]++;
        columns->offsets_in_block_[slot] = in_block;
        columns->values_[slot] = vector[j];
        squared_norm += static_cast<double>(vector[j]) * static_cast<double>(vector[j]);
      }
    }
    columns->squared_norms_[static_cast<std::size_t>(position)] = squared_norm;
    columns->max_squared_norm_ = std::max(columns->max_squared_norm_, squared_norm);
  }
  return columns;
}

// Why the filter misses nothing. Let t(i) be the exact squared distance of
// the 32-bit reals, e(i) the index's own (|e − t| ≤ γ·t + ε, with ε the
// underflow of 32-bit reals) and a(i) the sum here, computed in 64-bit reals
// as |v|² + |q|² − 2·v·q: every product of two 32-bit reals is exact in 64
// bits, so |a − t| ≤ δ with δ a few dozen roundoffs of |v|² + |q|². If A is
// the k-th smallest a, those k positions have e ≤ (A + δ)(1 + γ) + ε = R, so
// every one of the k nearest by e has e ≤ R, hence t ≤ (R + ε)/(1 − γ) and
// a ≤ (R + ε)/(1 − γ) + δ = T. Everything with a ≤ T is a candidate. The
// running k-th smallest only falls as the scan goes on, so a position
// dropped against the running bound is beyond the final one too.
std::optional<std::vector<std::int64_t>> SparseColumns::candidates(
    std::span<const float> query, std::int64_t k, std::span<const std::uint8_t> live,
    double exact_relative_error) const {
  const auto d = static_cast<std::size_t>(dimension_);
  if (query.size() != d || k <= 0) return std::nullopt;
  std::vector<std::uint32_t> dims;
  std::vector<double> weights;
  double query_norm = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    if (!admitted(query[j])) return std::nullopt;
    if (query[j] == 0.0F) continue;
    dims.push_back(static_cast<std::uint32_t>(j));
    weights.push_back(static_cast<double>(query[j]));
    query_norm += static_cast<double>(query[j]) * static_cast<double>(query[j]);
  }
  const std::size_t blocks = block_count();
  std::size_t visits = 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::uint32_t* offsets = offsets_.data() + block * (d + 1);
    for (std::uint32_t j : dims) visits += offsets[j + 1] - offsets[j];
  }
  if (visits * kVisitCost > static_cast<std::size_t>(count_) * d) return std::nullopt;

  const double gamma = exact_relative_error;
  if (!(gamma >= 0.0 && gamma < 0.5)) return std::nullopt;
  const double delta =
      (2.0 * static_cast<double>(d) + 16.0) * kDoubleRoundoff * (max_squared_norm_ + query_norm);
  const double epsilon = (4.0 * static_cast<double>(d) + 64.0) * 0x1p-149;
  const auto bound_for = [&](double kth) {
    return ((kth + delta) * (1.0 + gamma) + 2.0 * epsilon) / (1.0 - gamma) + delta;
  };

  std::priority_queue<double> nearest;  // the k smallest sums so far, largest on top
  double bound = std::numeric_limits<double>::infinity();
  std::vector<std::pair<std::int64_t, double>> kept;
  const auto keep_within = [&kept](double limit) {
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [limit](const auto& entry) { return entry.second > limit; }),
               kept.end());
  };
  std::vector<double> sums(static_cast<std::size_t>(std::min(kBlock, count_)));
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::int64_t first = static_cast<std::int64_t>(block) * kBlock;
    const auto in_block = static_cast<std::size_t>(std::min(kBlock, count_ - first));
    std::fill_n(sums.begin(), in_block, 0.0);
    const std::uint32_t* offsets = offsets_.data() + block * (d + 1);
    for (std::size_t term = 0; term < dims.size(); ++term) {
      const double weight = weights[term];
      const std::uint32_t end = offsets[dims[term] + 1];
      for (std::uint32_t entry = offsets[dims[term]]; entry < end; ++entry) {
        sums[offsets_in_block_[entry]] += static_cast<double>(values_[entry]) * weight;
      }
    }
    for (std::size_t offset = 0; offset < in_block; ++offset) {
      const std::int64_t position = first + static_cast<std::int64_t>(offset);
      if (!position_is_live(live, position)) continue;
      const double approximate =
          squared_norms_[static_cast<std::size_t>(position)] + query_norm - 2.0 * sums[offset];
      if (approximate > bound) continue;
      kept.emplace_back(position, approximate);
      if (static_cast<std::int64_t>(nearest.size()) < k) {
        nearest.push(approximate);
        if (static_cast<std::int64_t>(nearest.size()) == k) bound = bound_for(nearest.top());
      } else if (approximate < nearest.top()) {
        nearest.pop();
        nearest.push(approximate);
        bound = bound_for(nearest.top());
      }
    }
    // A scan in falling order would keep everything: drop what the bound
    // has passed since.
    if (kept.size() > static_cast<std::size_t>(4 * k) + 4096) keep_within(bound);
  }
  keep_within(bound);
  std::vector<std::int64_t> positions;
  positions.reserve(kept.size());
  for (const auto& [position, approximate] : kept) positions.push_back(position);
  return positions;
}

}  // namespace vellumor::vectors
