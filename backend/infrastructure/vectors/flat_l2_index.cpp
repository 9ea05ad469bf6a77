#include "infrastructure/vectors/flat_l2_index.h"

#include <algorithm>
#include <fstream>
#include <queue>
#include <stdexcept>
#include <string>

#include "infrastructure/vectors/collection_codec.h"
#include "infrastructure/vectors/collection_files.h"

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

bool is_live(std::span<const std::uint8_t> live, std::int64_t position) {
  if (live.empty()) return true;
  const auto byte = static_cast<std::size_t>(position / 8);
  return byte < live.size() && (live[byte] >> (position % 8) & 1U) != 0;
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

}  // namespace

#if VELLUMOR_HAVE_FAISS
struct FlatL2Index::Storage {
  explicit Storage(int dimension) : index(dimension) {}
  faiss::IndexFlatL2 index;
  std::int64_t count() const { return index.ntotal; }
  const float* vectors() const { return index.get_xb(); }
  void append(const float* vector) { index.add(1, vector); }
};
#else
struct FlatL2Index::Storage {
  explicit Storage(int dimension) : dimension(dimension) {}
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
    throw std::invalid_argument("vector dimension mismatch: expected " + std::to_string(dimension_) + ", got " +
                                std::to_string(length));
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

std::vector<FlatL2Index::Neighbour> FlatL2Index::search(std::span<const float> query, std::int64_t k,
                                                        std::span<const std::uint8_t> live) const {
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
    if (!is_live(live, position)) continue;
    const Neighbour candidate{position,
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
  return {storage_->vectors(), static_cast<std::size_t>(ntotal()) * static_cast<std::size_t>(dimension_)};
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
  index.storage_->index.add(static_cast<faiss::Index::idx_t>(data.size() / static_cast<std::size_t>(dimension)), data.data());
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
  if (flat == nullptr || flat->metric_type != faiss::METRIC_L2) throw std::runtime_error("index file is not a flat L2 index");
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
