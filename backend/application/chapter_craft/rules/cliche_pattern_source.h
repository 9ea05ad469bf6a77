#pragma once

#include <memory>
#include <string>
#include <vector>

// Where the default stream scanner gets its phrase table: the anti-AI audit
// installs its cliche table here at start-up, in both processes. Without an
// installed source the default scanner is empty.
namespace vellumor::application::chapter_craft::rules {

// One row of the cliche table.
struct ClichePatternRow {
  std::string expression;  // the regular expression
  std::string name;        // unique within the table
  std::string severity;    // "critical", "warning" or "info"
  std::string category;
  std::string hint;  // advice to the writer (not used by the stream scanner)
};

class ClichePatternSource {
 public:
  virtual ~ClichePatternSource() = default;
  // The rows in table order. Must not throw.
  virtual std::vector<ClichePatternRow> rows() const = 0;
};

// Installs `source` (or removes it with nullptr) for the whole process.
// Thread-safe. A scanner built before the installation keeps what it had.
void install_cliche_pattern_source(std::shared_ptr<const ClichePatternSource> source);

// The installed source, or nullptr. Thread-safe.
std::shared_ptr<const ClichePatternSource> installed_cliche_pattern_source();

}  // namespace vellumor::application::chapter_craft::rules
