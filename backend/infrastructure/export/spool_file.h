#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/export/export_book.h"

// An export's bytes in a temporary file that no folder names (it is gone
// from the disk once its descriptor closes), so a long book's file is never
// held in memory, however slowly its client takes it.
namespace vellumor::exporting {

class SpoolFile final : public domain::ExportOutput {
 public:
  // Throws std::runtime_error when no temporary file can be made.
  SpoolFile();
  ~SpoolFile() override;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Throws std::runtime_error when the bytes cannot be written (a full disk).
  void write(std::string_view bytes) override;
  // Writes what is still buffered and hands the descriptor over (positioned
  // anywhere; read it from offset 0) with the file's size; the caller closes
  // it.
  int release(std::size_t& size);

 private:
  void flush();
  void write_all(std::string_view bytes);

  int fd_ = -1;
  std::size_t size_ = 0;
  std::string buffer_;
};

}  // namespace vellumor::exporting
