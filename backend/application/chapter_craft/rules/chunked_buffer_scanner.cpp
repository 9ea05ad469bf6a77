/*
 * Gathers streamed text until a chunk is full, scans it, and records both the text and the
 * verdict. Both append and final flush go through one private step, which keeps the chunk and
 * result lists parallel. The caller must flush the remainder after the last append, or the tail is
 * neither scanned nor counted.
 */
#include "application/chapter_craft/rules/chunked_buffer_scanner.h"

#include <algorithm>

#include "application/chapter_craft/rules/rules_log.h"
#include "application/chapter_craft/rules/stream_ac_scanner.h"
#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

ChunkedBufferScanner::ChunkedBufferScanner(int chunk_size, int max_rollback_attempts,
                                           std::shared_ptr<StreamACScanner> scanner)
    : chunk_size_(chunk_size),
      max_rollback_attempts_(max_rollback_attempts),
      scanner_(scanner ? std::move(scanner) : std::make_shared<StreamACScanner>()) {}

std::optional<ChunkResult> ChunkedBufferScanner::append_text(const std::string& text) {
  buffer_ += text;
  // Counts code points, not bytes: a Chinese character usually takes three bytes in UTF-8 but
  // counts as one.
  buffer_chars_ += static_cast<int>(text::code_point_length(text));
  if (buffer_chars_ < chunk_size_) return std::nullopt;
  // The buffer is not cut at the limit: with a size of 200, 190 waiting characters plus a piece of
  // 30 make one chunk of 220.
  return flush();
}

std::optional<ChunkResult> ChunkedBufferScanner::flush_remaining() {
  if (buffer_.empty()) return std::nullopt;
  return flush();
}

ChunkResult ChunkedBufferScanner::flush() {
  ChunkResult result;
  result.chunk_index = static_cast<int>(chunks_.size());
  result.text = buffer_;
  // The offset must still be this chunk's start, so it advances only after the scan: after a first
  // chunk of 220, the second is scanned at 220.
  result.scan_results = scanner_->scan_chunk(buffer_, total_offset_);
  result.needs_rollback = StreamACScanner::should_interrupt(result.scan_results);
  const auto critical =
      std::count_if(result.scan_results.begin(), result.scan_results.end(),
                    [](const StreamScanResult& hit) { return hit.severity == "critical"; });
  if (critical > 0) {
    result.rollback_reason = "检测到 " + std::to_string(critical) + " 处严重AI味模式";
  } else if (result.needs_rollback) {
    result.rollback_reason = "检测到同类模式过多";
  }
  chunks_.push_back(std::move(buffer_));
  total_offset_ += buffer_chars_;
  // A moved-from string has an unspecified value, so it is cleared before reuse.
  buffer_.clear();
  buffer_chars_ = 0;
  results_.push_back(result);
  if (result.needs_rollback) {
    VLOG_WARN(rules_log(), "ChunkedBufferScanner: chunk {} 需要回滚 — {}", result.chunk_index,
              result.rollback_reason);
  }
  return result;
}

std::string ChunkedBufferScanner::get_rollback_text(int chunk_index) const {
  std::string kept;
  // Negative indexes become 0 and give an empty text; index 2 keeps chunks 0 and 1.
  const auto end =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(chunk_index, 0)), chunks_.size());
  for (std::size_t index = 0; index < end; ++index) kept += chunks_[index];
  return kept;
}

void ChunkedBufferScanner::reset() {
  chunks_.clear();
  results_.clear();
  buffer_.clear();
  buffer_chars_ = 0;
  total_offset_ = 0;
}

std::string ChunkedBufferScanner::total_text() const {
  return get_rollback_text(static_cast<int>(chunks_.size()));
}

ChunkScanStats ChunkedBufferScanner::stats() const {
  ChunkScanStats stats;
  stats.total_chunks = static_cast<int>(chunks_.size());
  stats.total_chars = total_offset_;
  for (const auto& result : results_) {
    stats.total_hits += static_cast<int>(result.scan_results.size());
    if (result.needs_rollback) ++stats.total_rollbacks;
  }
  return stats;
}

}  // namespace vellumor::application::chapter_craft::rules
