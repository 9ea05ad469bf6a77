/*
 * Builds the missing-file error: the message reads the path first, then the member takes it over
 * by move.
 */
#include "application/taxonomy/taxonomy_errors.h"

#include <utility>

namespace vellumor::application {

TaxonomyFileNotFoundError::TaxonomyFileNotFoundError(std::filesystem::path path)
    : std::runtime_error("File not found: " + path.string()), path_(std::move(path)) {}

}  // namespace vellumor::application
