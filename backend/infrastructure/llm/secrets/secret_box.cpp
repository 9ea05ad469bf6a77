#include "infrastructure/llm/secrets/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "infrastructure/config/paths.h"

namespace vellumor::llm {

namespace {

constexpr std::string_view kPrefix = "vsb1:";

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::runtime_error file_error(const std::string& what, const std::filesystem::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

bool read_key(const std::filesystem::path& path, std::array<unsigned char, 32>& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw file_error("cannot open key file", path);
  }
  ssize_t got = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(key.size()))
    throw std::runtime_error("key file is damaged: " + path.string());
  // A key file that others can read protects nothing.
  ::chmod(path.c_str(), 0600);
  return true;
}

// Writes a new key beside the target and links it into place; the link fails
// when another process got there first, and then that process's key is used.
void create_key(const std::filesystem::path& path, std::array<unsigned char, 32>& key) {
  std::filesystem::create_directories(path.parent_path());
  randombytes_buf(key.data(), key.size());
  std::filesystem::path temp = path;
  temp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("cannot create key file", temp);
  bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    throw file_error("cannot write key file", temp);
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    errno = link_errno;
    if (link_errno != EEXIST || !read_key(path, key))
      throw file_error("cannot place key file", path);
  }
}

}  // namespace

SecretBox::SecretBox(const std::filesystem::path& key_file) {
  sodium_ready();
  if (!read_key(key_file, key_)) create_key(key_file, key_);
}

bool SecretBox::is_sealed(std::string_view stored) { return stored.starts_with(kPrefix); }

std::string SecretBox::seal(std::string_view clear) const {
  if (clear.empty()) return "";
  std::vector<unsigned char> packed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    clear.size());
  unsigned char* nonce = packed.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(packed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        key_.data());
  std::string encoded(sodium_base64_ENCODED_LEN(packed.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), packed.data(), packed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kPrefix) + encoded;
}

std::optional<std::string> SecretBox::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  std::string_view encoded = stored.substr(kPrefix.size());
  std::vector<unsigned char> packed(encoded.size());
  std::size_t length = 0;
  if (sodium_base642bin(packed.data(), packed.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  const std::size_t cipher_length = length - crypto_secretbox_NONCEBYTES;
  std::string clear(cipher_length - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 packed.data() + crypto_secretbox_NONCEBYTES, cipher_length,
                                 packed.data(), key_.data()) != 0) {
    return std::nullopt;
  }
  return clear;
}

const SecretBox& process_secret_box() {
  static const SecretBox box(paths::data_dir() / kSecretKeyFileName);
  return box;
}

}  // namespace vellumor::llm
