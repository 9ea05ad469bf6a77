/*
 * Turns a vector index and its metadata into JSON text and back. Decoding runs on a Scanner, a
 * cursor over the caller's text: its object method reads each key and hands it to a callback,
 * which must move the cursor past the value before returning. Vectors go straight into one flat
 * float array, and payloads are copied out as raw text. Malformed input ends in an exception, so
 * no half-read result is returned.
 */
#include "infrastructure/vectors/collection_codec.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "common/json/json_text.h"

namespace vellumor::vectors {

namespace {

// A forward reader over JSON text that knows just enough of the grammar to
// walk the top-level members and skip any value whole.
class Scanner {
 public:
  // Keeps a view only: the text must outlive the scanner and every raw slice it returns.
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  char peek() {
    skip_ws();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  // Returns false at the very end of the text, but throws through peek when only white space is
  // left.
  bool consume(char c) {
    if (pos_ < text_.size() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The raw text of the string at the cursor, quotes included.
  std::string_view raw_string() {
    // Skipping white space first makes start the opening quote, so the slice has no leading
    // blanks.
    skip_ws();
    const std::size_t start = pos_;
    expect('"');
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    // An escape moves the cursor by two, so a quote after a backslash does not end the string. A
    // backslash as the last character can carry the cursor past the end, hence >= here.
    if (pos_ >= text_.size()) fail("unterminated string");
    ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The raw text of the value at the cursor.
  std::string_view raw_value() {
    skip_ws();
    const std::size_t start = pos_;
    const char first = peek();
    if (first == '"') {
      raw_string();
    } else if (first == '{' || first == '[') {
      // Depth counts open braces and brackets together. For {"a": [1]} it goes 1, 2, 1, 0 and the
      // loop stops just after the last brace. Strings are skipped whole, so a brace inside one
      // does not count.
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          raw_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++pos_;
        if (depth == 0) break;
      }
      if (depth != 0) fail("unbalanced value");
    } else {
      // A scalar runs to the next delimiter and is not checked here; callers that need a number
      // parse the slice themselves.
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
             text_[pos_] != ']' && text_[pos_] != ' ' && text_[pos_] != '\n' &&
             text_[pos_] != '\r' && text_[pos_] != '\t') {
        ++pos_;
      }
    }
    return text_.substr(start, pos_ - start);
  }

  float number() {
    skip_ws();
    float value = 0.0F;
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    auto result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Beyond float range (or below its smallest step): go through double.
      double wide = 0.0;
      const auto wide_result = std::from_chars(begin, end, wide);
      result = {wide_result.ptr, wide_result.ec};
      // A tiny value such as 1e-50 fits a double and becomes 0 as a float, instead of making the
      // whole file unreadable.
      value = static_cast<float>(wide);
    }
    if (result.ec != std::errc() || result.ptr == begin) fail("expected a number");
    pos_ += static_cast<std::size_t>(result.ptr - begin);
    return value;
  }

  // Calls `member(key, *this)` for each member of the object at the cursor;
  // `member` must consume the value.
  template <typename Member>
  void object(Member&& member) {
    expect('{');
    if (consume('}')) return;
    do {
      const std::string key = nlohmann::json::parse(raw_string()).get<std::string>();
      expect(':');
      member(key);
    } while (consume(','));
    expect('}');
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at offset " + std::to_string(pos_));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Without a precision, to_chars writes the shortest text that reads back as the same float, so
// saving and loading does not drift. The n in the search set keeps inf and nan from getting a
// ".0".
void append_real(std::string& out, float value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view written(buffer, static_cast<std::size_t>(end - buffer));
  out.append(written);
  // Reals stay reals when read back: 1 is written 1.0.
  if (written.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

}  // namespace

std::string encode_index(const FlatL2Index& index) {
  std::string out = "{\"dimension\": " + std::to_string(index.dimension()) + ", \"vectors\": [";
  const std::size_t d = static_cast<std::size_t>(index.dimension());
  // A rough guess of 12 characters a number and 4 a row, to avoid repeated growth; a longer text
  // still fits, as the string grows.
  out.reserve(out.size() + index.data().size() * 12 + static_cast<std::size_t>(index.ntotal()) * 4);
  for (std::int64_t position = 0; position < index.ntotal(); ++position) {
    if (position > 0) out.append(", ");
    out.push_back('[');
    // With dimension 0 each row is written as [], so the number of rows survives a round trip.
    if (d > 0) {
      const float* v = index.data().data() + static_cast<std::size_t>(position) * d;
      for (std::size_t i = 0; i < d; ++i) {
        if (i > 0) out.append(", ");
        append_real(out, v[i]);
      }
    }
    out.push_back(']');
  }
  out.append("]}");
  return out;
}

FlatL2Index decode_index(std::string_view text) {
  Scanner scanner(text);
  // Starts at -1 so that a missing dimension can be told from a stored 0.
  int dimension = -1;
  std::vector<float> data;
  std::int64_t count = 0;
  bool have_vectors = false;
  scanner.object([&](const std::string& key) {
    if (key == "dimension") {
      const auto raw = scanner.raw_value();
      int value = 0;
      auto [next, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
      // The number must use up the whole slice: 3.0 stops at the point and is refused.
      if (error != std::errc() || next != raw.data() + raw.size() || value < 0)
        scanner.fail("bad dimension");
      dimension = value;
    } else if (key == "vectors") {
      // Set before the early return below, so an empty list still counts as present.
      have_vectors = true;
      scanner.expect('[');
      if (scanner.consume(']')) return;
      do {
        scanner.expect('[');
        if (!scanner.consume(']')) {
          do data.push_back(scanner.number());
          while (scanner.consume(','));
          scanner.expect(']');
        }
        // Empty rows count too: [[], []] with dimension 0 gives 2 rows and no numbers.
        ++count;
      } while (scanner.consume(','));
      scanner.expect(']');
    } else {
      // Unknown members are skipped, since the cursor has to reach the next comma.
      scanner.raw_value();
    }
  });
  if (!scanner.at_end()) scanner.fail("trailing text");
  if (dimension < 0 || !have_vectors)
    throw std::runtime_error("index file lacks dimension or vectors");
  // Checked after the whole object, because dimension may follow vectors. Three rows of dimension
  // 4 need 12 numbers in total.
  if (data.size() != static_cast<std::size_t>(count) * static_cast<std::size_t>(dimension)) {
    throw std::runtime_error("index file holds vectors of another length than its dimension");
  }
  return FlatL2Index::from_data(dimension, std::move(data), count);
}

// Writes entries in the order given. Each pointer must be non-null and each payload valid JSON, or
// the parse below throws.
std::string encode_metadata(const std::vector<const MetadataEntry*>& entries) {
  // Without this an empty mapping would come out as two braces on separate lines.
  if (entries.empty()) return "{}";
  json_text::DumpOptions options;
  options.indent = 2;
  std::string out = "{";
  bool first = true;
  for (const MetadataEntry* entry : entries) {
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    // Dumping the id as a JSON string adds the quotes and escapes whatever needs it.
    out.append(json_text::dump(nlohmann::ordered_json(entry->id)));
    out.append(": ");
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["idx"] = entry->idx;
    value["payload"] = nlohmann::ordered_json::parse(entry->payload);
    // One level deeper than a document of its own: indent its inner lines.
    // Strings hold no raw line feeds, so every line feed is a layout one.
    for (char c : json_text::dump(value, options)) {
      out.push_back(c);
      if (c == '\n') out.append("  ");
    }
  }
  out.append("\n}");
  return out;
}

std::vector<MetadataEntry> decode_metadata(std::string_view text) {
  Scanner scanner(text);
  std::vector<MetadataEntry> entries;
  std::unordered_map<std::string, std::size_t> seen;
  scanner.object([&](const std::string& key) {
    // The -1 marks an idx not yet seen; the check after the members also catches a stored negative
    // one. An entry without a payload keeps {}.
    MetadataEntry entry{key, -1, "{}"};
    if (scanner.peek() != '{') scanner.fail("metadata entry is not an object: " + key);
    scanner.object([&](const std::string& member) {
      // Taken before the name is looked at, so members other than these two are passed over.
      const auto raw = scanner.raw_value();
      if (member == "idx") {
        std::int64_t value = 0;
        auto [next, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
        if (error != std::errc() || next != raw.data() + raw.size())
          scanner.fail("bad position of " + key);
        entry.idx = value;
      } else if (member == "payload") {
        // Copies the slice, so the entry does not depend on the input text. It is not parsed here,
        // only delimited.
        entry.payload.assign(raw);
      }
    });
    if (entry.idx < 0) throw std::runtime_error("metadata entry without position: " + key);
    // seen maps an id to its slot in entries. For the ids a, b, a the third overwrites slot 0,
    // giving a, b with the later value of a.
    if (auto found = seen.find(key); found != seen.end()) {
      entries[found->second] = std::move(entry);
    } else {
      seen.emplace(key, entries.size());
      entries.push_back(std::move(entry));
    }
  });
  if (!scanner.at_end()) scanner.fail("trailing text");
  return entries;
}

}  // namespace vellumor::vectors
