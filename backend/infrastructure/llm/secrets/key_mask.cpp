#include "infrastructure/llm/secrets/key_mask.h"

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "infrastructure/llm/profiles/llm_profile.h"
#include "infrastructure/llm/secrets/secret_box.h"

namespace vellumor::llm {

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "";
  const std::size_t length = text::code_point_length(key);
  if (length < 12) return std::string(kKeyMaskStars);
  return text::head(key, 4) + std::string(kKeyMaskStars) + text::tail(key, 4);
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Very short secrets would match ordinary text; they are not keys anyway.
  if (secret.size() < 6) return std::string(text);
  return text::replace_all(text, secret, mask_api_key(secret));
}

bool is_masked_api_key(std::string_view text) {
  return text.find(kKeyMaskStars) != std::string_view::npos;
}

namespace {

// Where the user information of `url` sits: [begin, at) before an "@" that
// comes before the path. npos begin when there is none.
std::pair<std::size_t, std::size_t> credential_span(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {std::string_view::npos, 0};
  const std::size_t host = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", host);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return {std::string_view::npos, 0};
  return {host, at};
}

template <typename Change>
void for_each_secret_header(LLMProfile& profile, Change change) {
  if (!profile.extra_headers.is_object()) return;
  for (auto& [name, value] : profile.extra_headers.items()) {
    if (value.is_string() && is_secret_header(name))
      value = change(name, value.template get<std::string>());
  }
}

}  // namespace

bool is_secret_header(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view part :
       {"auth", "key", "token", "secret", "password", "cookie", "credential"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string url_credentials(std::string_view url) {
  const auto [begin, at] = credential_span(url);
  return begin == std::string_view::npos ? std::string()
                                         : std::string(url.substr(begin, at - begin));
}

std::string mask_url_credentials(std::string_view url) {
  const auto [begin, at] = credential_span(url);
  if (begin == std::string_view::npos || at == begin) return std::string(url);
  // The password goes whole, as in error texts: a key's first and last four
  // characters say little of it, but a password's last four are a third of
  // a short one.
  return text::hide_url_passwords(url);
}

std::string restore_masked_url(std::string incoming, std::string_view stored) {
  if (!is_masked_api_key(url_credentials(incoming))) return incoming;
  if (mask_url_credentials(stored) == incoming) return std::string(stored);
  const auto [begin, at] = credential_span(incoming);
  return incoming.substr(0, begin) + incoming.substr(at + 1);
}

std::string sealed_url(std::string url, const SecretBox& box) {
  return url_credentials(url).empty() ? url : box.seal(url);
}

LLMProfile masked_profile(LLMProfile profile) {
  profile.api_key = mask_api_key(profile.api_key);
  profile.base_url = mask_url_credentials(profile.base_url);
  for_each_secret_header(
      profile, [](const std::string&, const std::string& value) { return mask_api_key(value); });
  return profile;
}

bool has_masked_extras(const LLMProfile& profile) {
  if (is_masked_api_key(url_credentials(profile.base_url))) return true;
  if (!profile.extra_headers.is_object()) return false;
  for (const auto& [name, value] : profile.extra_headers.items()) {
    if (value.is_string() && is_secret_header(name) && is_masked_api_key(value.get<std::string>()))
      return true;
  }
  return false;
}

LLMProfile restore_masked_extras(LLMProfile incoming, const LLMProfile* stored) {
  incoming.base_url =
      restore_masked_url(std::move(incoming.base_url), stored != nullptr ? stored->base_url : "");
  for_each_secret_header(incoming,
                         [&](const std::string& name, const std::string& value) -> std::string {
                           if (!is_masked_api_key(value)) return value;
                           if (stored != nullptr && stored->extra_headers.is_object()) {
                             const auto kept = stored->extra_headers.find(name);
                             if (kept != stored->extra_headers.end() && kept->is_string() &&
                                 mask_api_key(kept->get<std::string>()) == value) {
                               return kept->get<std::string>();
                             }
                           }
                           return "";
                         });
  if (incoming.extra_headers.is_object()) {
    // An emptied value is no header (as a cleaned profile has none).
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    for (const auto& [name, value] : incoming.extra_headers.items()) {
      if (!(value.is_string() && value.get<std::string>().empty())) kept[name] = value;
    }
    incoming.extra_headers = std::move(kept);
  }
  return incoming;
}

void seal_profile_extras(LLMProfile& profile, const SecretBox& box) {
  profile.base_url = sealed_url(std::move(profile.base_url), box);
  for_each_secret_header(
      profile, [&](const std::string&, const std::string& value) { return box.seal(value); });
}

void open_profile_extras(LLMProfile& profile, const SecretBox& box) {
  profile.base_url = box.open(profile.base_url).value_or("");
  for_each_secret_header(profile, [&](const std::string&, const std::string& value) {
    return box.open(value).value_or("");
  });
}

}  // namespace vellumor::llm
