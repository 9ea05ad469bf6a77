#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Story vocabulary that lives in data files rather than in code: words that
// never name a character, keywords of what a book promises, and the alias
// words, distinctive tokens and replacements that let storyline labels of one
// line written in different words be matched.
namespace vellumor::application::narrative {

struct NarrativeLexicon {
  std::set<std::string> non_character_words;
  std::vector<std::string> promise_keywords;  // lexicon order
};

struct StorylineNormalizationProfile {
  std::vector<std::string> alias_words;  // file order
  std::set<std::string> distinctive_tokens;
  std::vector<std::pair<std::string, std::string>> replacements;  // file order
};

// Reads a file of the given shape. A missing or empty file, or a document
// whose top level is no mapping, reads as empty; a key whose value has the
// wrong kind reads as empty. A present file that is not YAML throws
// std::runtime_error naming the file and what to do.
NarrativeLexicon read_narrative_lexicon(const std::filesystem::path& path);
StorylineNormalizationProfile read_storyline_normalization_profile(
    const std::filesystem::path& path);

// One data file read once and kept: a failed read keeps nothing, so every
// later call reads again and fails again until the file is mended.
//
// Thread safety: any thread; the first read happens under the lock.
template <typename Data>
class DataFileCache {
 public:
  using Reader = Data (*)(const std::filesystem::path&);
  DataFileCache(std::filesystem::path path, Reader reader)
      : path_(std::move(path)), reader_(reader) {}

  std::shared_ptr<const Data> get() const {
    std::lock_guard lock(mu_);
    if (!data_) data_ = std::make_shared<const Data>(reader_(path_));
    return data_;
  }

 private:
  const std::filesystem::path path_;
  const Reader reader_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Data> data_;  // guarded by mu_
};

// "shared/taxonomy/narrative_lexicon_cn_v1.yaml" and
// "shared/taxonomy/storyline_normalization_cn_v1.yaml" of the backend root.
std::filesystem::path narrative_lexicon_path();
std::filesystem::path storyline_normalization_path();

// The process's copies; throw while their file is broken.
std::shared_ptr<const NarrativeLexicon> get_narrative_lexicon();
std::shared_ptr<const StorylineNormalizationProfile> get_storyline_normalization_profile();

// Hands the lexicon's non-character words to the character kernel. A broken
// lexicon file answers none there (the kernel then warns once).
void install_narrative_lexicon_sources();

}  // namespace vellumor::application::narrative
