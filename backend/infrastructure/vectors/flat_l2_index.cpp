#include "infrastructure/vectors/flat_l2_index.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>

#include "infrastructure/vectors/collection_codec.h"
#include "infrastructure/vectors/collection_files.h"
#include "infrastructure/vectors/sparse_columns.h"

#ifndef VELLUMOR_HAVE_FAISS
#define VELLUMOR_HAVE_FAISS 0
#endif

#if VELLUMOR_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#endif

namespace vellumor::vectors {

namespace {

bool nearer(const FlatL2Index::Neighbour& left, const FlatL2Index::Neighbour& right) {
  if (left.distance != right.distance) return left.distance < right.distance;
  return left.position < right.position;
}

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

// How far `squared_distance` may be from the exact distance of its reals,
// relative to it: each of its sums of non-negative terms runs through at
// most d / 8 + 15 additions, and a term's difference and square round
// twice more; twice the roundoff of 32-bit reals for safety.
double squared_distance_relative_error(std::size_t d) {
  return (static_cast<double>(d) / 8.0 + 32.0) * 0x1p-23;
}

// Vectors appended after the columns were built are compared exactly; once
// this many have come, the columns are built again over all of them.
std::int64_t vectors_before_rebuilding(std::int64_t covered) {
  return std::max<std::int64_t>(256, covered / 64);
}

}  // namespace

// The sparse columns of the vectors, built by the first search that finds
// them missing or too far behind. A change of the vectors other than an
// append makes a new Storage, so columns never describe other vectors.
struct ColumnCache {
  std::mutex mu;
  std::shared_ptr<const SparseColumns> columns;  // guarded by mu; null: not sparse, or not built
  std::int64_t checked_at = 0;                   // guarded by mu; vectors held at the last build
};

#if VELLUMOR_HAVE_FAISS
struct FlatL2Index::Storage {
  explicit Storage(int dimension) : index(dimension) {}
  ColumnCache cache;
  faiss::IndexFlatL2 index;
  std::int64_t count() const { return index.ntotal; }
  const float* vectors() const { return index.get_xb(); }
  void append(const float* vector) { index.add(1, vector); }
};
#else
struct FlatL2Index::Storage {
  explicit Storage(int dimension) : dimension(dimension) {}
  ColumnCache cache;
  int dimension;
  std::vector<float> data;
  std::int64_t count() const { return static_cast<std::int64_t>(data.size()) / dimension; }
  const float* vectors() const { return data.data(); }
  void append(const float* vector) { data.insert(data.end(), vector, vector + dimension); }
};
#endif

FlatL2Index::FlatL2Index(int dimension) : dimension_(dimension) {
  if (dimension_ > 0) storage_ = std::make_unique<Storage>(dimension_);
}
FlatL2Index::FlatL2Index(FlatL2Index&&) noexcept = default;
FlatL2Index& FlatL2Index::operator=(FlatL2Index&&) noexcept = default;
FlatL2Index::~FlatL2Index() = default;

bool FlatL2Index::uses_faiss() { return VELLUMOR_HAVE_FAISS != 0; }

std::int64_t FlatL2Index::ntotal() const { return storage_ ? storage_->count() : zero_count_; }

void FlatL2Index::check_length(std::size_t length) const {
  if (length != static_cast<std::size_t>(dimension_)) {
    throw std::invalid_argument("vector dimension mismatch: expected " +
                                std::to_string(dimension_) + ", got " + std::to_string(length));
  }
}

void FlatL2Index::add(std::span<const float> vector) {
  check_length(vector.size());
  if (!storage_) {
    ++zero_count_;
    return;
  }
  storage_->append(vector.data());
}

void FlatL2Index::add(std::span<const double> vector) {
  std::vector<float> narrowed(vector.begin(), vector.end());
  add(std::span<const float>(narrowed));
}

std::shared_ptr<const SparseColumns> FlatL2Index::columns_for_search() const {
  ColumnCache& cache = storage_->cache;
  std::lock_guard guard(cache.mu);
  const std::int64_t total = ntotal();
  if (total - cache.checked_at > vectors_before_rebuilding(cache.checked_at)) {
    cache.columns = SparseColumns::build(storage_->vectors(), total, dimension_);
    cache.checked_at = total;
  }
  return cache.columns;
}

std::vector<FlatL2Index::Neighbour> FlatL2Index::search(std::span<const float> query,
                                                        std::int64_t k,
                                                        std::span<const std::uint8_t> live) const {
  check_length(query.size());
  k = std::min(k, ntotal());
  if (k <= 0 || !storage_) return {};
  const auto columns = columns_for_search();
  if (!columns) return search_exhaustive(query, k, live);
  const std::size_t d = static_cast<std::size_t>(dimension_);
  auto candidates = columns->candidates(query, k, live, squared_distance_relative_error(d));
  if (!candidates) return search_exhaustive(query, k, live);
  const std::int64_t total = ntotal();
  for (std::int64_t position = columns->count(); position < total; ++position) {
    if (position_is_live(live, position)) candidates->push_back(position);
  }
  std::vector<Neighbour> scored;
  scored.reserve(candidates->size());
  for (std::int64_t position : *candidates) {
    scored.push_back(
        {position, squared_distance(storage_->vectors() + static_cast<std::size_t>(position) * d,
                                    query.data(), d)});
  }
  const auto kept = std::min(static_cast<std::size_t>(k), scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored.end(), nearer);
  scored.resize(kept);
  return scored;
}

std::vector<FlatL2Index::Neighbour> FlatL2Index::search_exhaustive(
    std::span<const float> query, std::int64_t k, std::span<const std::uint8_t> live) const {
  check_length(query.size());
  k = std::min(k, ntotal());
  if (k <= 0 || !storage_) return {};
  // The scan is ours in either build: the packaged FAISS is built for the
  // oldest x86-64 and compares vectors one real at a time (its reference
  // loop), several times slower than the lanes of `squared_distance`. FAISS
  // still holds the vectors and writes the index file.
  const std::size_t d = static_cast<std::size_t>(dimension_);
  const float* q = query.data();
  // A bounded max-heap of the best k keeps the scan at one pass.
  std::priority_queue<Neighbour, std::vector<Neighbour>, decltype(&nearer)> best(&nearer);
  const std::int64_t total = ntotal();
  for (std::int64_t position = 0; position < total; ++position) {
    if (!position_is_live(live, position)) continue;
    const Neighbour candidate{
        position,
        squared_distance(storage_->vectors() + static_cast<std::size_t>(position) * d, q, d)};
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

std::size_t FlatL2Index::size_bytes() const {
  std::size_t bytes =
      static_cast<std::size_t>(ntotal()) * static_cast<std::size_t>(dimension_) * sizeof(float);
  if (storage_) {
    std::lock_guard guard(storage_->cache.mu);
    if (storage_->cache.columns) bytes += storage_->cache.columns->size_bytes();
  }
  return bytes;
}

std::span<const float> FlatL2Index::reconstruct(std::int64_t position) const {
  if (position < 0 || position >= ntotal()) throw std::out_of_range("vector position out of range");
  const std::size_t d = static_cast<std::size_t>(dimension_);
  if (!storage_) return {};
  return {storage_->vectors() + static_cast<std::size_t>(position) * d, d};
}

FlatL2Index FlatL2Index::gather(const std::vector<std::int64_t>& positions) const {
  FlatL2Index result(dimension_);
  for (std::int64_t position : positions) result.add(reconstruct(position));
  return result;
}

std::span<const float> FlatL2Index::data() const {
  if (!storage_) return {};
  return {storage_->vectors(),
          static_cast<std::size_t>(ntotal()) * static_cast<std::size_t>(dimension_)};
}

FlatL2Index FlatL2Index::from_data(int dimension, std::vector<float> data, std::int64_t count) {
  FlatL2Index index(dimension);
  if (dimension == 0) {
    index.zero_count_ = count;
    return index;
  }
  if (data.size() % static_cast<std::size_t>(dimension) != 0) {
    throw std::invalid_argument("vector data does not fill whole vectors");
  }
#if VELLUMOR_HAVE_FAISS
  index.storage_->index.add(
      static_cast<faiss::Index::idx_t>(data.size() / static_cast<std::size_t>(dimension)),
      data.data());
#else
  index.storage_->data = std::move(data);
#endif
  return index;
}

namespace {

// Whether the file starts (after blanks) with "{": the built-in JSON form.
bool holds_json_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.filename().string());
  char c = 0;
  while (in.get(c)) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c == '{';
  }
  return false;
}

}  // namespace

