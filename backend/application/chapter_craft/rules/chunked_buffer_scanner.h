#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/chapter_craft/rules/stream_scan_result.h"

namespace vellumor::application::chapter_craft::rules {

class StreamACScanner;

struct ChunkScanStats {
  int total_chunks = 0;
  int total_chars = 0;  // code points flushed so far
  int total_hits = 0;
  int total_rollbacks = 0;
};

// Collects streamed prose into chunks of about `chunk_size` characters, scans
// each chunk as it completes and marks it for rollback when the stream
// scanner says so, so only the last chunk needs writing again. It drops no
// chunk itself. Belongs to one generation: not thread-safe.
class ChunkedBufferScanner {
 public:
  // Without a scanner, an empty one of its own (which finds nothing).
  explicit ChunkedBufferScanner(int chunk_size = 200, int max_rollback_attempts = 3,
                                std::shared_ptr<StreamACScanner> scanner = nullptr);

  // Appends to the buffer; once it holds at least chunk-size characters,
  // flushes it (all of it) as one chunk and returns the chunk's result.
  std::optional<ChunkResult> append_text(const std::string& text);
  // Flushes a non-empty buffer as a final chunk; nullopt for an empty one.
  std::optional<ChunkResult> flush_remaining();
  // The chunks before `chunk_index`: the text to keep when that chunk is
  // thrown away (all chunks for an index beyond them).
  std::string get_rollback_text(int chunk_index) const;
  void reset();

  const std::vector<ChunkResult>& all_results() const { return results_; }
  std::string total_text() const;
  ChunkScanStats stats() const;
  int chunk_size() const { return chunk_size_; }
  // Held for the caller's retry limit; the scanner counts no attempts.
  int max_rollback_attempts() const { return max_rollback_attempts_; }

 private:
  ChunkResult flush();

  const int chunk_size_;
  const int max_rollback_attempts_;
  const std::shared_ptr<StreamACScanner> scanner_;
  std::vector<std::string> chunks_;
  std::vector<ChunkResult> results_;
  std::string buffer_;
  int buffer_chars_ = 0;
  int total_offset_ = 0;
};

}  // namespace vellumor::application::chapter_craft::rules
