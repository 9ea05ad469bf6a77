#include "infrastructure/security/api_token.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/text/unicode.h"
#include "infrastructure/config/env.h"

namespace vellumor::security {

namespace {

std::runtime_error file_error(const std::string& what, const std::filesystem::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

ApiToken resolve_api_token() {
  const std::string given = text::strip(env::get(kApiTokenEnv).value_or(""));
  if (!given.empty()) return {given, true};
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return {hex, false};
}

void write_api_token_file(const std::filesystem::path& folder, std::string_view token) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / kApiTokenFileName;
  std::filesystem::path temp = target;
  temp += ".tmp" + std::to_string(::getpid());
  // Created 0600 rather than chmod-ed afterwards: no moment in which another
  // user could open it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw file_error("cannot create token file", temp);
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw file_error("cannot write token file", target);
  }
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace vellumor::security
