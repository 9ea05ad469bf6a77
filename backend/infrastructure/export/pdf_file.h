#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/export/export_book.h"

// The bytes of a PDF file as they go out: numbered objects, each written
// once and never read back, and the cross-reference table that finds them.
namespace vellumor::exporting {

// One thread at a time. Object numbers are handed out before their objects
// are written, so an object may refer to one written later.
class PdfFile {
 public:
  // Writes the header to `out`, which must outlive the file.
  explicit PdfFile(domain::ExportOutput& out);
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

  // A new object number, for an object not written yet.
  int reserve();
  // Writes object `number` (from `reserve`) with `body`, a dictionary or
  // any other direct object.
  void object(int number, std::string_view body);
  // Writes object `number` as a stream of `data`, deflated: `dictionary`
  // holds the entries beside /Length and /Filter.
  void stream(int number, std::string_view dictionary, std::string_view data);
  // Writes the cross-reference table and the trailer; nothing may follow.
  // REQUIRES: every reserved object was written.
  void finish(int catalog, int info);

 private:
  void put(std::string_view bytes);
  void begin(int number);

  domain::ExportOutput& out_;
  std::size_t written_ = 0;
  std::vector<std::size_t> offsets_;  // of object n at n - 1; 0 while unwritten
  std::string compressed_;            // reused from stream to stream
};

// `text` as a PDF text string: UTF-16BE with its byte order mark, in hex.
std::string pdf_text_string(std::string_view utf8);
// `value` in the fewest characters a PDF number needs at three decimals.
void append_pdf_number(std::string& out, double value);

}  // namespace vellumor::exporting
