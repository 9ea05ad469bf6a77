#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

// The failures of the taxonomy data: a data file that is not there, and an
// opening-profile document or lookup that cannot serve a genre.
namespace vellumor::application {

// A taxonomy data file that does not exist. Message: "File not found: {path}".
// The routes answer 503 for it; every other load failure is a 500.
class TaxonomyFileNotFoundError : public std::runtime_error {
 public:
  explicit TaxonomyFileNotFoundError(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An opening-profile document that is not a map, or a genre that has no
// profile while the caller required one. A kind of invalid-argument error.
class OpeningProfileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace vellumor::application
