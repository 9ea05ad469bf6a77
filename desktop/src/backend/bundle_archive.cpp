/*
 * Unpacks a ZIP holding the backend bundle into the project. The archive is read into memory and
 * walked entry by entry: the name is checked, the folders are made, the content is written, and
 * the Unix permissions are put back. Content takes one of two ways: libzip decompresses it, or,
 * for LZMA, Zstandard and XZ when the installed libzip lacks them, the raw bytes go through the
 * decoders here. Those pass their output to a shared callback that writes it and keeps the length
 * and checksum for the final comparison. The first failure ends the extraction with a message.
 */
#include "backend/bundle_archive.h"

#include <lzma.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"

namespace vellumor::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferBytes = 8192;
constexpr zip_uint8_t kUnixHost = 3;  // "version made by" host of Unix archivers

// Both slashes separate, and empty parts are kept: "a//b" gives "a", "" and "b". Callers must
// therefore expect empty components.
std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  for (char ch : name) {
    if (ch == '/' || ch == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  parts.push_back(current);
  return parts;
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Methods the system's libzip may be built without; their raw data is
// decoded here instead.
constexpr zip_uint16_t kMethodLzma = 14;
constexpr zip_uint16_t kMethodZstd = 93;
constexpr zip_uint16_t kMethodXz = 95;

// True only when libzip can't decode the entry itself. The size and CRC must be known because
// decode_raw_entry compares against them, and encrypted entries stay with libzip since the
// decoders here handle no encryption.
bool decoded_here(const zip_stat_t& stat) {
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_SIZE | ZIP_STAT_CRC;
  if ((stat.valid & kNeeded) != kNeeded || stat.encryption_method != ZIP_EM_NONE) return false;
  const zip_uint16_t method = stat.comp_method;
  return (method == kMethodLzma || method == kMethodZstd || method == kMethodXz) &&
         !zip_compression_method_supported(method, 0);
}

using Emit = std::function<bool(const char*, std::size_t)>;

// LZMA entries carry a 4-byte header (encoder version, length of the
// properties), the properties and raw LZMA1 data, with or without an end
// marker; XZ entries are one .xz stream.
std::optional<std::string> decode_lzma(const std::string& packed, zip_uint16_t method,
                                       const Emit& emit) {
  const auto* in = reinterpret_cast<const uint8_t*>(packed.data());
  std::size_t in_size = packed.size();
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret;
  if (method == kMethodXz) {
    // UINT64_MAX lifts the decoder's memory limit.
    ret = lzma_stream_decoder(&stream, UINT64_MAX, 0);
  } else {
    // The length is stored low byte first: the bytes 05 00 mean 5, so the compressed data begins
    // at offset 4 + 5 = 9. The test below checks that the input holds the header and properties
    // before they are read.
    const std::size_t props = in_size >= 4 ? (in[2] | (in[3] << 8)) : 0;
    if (in_size < 4 || in_size < 4 + props) return std::string("LZMA header truncated");
    // Allocates the options that the filter points to; they are released at the end of the
    // function.
    ret = lzma_properties_decode(&filters[0], nullptr, in + 4, props);
    if (ret == LZMA_OK) ret = lzma_raw_decoder(&stream, filters);
    in += 4 + props;
    in_size -= 4 + props;
  }
  std::optional<std::string> failure;
  if (ret != LZMA_OK) failure = fmt::format("LZMA decoder error {}", static_cast<int>(ret));
  stream.next_in = in;
  stream.avail_in = in_size;
  uint8_t out[kCopyBufferBytes];
  // Ends on a failure, at the stream's end or, for the LZMA method, once the input is used up and
  // `out` still has room. A full `out` may mean more output is waiting, so then the loop goes
  // round again.
  while (!failure) {
    stream.next_out = out;
    stream.avail_out = sizeof out;
    // LZMA_FINISH tells the XZ decoder that no more input will follow, so a cut-off stream ends in
    // an error. Raw LZMA1 may simply stop with its input and runs with LZMA_RUN.
    ret = lzma_code(&stream, method == kMethodXz ? LZMA_FINISH : LZMA_RUN);
    const std::size_t produced = sizeof out - stream.avail_out;
    // Output is passed on before `ret` is judged, because the call that reports the end can also
    // deliver the last bytes.
    if (produced > 0 && !emit(reinterpret_cast<const char*>(out), produced))
      failure = std::strerror(errno);
    if (failure || ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) failure = fmt::format("LZMA decoder error {}", static_cast<int>(ret));
    // Raw data without an end marker ends with its input.
    if (method == kMethodLzma && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  lzma_end(&stream);
  // Null for XZ entries, where free does nothing.
  free(filters[0].options);
  return failure;
}

std::optional<std::string> decode_zstd(const std::string& packed, const Emit& emit) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return std::string("Zstandard decoder unavailable");
  ZSTD_inBuffer input{packed.data(), packed.size(), 0};
  char out[kCopyBufferBytes];
  std::optional<std::string> failure;
  for (;;) {
    ZSTD_outBuffer output{out, sizeof out, 0};
    const std::size_t ret = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(ret)) {
      failure = ZSTD_getErrorName(ret);
      break;
    }
    if (output.pos > 0 && !emit(out, output.pos)) {
      failure = std::strerror(errno);
      break;
    }
    // All input taken and room left in `out` means the decoder has nothing more to give. A result
    // other than 0 then says that a frame is still incomplete.
    if (input.pos == input.size && output.pos < output.size) {
      if (ret != 0) failure = "Zstandard data truncated";
      break;
    }
  }
  ZSTD_freeDStream(stream);
  return failure;
}

// Decodes an entry's raw data into `file` and checks its length and CRC-32,
// as the library does for the methods it decodes itself.
std::optional<std::string> decode_raw_entry(zip_file_t* entry, const zip_stat_t& stat,
                                            std::ofstream& file) {
  // Gathers the whole compressed entry first, because the decoders take their input as one block;
  // the entry was opened with ZIP_FL_COMPRESSED, so these bytes are still packed.
  std::string packed;
  char buffer[kCopyBufferBytes];
  for (;;) {
    zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
    if (got < 0) return zip_error_text(zip_file_get_error(entry));
    if (got == 0) break;
    packed.append(buffer, static_cast<std::size_t>(got));
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  zip_uint64_t written = 0;
  // Returns false when the write fails, upon which the decoders stop and take the message from
  // errno.
  const Emit emit = [&](const char* data, std::size_t size) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
    written += size;
    file.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
  };
  auto failure = stat.comp_method == kMethodZstd ? decode_zstd(packed, emit)
                                                 : decode_lzma(packed, stat.comp_method, emit);
  if (failure) return failure;
  // Also catches what the LZMA loop can't see: without an end marker, short input just ends. If
  // the archive promises 1000 bytes and 900 come out, this fails.
  if (written != stat.size || crc != stat.crc) return std::string("CRC error");
  return std::nullopt;
}

}  // namespace

// Keeps entries inside the destination by refusing empty, absolute and drive names, embedded NULs
// and any ".." component. Whole components are compared, so "a..b/c" passes, while "a/../b" is
// refused even though it would stay inside.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // "C:" and similar: a drive, whatever follows.
  if (name.size() >= 2 && name[1] == ':') return false;
  for (const std::string& part : split_components(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::string> extract_bundle_zip(const fs::path& archive, const fs::path& target) {
  log::info(log::kBackendTarget, "📦 从 zip 解压内嵌后端: {}", archive.string());
  // Entry names are resolved against the parent of `target`, not `target` itself: with
  // tools/backend_bundle as target, the entry backend_bundle/x lands in tools/backend_bundle/x.
  const fs::path destination = target.parent_path();
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) return fmt::format("创建目录失败: {}", error.message());

  std::ifstream in(archive, std::ios::binary);
  if (!in) return fmt::format("读取 zip 文件失败: {}", std::strerror(errno));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fmt::format("读取 zip 文件失败: {}", std::strerror(errno));

  zip_error_t open_error;
  zip_error_init(&open_error);
  // The 0 leaves ownership of the buffer here: libzip reads from `bytes` during the whole
  // extraction. `bytes` is declared before `owner`, so it is destroyed after the archive is
  // closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &open_error);
  zip_t* zip = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &open_error) : nullptr;
  if (zip == nullptr) {
    std::string message = fmt::format("打开 zip 文件失败: {}", zip_error_text(&open_error));
    // A successful open takes over the source; after a failed one it still belongs to this
    // function.
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&open_error);
    return message;
  }
  zip_error_fini(&open_error);
  // The archive is only read, so each way out drops the handle with zip_discard, which writes
  // nothing back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> owner(zip, [](zip_t* handle) { zip_discard(handle); });

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // If the stat call fails, the entry takes the ordinary way through libzip.
    const bool raw =
        zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && decoded_here(stat);
    zip_file_t* entry =
        zip_fopen_index(zip, static_cast<zip_uint64_t>(index), raw ? ZIP_FL_COMPRESSED : 0);
    if (entry == nullptr)
      return fmt::format("读取 zip 条目失败: {}", zip_error_text(zip_get_error(zip)));
    // Closes the entry at the end of each round and, on an early return, before `owner` discards
    // the archive it belongs to.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry_owner(entry, zip_fclose);
    // Raw means the name's bytes as stored, without conversion to another character set. A missing
    // name becomes empty and is then skipped by the check below.
    const char* raw_name = zip_get_name(zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    // Folder entries are passed over, since each file creates the folders it needs; an empty
    // folder in the archive is therefore not recreated.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    if (!is_safe_entry_name(name)) {
      log::warn(log::kBackendTarget, "跳过不安全的 zip 条目: {}", name);
      continue;
    }
    fs::path output = destination;
    for (const std::string& part : split_components(name)) {
      // Drops the parts that name no new level, so "./a//b" becomes a/b under the destination.
      if (!part.empty() && part != ".") output /= part;
    }
    fs::create_directories(output.parent_path(), error);
    if (error) return fmt::format("创建目录失败: {}", error.message());
    // Replace rather than write through: an existing link must not redirect us.
    fs::remove(output, error);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file) return fmt::format("创建文件失败: {}", std::strerror(errno));
    if (raw) {
      if (auto failure = decode_raw_entry(entry, stat, file))
        return fmt::format("复制文件内容失败: {}", *failure);
    } else {
      char buffer[kCopyBufferBytes];
      for (;;) {
        zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
        if (got < 0)
          return fmt::format("复制文件内容失败: {}", zip_error_text(zip_file_get_error(entry)));
        if (got == 0) break;
        file.write(buffer, got);
        if (!file) return fmt::format("复制文件内容失败: {}", std::strerror(errno));
      }
    }
    file.close();
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 shifted gives octal
    // 100755, and the mask leaves 0755. This restores the execute permission the backend needs to
    // run; the mask drops the file type and the set-user and set-group bits. Entries from other
    // hosts, or with no mode, keep the permissions they were created with.
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &host,
                                         &attributes) == 0 &&
        host == kUnixHost && (attributes >> 16) != 0) {
      ::chmod(output.c_str(), static_cast<mode_t>((attributes >> 16) & 0777));
    }
  }
  log::info(log::kBackendTarget, "✅ 内嵌后端解压完成");
  return std::nullopt;
}

}  // namespace vellumor::desktop
