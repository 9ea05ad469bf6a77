#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The secret that every API request must carry. The service listens on
// loopback without a login, and every user of the machine can reach
// loopback; the token, kept in a file only the owner can read, is what tells
// the owner's clients from the others. It lasts as long as its file: a
// restart over the same data folder keeps it, so that a page left open goes
// on working.
namespace vellumor::security {

// The environment variable through which a launcher (the desktop program, a
// test) hands the backend the token it will present.
inline constexpr const char* kApiTokenEnv = "VELLUMOR_API_TOKEN";
// The file in the data folder that holds the token of the running backend.
inline constexpr const char* kApiTokenFileName = "api_token";

struct ApiToken {
  std::string value;
  bool from_environment = false;  // given by the launcher, not made here
};

// `VELLUMOR_API_TOKEN` (trimmed) when set and not empty; else the token in
// `folder`/api_token when that is a regular file of this user that no one
// else may read or write, holding 64 hexadecimal characters; else 32 fresh
// random bytes as 64 hexadecimal characters.
ApiToken resolve_api_token(const std::filesystem::path& folder);

// Writes `token` to `folder`/api_token (mode 0600 from its creation; an
// older file is replaced whole). Throws std::runtime_error when it cannot.
void write_api_token_file(const std::filesystem::path& folder, std::string_view token);

// Compares in time that depends only on the lengths, so a client cannot learn
// the token a character at a time from how long a refusal takes.
bool token_matches(std::string_view given, std::string_view expected);

}  // namespace vellumor::security
