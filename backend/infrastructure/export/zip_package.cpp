#include "infrastructure/export/zip_package.h"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vellumor::exporting {

namespace {

[[noreturn]] void fail(const char* step, zip_error_t* error) {
  std::string message = std::string("ZIP ") + step + ": " + zip_error_strerror(error);
  zip_error_fini(error);
  throw std::runtime_error(message);
}

[[noreturn]] void fail(const char* step, zip_t* archive) {
  std::string message = std::string("ZIP ") + step + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(message);
}

struct SourceRelease {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string read_back(zip_source_t* source) {
  if (zip_source_open(source) < 0) throw std::runtime_error("ZIP read back: open failed");
  std::string bytes;
  char buffer[64 * 1024];
  zip_int64_t got = 0;
  while ((got = zip_source_read(source, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  zip_source_close(source);
  if (got < 0) throw std::runtime_error("ZIP read back: read failed");
  return bytes;
}

}  // namespace

void ZipPackage::add(std::string name, std::string bytes, bool stored) {
  entries_.push_back({std::move(name), std::move(bytes), stored});
}

std::string ZipPackage::finish() const {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceRelease> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) fail("buffer", &error);
  zip_t* archive = zip_open_from_source(target.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("open", &error);
  zip_error_fini(&error);
  // The archive takes the source over on success; keep it for the read-back.
  zip_source_keep(target.get());

  for (const auto& entry : entries_) {
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (data == nullptr) fail("entry", archive);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      fail("add", archive);
    }
    const zip_int32_t method = entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) < 0) fail("compression", archive);
  }
  if (zip_close(archive) < 0) fail("close", archive);
  return read_back(target.get());
}

}  // namespace vellumor::exporting
