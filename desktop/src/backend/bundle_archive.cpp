#include "backend/bundle_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

}  // namespace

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
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &open_error);
  zip_t* zip = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &open_error) : nullptr;
  if (zip == nullptr) {
    std::string message = fmt::format("打开 zip 文件失败: {}", zip_error_text(&open_error));
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&open_error);
    return message;
  }
  zip_error_fini(&open_error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> owner(zip, [](zip_t* handle) { zip_discard(handle); });

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) return fmt::format("读取 zip 条目失败: {}", zip_error_text(zip_get_error(zip)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry_owner(entry, zip_fclose);
    const char* raw_name = zip_get_name(zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    if (!is_safe_entry_name(name)) {
      log::warn(log::kBackendTarget, "跳过不安全的 zip 条目: {}", name);
      continue;
    }
    fs::path output = destination;
    for (const std::string& part : split_components(name)) {
      if (!part.empty() && part != ".") output /= part;
    }
    fs::create_directories(output.parent_path(), error);
    if (error) return fmt::format("创建目录失败: {}", error.message());
    // Replace rather than write through: an existing link must not redirect us.
    fs::remove(output, error);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file) return fmt::format("创建文件失败: {}", std::strerror(errno));
    char buffer[kCopyBufferBytes];
    for (;;) {
      zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
      if (got < 0) return fmt::format("复制文件内容失败: {}", zip_error_text(zip_file_get_error(entry)));
      if (got == 0) break;
      file.write(buffer, got);
      if (!file) return fmt::format("复制文件内容失败: {}", std::strerror(errno));
    }
    file.close();
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &host, &attributes) == 0 &&
        host == kUnixHost && (attributes >> 16) != 0) {
      ::chmod(output.c_str(), static_cast<mode_t>((attributes >> 16) & 0777));
    }
  }
  log::info(log::kBackendTarget, "✅ 内嵌后端解压完成");
  return std::nullopt;
}

}  // namespace vellumor::desktop
