#include "infrastructure/vectors/flat_l2_index.h"

#include <algorithm>
#include <queue>
#include <stdexcept>
#include <string>

namespace vellumor::vectors {

namespace {

// Eight independent partial sums: the compiler turns them into vector lanes
// (a single running sum would have to stay in order, one lane wide).
float squared_distance(const float* v, const float* q, std::size_t d) {
  constexpr std::size_t kLanes = 8;
  float partial[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= d; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float diff = v[i + lane] - q[i + lane];
      partial[lane] += diff * diff;
    }
  }
  float distance = 0.0F;
  for (; i < d; ++i) {
    const float diff = v[i] - q[i];
    distance += diff * diff;
  }
  for (float value : partial) distance += value;
  return distance;
}

bool nearer(const FlatL2Index::Neighbour& left, const FlatL2Index::Neighbour& right) {
  if (left.distance != right.distance) return left.distance < right.distance;
  return left.position < right.position;
}

}  // namespace

void FlatL2Index::check_length(std::size_t length) const {
  if (length != static_cast<std::size_t>(dimension_)) {
    throw std::invalid_argument("vector dimension mismatch: expected " + std::to_string(dimension_) + ", got " +
                                std::to_string(length));
  }
}

void FlatL2Index::add(std::span<const float> vector) {
  check_length(vector.size());
  if (dimension_ == 0) {
    ++zero_count_;
    return;
  }
  data_.insert(data_.end(), vector.begin(), vector.end());
}

void FlatL2Index::add(std::span<const double> vector) {
  check_length(vector.size());
  if (dimension_ == 0) {
    ++zero_count_;
    return;
  }
  for (double value : vector) data_.push_back(static_cast<float>(value));
}

std::vector<FlatL2Index::Neighbour> FlatL2Index::search(std::span<const float> query, std::int64_t k) const {
  check_length(query.size());
  const std::int64_t total = ntotal();
  k = std::min(k, total);
  if (k <= 0) return {};
  const std::size_t d = static_cast<std::size_t>(dimension_);
  const float* q = query.data();
  // A bounded max-heap of the best k keeps the scan at one pass.
  std::priority_queue<Neighbour, std::vector<Neighbour>, decltype(&nearer)> best(&nearer);
  for (std::int64_t position = 0; position < total; ++position) {
    const Neighbour candidate{position, squared_distance(data_.data() + static_cast<std::size_t>(position) * d, q, d)};
    if (static_cast<std::int64_t>(best.size()) < k) {
      best.push(candidate);
    } else if (nearer(candidate, best.top())) {
      best.pop();
      best.push(candidate);
    }
  }
  std::vector<Neighbour> result(best.size());
  for (auto slot = result.rbegin(); slot != result.rend(); ++slot) {
    *slot = best.top();
    best.pop();
  }
  return result;
}

std::span<const float> FlatL2Index::reconstruct(std::int64_t position) const {
  if (position < 0 || position >= ntotal()) throw std::out_of_range("vector position out of range");
  const std::size_t d = static_cast<std::size_t>(dimension_);
  return {data_.data() + static_cast<std::size_t>(position) * d, d};
}

FlatL2Index FlatL2Index::gather(const std::vector<std::int64_t>& positions) const {
  FlatL2Index result(dimension_);
  result.data_.reserve(positions.size() * static_cast<std::size_t>(dimension_));
  for (std::int64_t position : positions) result.add(reconstruct(position));
  return result;
}

FlatL2Index FlatL2Index::from_data(int dimension, std::vector<float> data, std::int64_t count) {
  FlatL2Index index(dimension);
  if (dimension == 0) {
    index.zero_count_ = count;
  } else {
    if (data.size() % static_cast<std::size_t>(dimension) != 0) {
      throw std::invalid_argument("vector data does not fill whole vectors");
    }
    index.data_ = std::move(data);
  }
  return index;
}

}  // namespace vellumor::vectors
