/*
 * Packs entries into a ZIP archive in one forward pass, never going back to patch bytes already
 * sent. A compressed entry's checksum and sizes are unknown when its local header goes out, so
 * they follow the data in a descriptor. entries_ remembers them with each entry's offset, and
 * finish turns that list into the central directory. All output leaves through emit, whose running
 * total supplies the offsets. Only one entry can be open between begin and end, and finish comes
 * last.
 */
#include "infrastructure/export/zip_package.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace vellumor::exporting {

namespace {

constexpr std::uint16_t kDataDescriptorFlag = 1u << 3;
constexpr std::uint16_t kUtf8NamesFlag = 1u << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kVersion = 20;
constexpr std::size_t kDeflateBlock = 64 * 1024;

// Least significant byte first, as ZIP requires: 0x1234 is written as 34 12.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

// Takes 64 bits so that a size or offset too large for its field throws here instead of silently
// losing its high bits.
void put32(std::string& out, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    throw std::runtime_error("导出文件超过 4 GB，无法打包");
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
  while (!bytes.empty()) {
    // zlib's length type is narrower than size_t, so long input goes in pieces of at most 1 GiB.
    // Passing the running value back in gives the same checksum as one call would.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece));
    bytes.remove_prefix(piece);
  }
  return crc;
}

}  // namespace

struct ZipPackage::Stream {
  z_stream z{};
  // Set only after deflateInit2 succeeds, so the destructor knows whether there is zlib state to
  // release.
  bool ready = false;
};

ZipPackage::ZipPackage(domain::ExportOutput& out) : out_(out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // DOS time has two-second steps: 13:45:30 packs to 26624 + 1440 + 15 = 28079.
  time_ =
      static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  // DOS years start at 1980, so an earlier clock year is raised to it. 6 May 2024 packs to 22528 +
  // 160 + 6 = 22694.
  date_ = static_cast<std::uint16_t>(((std::max(local.tm_year, 80) - 80) << 9) |
                                     ((local.tm_mon + 1) << 5) | local.tm_mday);
}

ZipPackage::~ZipPackage() {
  if (open_ != nullptr) {
    if (open_->ready) ::deflateEnd(&open_->z);
    delete open_;
  }
}

void ZipPackage::emit(std::string_view bytes) {
  out_.write(bytes);
  written_ += bytes.size();
}

void ZipPackage::local_header(const Entry& entry) {
  std::string head;
  put32(head, 0x04034b50);
  put16(head, kVersion);
  put16(head, entry.flags);
  put16(head, entry.method);
  put16(head, time_);
  put16(head, date_);
  put32(head, entry.crc);
  put32(head, entry.compressed);
  put32(head, entry.size);
  put16(head, static_cast<std::uint16_t>(entry.name.size()));
  put16(head, 0);
  head += entry.name;
  emit(head);
}

void ZipPackage::add(std::string_view name, std::string_view bytes, bool stored) {
  if (open_ != nullptr) throw std::runtime_error("ZIP add: an entry is still open");
  if (!stored) {
    // Compressed in pieces like any other entry; its sizes then follow it.
    begin(name);
    append(bytes);
    end();
    return;
  }
  // With all the bytes at hand, the header can carry the final checksum and sizes, and no
  // descriptor follows. The offset is taken before the header is emitted, so it points at the
  // header.
  Entry entry{std::string(name), kUtf8NamesFlag, kStored, crc_of(0, bytes),
              bytes.size(),      bytes.size(),   written_};
  local_header(entry);
  emit(bytes);
  entries_.push_back(std::move(entry));
}

void ZipPackage::begin(std::string_view name) {
  if (open_ != nullptr) throw std::runtime_error("ZIP begin: an entry is still open");
  Entry entry{std::string(name),
              static_cast<std::uint16_t>(kUtf8NamesFlag | kDataDescriptorFlag),
              kDeflated,
              0,
              0,
              0,
              written_};
  local_header(entry);
  entries_.push_back(std::move(entry));
  open_ = new Stream();
  // Negative window bits select raw deflate data, without the zlib header and trailer that a ZIP
  // entry must not contain.
  if (::deflateInit2(&open_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("ZIP deflate: 初始化失败");
  }
  open_->ready = true;
}

void ZipPackage::deflate_into(std::string_view bytes, int flush) {
  Entry& entry = entries_.back();
  z_stream& z = open_->z;
  std::string block(kDeflateBlock, '\0');
  // The body runs once even for empty input, which is how end gets the stream finished.
  do {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = piece;
    // The caller's flush mode waits for the last piece; Z_FINISH any earlier would end the stream
    // with input left over.
    const int last = piece == bytes.size() ? flush : Z_NO_FLUSH;
    int status = Z_OK;
    // A completely filled block may mean more output is waiting, so deflate is called again; when
    // finishing, it repeats until Z_STREAM_END. A repeat that finds nothing to do returns
    // Z_BUF_ERROR, which is not fatal and simply ends the loop.
    do {
      z.next_out = reinterpret_cast<Bytef*>(block.data());
      z.avail_out = static_cast<uInt>(block.size());
      status = ::deflate(&z, last);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("ZIP deflate: 压缩失败");
      const std::size_t made = block.size() - z.avail_out;
      if (made > 0) {
        emit(std::string_view(block.data(), made));
        entry.compressed += made;
      }
    } while (z.avail_out == 0 || (last == Z_FINISH && status != Z_STREAM_END));
    bytes.remove_prefix(piece);
  } while (!bytes.empty());
}

void ZipPackage::append(std::string_view bytes) {
  if (open_ == nullptr) throw std::runtime_error("ZIP append: no entry is open");
  if (bytes.empty()) return;
  Entry& entry = entries_.back();
  // The checksum and size cover the uncompressed bytes; deflate_into counts the compressed ones.
  entry.crc = crc_of(entry.crc, bytes);
  entry.size += bytes.size();
  deflate_into(bytes, Z_NO_FLUSH);
}

void ZipPackage::end() {
  if (open_ == nullptr) throw std::runtime_error("ZIP end: no entry is open");
  deflate_into({}, Z_FINISH);
  ::deflateEnd(&open_->z);
  delete open_;
  open_ = nullptr;
  const Entry& entry = entries_.back();
  std::string descriptor;
  put32(descriptor, 0x08074b50);
  put32(descriptor, entry.crc);
  put32(descriptor, entry.compressed);
  put32(descriptor, entry.size);
  emit(descriptor);
}

void ZipPackage::finish() {
  if (open_ != nullptr) throw std::runtime_error("ZIP finish: an entry is still open");
  const std::uint64_t directory_start = written_;
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kVersion);  // made by: MS-DOS attributes, version 2.0
    put16(directory, kVersion);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, time_);
    put16(directory, date_);
    put32(directory, entry.crc);
    put32(directory, entry.compressed);
    put32(directory, entry.size);
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, entry.offset);
    directory += entry.name;
  }
  // The end record counts entries in 16 bits, so 65,535 is the limit. Throwing before emit means
  // no part of the directory is written.
  if (entries_.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::runtime_error("导出文件的条目过多，无法打包");
  }
  put32(directory, 0x06054b50);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, static_cast<std::uint16_t>(entries_.size()));
  put16(directory, static_cast<std::uint16_t>(entries_.size()));
  // The signature and four 16-bit fields of the end record, 4 + 8 = 12 bytes, are already in the
  // string and must not count.
  put32(directory, directory.size() - 12);  // the records before this end record
  put32(directory, directory_start);
  put16(directory, 0);
  emit(directory);
}

}  // namespace vellumor::exporting
