#include "interfaces/start_failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::interfaces {

namespace {

namespace fs = std::filesystem;

bool is_write_refusal(int code) { return code == EROFS || code == EACCES || code == EPERM; }

// Whether a file can be created in `folder`; asking the file system is the
// one answer that holds for a read-only mount, a folder without write
// permission and an immutable folder alike.
bool refuses_writes(const fs::path& folder) {
  std::string probe = (folder / ".write-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }
  return is_write_refusal(errno);
}

}  // namespace

std::string describe_start_failure(const std::exception& error) {
  if (persistence::is_sqlite_storage_corruption(error)) {
    std::string db_path;
    try {
      db_path = paths::get_db_path();
    } catch (const std::exception&) {
      // Without the path the message still says the file is damaged.
    }
    return fmt::format("启动失败：数据库文件已损坏（{}）：{}", db_path,
                       vellumor::text::error_text(error));
  }
  // The data folder could not even be made (its parent is read-only).
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error);
      fs_error != nullptr && is_write_refusal(fs_error->code().value())) {
    return fmt::format("启动失败：数据文件夹只读，无法写入（{}）：{}", fs_error->path1().string(),
                       vellumor::text::error_text(error));
  }
  try {
    const fs::path folder = paths::data_dir();
    if (refuses_writes(folder)) {
      return fmt::format("启动失败：数据文件夹只读，无法写入（{}）：{}", folder.string(),
                         vellumor::text::error_text(error));
    }
  } catch (const std::exception&) {
    // The data folder itself could not be had: the error says why.
  }
  return fmt::format("启动失败：{}", vellumor::text::error_text(error));
}

void report_start_failure(const std::exception& error) {
  const std::string message = describe_start_failure(error);
  VLOG_CRITICAL(logging::get_logger(logging::kAppLoggerName), "{}", message);
  logging::flush_and_close_all();
}

}  // namespace vellumor::interfaces