std::string encode_index_file(const FlatL2Index& index) {
#if VELLUMOR_HAVE_FAISS
  faiss::IndexFlatL2 empty(index.dimension());
  const faiss::IndexFlatL2* source = &empty;
  if (index.storage_) {
    source = &index.storage_->index;
  } else {
    empty.ntotal = index.ntotal();  // dimension 0: only the count
  }
  faiss::VectorIOWriter writer;
  faiss::write_index(source, &writer);
  return std::string(reinterpret_cast<const char*>(writer.data.data()), writer.data.size());
#else
  return encode_index(index);
#endif
}

LoadedIndexFile read_index_file(const std::filesystem::path& path) {
  if (holds_json_text(path)) return {decode_index(read_file(path)), FlatL2Index::uses_faiss()};
#if VELLUMOR_HAVE_FAISS
  std::unique_ptr<faiss::Index> loaded;
  try {
    loaded.reset(faiss::read_index(path.c_str()));
  } catch (const std::exception& error) {
    throw std::runtime_error("index file is not a flat L2 index");
  }
  auto* flat = dynamic_cast<faiss::IndexFlat*>(loaded.get());
  if (flat == nullptr || flat->metric_type != faiss::METRIC_L2)
    throw std::runtime_error("index file is not a flat L2 index");
  FlatL2Index index(static_cast<int>(flat->d));
  if (flat->d == 0) {
    index.zero_count_ = flat->ntotal;
  } else {
    index.storage_->index.ntotal = flat->ntotal;
    index.storage_->index.codes = std::move(flat->codes);
  }
  return {std::move(index), false};
#else
  throw std::runtime_error("index file is not in this build's JSON form");
#endif
}

}  // namespace vellumor::vectors
