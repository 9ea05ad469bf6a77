#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The opening profile of a book's genre, resolved from the opening-profile
// document, plus the four fixed rules every opening must meet. The result
// feeds prompt preparation as three prompt variables.
namespace vellumor::application {

inline constexpr const char* kFirstScreenHookRule =
    "第一屏必须让读者看到主角处境、异常点或待解决问题。";
inline constexpr const char* kChapterOnePayoffRule =
    "第一章必须兑现一个与分类承诺一致的收益、反转或追问。";
inline constexpr const char* kChapterThreeLockRule = "前三章需要锁定主线问题、能力机制或关系张力。";
inline constexpr const char* kChapterTenLoopRule = "十章内形成可重复的期待循环。";
inline constexpr const char* kOpeningProfileMissing = "类型开篇画像缺失，已阻塞生成: ";
inline constexpr const char* kEmptyGenreLabel = "(空)";

// Immutable once resolved.
class GenreOpeningProfile {
 public:
  GenreOpeningProfile(std::string genre_major, std::string genre_theme, std::string source_level,
                      nlohmann::ordered_json opening_profile,
                      nlohmann::ordered_json reader_contract,
                      nlohmann::ordered_json rhythm_constraints);

  // The first-level genre after alias resolution.
  const std::string& genre_major() const { return genre_major_; }
  // The second-level genre, or empty.
  const std::string& genre_theme() const { return genre_theme_; }
  // "secondary", "secondary_alias" or "primary_default".
  const std::string& source_level() const { return source_level_; }
  // reader_promise, opening_mechanism, metric_snapshot, genre_major,
  // genre_theme, source_level.
  const nlohmann::ordered_json& opening_profile() const { return opening_profile_; }
  // The four fixed rules, then reader_promise.
  const nlohmann::ordered_json& reader_contract() const { return reader_contract_; }
  const nlohmann::ordered_json& rhythm_constraints() const { return rhythm_constraints_; }

  // {"genre_opening_profile", "genre_reader_contract",
  //  "genre_rhythm_constraints"}: copies of the three maps.
  nlohmann::ordered_json as_variables() const;

 private:
  std::string genre_major_;
  std::string genre_theme_;
  std::string source_level_;
  nlohmann::ordered_json opening_profile_;
  nlohmann::ordered_json reader_contract_;
  nlohmann::ordered_json rhythm_constraints_;
};

// Resolves `genre_label` ("玄幻 / 东方玄幻", "仙侠", …) against `bundle`, or
// against the cached default opening-profile document when `bundle` is null.
// Order: a first-level alias (followed once), the second-level profile under
// the first level, a bare name found under exactly one first level, the
// first-level default. No profile: throws OpeningProfileError
// "类型开篇画像缺失，已阻塞生成: {label or (空)}" under `strict`, else nullopt.
// Without `bundle`, throws what get_opening_profile_bundle_cached throws.
std::optional<GenreOpeningProfile> resolve_opening_profile(
    std::string_view genre_label, const nlohmann::ordered_json* bundle = nullptr,
    bool strict = true);

}  // namespace vellumor::application
