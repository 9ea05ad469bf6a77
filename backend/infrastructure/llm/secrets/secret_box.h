#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumor::llm {

// Protects secrets at rest (API keys in the database) with an authenticated
// cipher under a per-install key. The key lives in a file of its own (mode
// 0600) in the data folder; without that file a copied database reveals no key.
//
// Stored form: "vsb1:" followed by base64 of nonce and cipher text. Values
// without that prefix are clear text written before protection existed and
// are read as they are. Thread safe (immutable after construction).
class SecretBox {
 public:
  // Loads the key from `key_file`, creating the file with a new random key
  // (mode 0600, folder created) when it does not exist. Two processes that
  // start together end up with the same key. Throws std::runtime_error when
  // the file cannot be read or written.
  explicit SecretBox(const std::filesystem::path& key_file);

  // The stored form of `clear`; "" stays "".
  std::string seal(std::string_view clear) const;

  // The clear text of a stored value: a clear legacy value as it is, a sealed
  // one opened. nullopt when a sealed value cannot be opened (another key,
  // damaged text).
  std::optional<std::string> open(std::string_view stored) const;

  static bool is_sealed(std::string_view stored);

 private:
  std::array<unsigned char, 32> key_{};
};

// The box of this install: the key file "secret.key" in the data folder,
// loaded on first use.
const SecretBox& process_secret_box();

// The file name of the per-install key in the data folder.
inline constexpr const char* kSecretKeyFileName = "secret.key";

}  // namespace vellumor::llm
