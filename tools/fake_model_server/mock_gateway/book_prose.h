#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "domain/ports/prompt.h"

// Chinese prose of a given length for a model that must write what a real one
// writes: the keyless mock answers every chapter with the same marked sample,
// so a book written by it holds one text a hundred times, which a store that
// keeps each distinct text once makes look smaller than a real book. These
// paragraphs differ from one seed to the next (the gateway seeds each call
// its own), mix narration and dialogue, and name a small cast in a few places.
namespace vellumor::fake_model {

// Paragraphs of about `words` words by the product's count (each ideograph
// one), at least `words`, never more than a sentence over; the same `seed`
// writes the same text.
std::string book_prose(std::size_t words, std::uint64_t seed);

// The length a prose prompt asks for ("篇幅约 N 字", else "目标约 N 字" in
// either text), or 0 when it names none.
std::size_t asked_prose_words(const domain::Prompt& prompt);

}  // namespace vellumor::fake_model
