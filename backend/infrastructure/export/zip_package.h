#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/export/export_book.h"

// A ZIP container (EPUB, DOCX) written out entry by entry as it is made:
// only the directory at the end is kept until then, so a book of any length
// is packed in the memory of its largest entry piece. Entries are written in
// the order they are added.
namespace vellumor::exporting {

class ZipPackage {
 public:
  // `out` must outlive the package.
  explicit ZipPackage(domain::ExportOutput& out);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // A whole entry. `stored` keeps it uncompressed (the EPUB "mimetype" must
  // be).
  void add(std::string_view name, std::string_view bytes, bool stored = false);
  // An entry written in pieces (a document of a whole book): begin, any
  // number of appends, end; no other entry in between.
  void begin(std::string_view name);
  void append(std::string_view bytes);
  void end();
  // The directory. Throws std::runtime_error when an entry is still open or
  // the archive outgrew what a ZIP without its 64-bit extension can name.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  void emit(std::string_view bytes);
  void local_header(const Entry& entry);
  void deflate_into(std::string_view bytes, int flush);

  domain::ExportOutput& out_;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
  std::uint16_t time_ = 0;
  std::uint16_t date_ = 0;
  struct Stream;
  Stream* open_ = nullptr;  // the entry being written in pieces
};

}  // namespace vellumor::exporting
