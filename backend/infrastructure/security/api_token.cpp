/*
 * Picks the API token, stores it in the data folder and compares a presented one with it.
 * Resolving tries the environment, then the stored file, then fresh random bytes, and never
 * writes. A fresh token therefore outlives the process only if it is also passed to
 * write_api_token_file, whose output must satisfy the ownership, mode and format checks of
 * kept_token on the next start.
 */
#include "infrastructure/security/api_token.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/text/unicode.h"
#include "infrastructure/config/env.h"

namespace vellumor::security {

namespace {

// Reads errno, so call it before anything else can change that.
std::runtime_error file_error(const std::string& what, const std::filesystem::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

constexpr std::size_t kTokenBytes = 32;

// Accepts lower case only, the form sodium_bin2hex writes.
bool is_token_text(std::string_view text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The token an earlier start left, when its file is still the owner's alone
// and untouched: a file another user could have written, or one that is a
// link, names no token of ours.
std::optional<std::string> kept_token(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kApiTokenFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // One byte more than a token, so a longer file shows: 64 digits plus a line feed read as 65
  // bytes and are refused.
  std::string text(kTokenBytes * 2 + 1, '\0');
  ssize_t read = -1;
  // Checks the opened descriptor, not the path, so the file judged is the file read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    read = ::read(fd, text.data(), text.size());
  }
  ::close(fd);
  if (read < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(read));
  if (!is_token_text(text)) return std::nullopt;
  return text;
}

}  // namespace

ApiToken resolve_api_token(const std::filesystem::path& folder) {
  const std::string given = text::strip(env::get(kApiTokenEnv).value_or(""));
  if (!given.empty()) return {given, true};
  if (auto kept = kept_token(folder)) return {std::move(*kept), false};
  // A negative result alone is failure; 1 means already initialised.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::array<unsigned char, kTokenBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  // Drops the terminating null that sodium_bin2hex writes, leaving 64 characters.
  hex.pop_back();
  return {hex, false};
}

void write_api_token_file(const std::filesystem::path& folder, std::string_view token) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / kApiTokenFileName;
  std::filesystem::path temp = target;
  // The process id keeps two processes from sharing a temporary file.
  temp += ".tmp" + std::to_string(::getpid());
  // Created 0600 rather than chmod-ed afterwards: no moment in which another
  // user could open it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw file_error("cannot create token file", temp);
  const bool written =
      ::fchmod(fd, 0600) == 0 &&
      ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
      ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    // unlink may change errno, which file_error still needs.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw file_error("cannot write token file", target);
  }
}

bool token_matches(std::string_view given, std::string_view expected) {
  // sodium_memcmp needs equal lengths; an empty expected token matches nothing.
  if (given.size() != expected.size() || expected.empty()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace vellumor::security
