#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

// A ZIP container (EPUB, DOCX) assembled in memory with libzip. Entries are
// written in the order they are added.
namespace vellumor::exporting {

class ZipPackage {
 public:
  // `stored` keeps the entry uncompressed (the EPUB "mimetype" must be).
  void add(std::string name, std::string bytes, bool stored = false);
  // The archive's bytes. Throws std::runtime_error with libzip's message.
  std::string finish() const;

 private:
  struct Entry {
    std::string name;
    std::string bytes;
    bool stored;
  };
  std::deque<Entry> entries_;
};

}  // namespace vellumor::exporting
