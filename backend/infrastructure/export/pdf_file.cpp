/*
 * Streams a PDF out in one pass, keeping only the byte offset of each object in memory. A caller
 * reserves a number, writes that object through object or stream, and calls finish last. All
 * output goes through put, whose running count supplies the offsets that finish lists in the
 * cross-reference table. Two helpers format text strings and numbers for use inside object bodies.
 */
#include "infrastructure/export/pdf_file.h"

#include <zlib.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/text/code_points.h"

namespace vellumor::exporting {

namespace {

// Pages are text in a few thousand distinct glyphs: the fastest level
// already gives most of the size, and the drawing waits on it.
constexpr int kDeflateLevel = 1;

}  // namespace

PdfFile::PdfFile(domain::ExportOutput& out) : out_(out) {
  // 1.6 for a font program kept in its OpenType file; the binary comment
  // tells transfer programs the file is not text.
  put("%PDF-1.6\n%\xE2\xE3\xCF\xD3\n");
}

int PdfFile::reserve() {
  // The size after the push is the number, so the first object is 1; number 0 belongs to the
  // table's free entry.
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size());
}

void PdfFile::put(std::string_view bytes) {
  out_.write(bytes);
  written_ += bytes.size();
}

void PdfFile::begin(int number) {
  assert(number >= 1 && static_cast<std::size_t>(number) <= offsets_.size() &&
         "numbers come from reserve");
  assert(offsets_[static_cast<std::size_t>(number) - 1] == 0 && "each object is written once");
  // Taken before the "N 0 obj" line goes out, since the table must point at the object number
  // itself.
  offsets_[static_cast<std::size_t>(number) - 1] = written_;
  put(std::to_string(number));
  put(" 0 obj\n");
}

void PdfFile::object(int number, std::string_view body) {
  begin(number);
  put(body);
  put("\nendobj\n");
}

void PdfFile::stream(int number, std::string_view dictionary, std::string_view data) {
  // The worst-case size goes in and compress2 replaces it with the real one. Compressing before
  // begin means a failure leaves no half-written object, and /Length is known in advance.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  compressed_.resize(size);
  if (compress2(reinterpret_cast<Bytef*>(compressed_.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                kDeflateLevel) != Z_OK) {
    throw std::runtime_error("PDF 压缩页面失败：内存不足");
  }
  begin(number);
  put("<< /Length ");
  put(std::to_string(size));
  put(" /Filter /FlateDecode ");
  put(dictionary);
  put(" >>\nstream\n");
  put(std::string_view(compressed_.data(), size));
  put("\nendstream\nendobj\n");
}

void PdfFile::finish(int catalog, int info) {
  const std::size_t xref = written_;
  std::string table = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
  char entry[24];
  for (const std::size_t offset : offsets_) {
    assert(offset != 0 && "every reserved object is written before the table");
    // Each entry must be exactly 20 bytes, as readers seek by multiplication: 10 digits, space, 5
    // digits, space, n, space, line feed.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    table += entry;
  }
  table += "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " +
           std::to_string(catalog) + " 0 R /Info " + std::to_string(info) + " 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  put(table);
}

std::string pdf_text_string(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "<FEFF";
  const auto unit = [&out](unsigned value) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const auto c = static_cast<unsigned>(text::decode_next(utf8, offset));
    // Beyond U+FFFF a character takes a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
    // and DE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  out += '>';
  return out;
}

void append_pdf_number(std::string& out, double value) {
  const double rounded = std::round(value * 1000.0) / 1000.0;
  char buffer[32];
  // A tiny negative such as -0.0002 rounds to minus zero, which the comparison turns into plain 0
  // so that no "-0" is written.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded == 0 ? 0.0 : rounded,
                                    std::chars_format::fixed, 3);
  // Three decimals are always present, so trimming stops at the point at the latest: 12.500
  // becomes 12.5 and 100.000 becomes 100.
  char* end = result.ptr;
  while (end > buffer && end[-1] == '0') --end;
  if (end > buffer && end[-1] == '.') --end;
  out.append(buffer, end);
}

}  // namespace vellumor::exporting
