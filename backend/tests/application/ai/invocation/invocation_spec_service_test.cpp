/*
 * Checks how the spec service loads the spec of an operation and node pair: a policy in the
 * request overrides the stored one, an unknown pair raises a not-found error, and a spec that
 * names another pair is rejected.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "application/ai/invocation/invocation_spec_service.h"
#include "infrastructure/persistence/repositories/in_memory_invocation_spec_repository.h"

using namespace vellumor::domain;
using vellumor::application::invocation::InvocationSpecNotFoundError;
using vellumor::application::invocation::InvocationSpecService;
using vellumor::persistence::InMemoryInvocationSpecRepository;

namespace {

// Answers one spec whatever pair is asked.
class AnswersOtherSpec final : public InvocationSpecRepository {
 public:
  // Returns operation "other" even when asked for "op", so the service's own comparison is what
  // the refusal test exercises.
  std::optional<InvocationSpec> get(const std::string&, const std::string&) override {
    return InvocationSpec{.operation = "other", .node_key = "n"};
  }
};

TEST(InvocationSpecServiceTest, LoadsThePublishedSpecWithTheRequestPolicy) {
  InMemoryInvocationSpecRepository repository({InvocationSpec{.operation = "op", .node_key = "n"}});
  InvocationSpecService service(repository);
  // The request names no policy, so the spec's default kDirect comes through unchanged.
  EXPECT_EQ(service.load({.operation = "op", .node_key = "n"}).default_policy, InvocationPolicy::kDirect);
  // Same pair, now with a policy of its own, which wins over the spec's default.
  EXPECT_EQ(service.load({.operation = "op", .node_key = "n", .policy = InvocationPolicy::kReviewAfterCall})
                .default_policy,
            InvocationPolicy::kReviewAfterCall);
  try {
    // A known operation with an unknown node is not enough. The message repeats both parts of the
    // pair.
    service.load({.operation = "op", .node_key = "missing"});
    FAIL() << "expected an error";
  } catch (const InvocationSpecNotFoundError& error) {
    EXPECT_STREQ(error.what(), "AI 调用能力未发布: operation=op, node_key=missing");
  }
}

TEST(InvocationSpecServiceTest, RefusesASpecOfAnotherPair) {
  AnswersOtherSpec repository;
  InvocationSpecService service(repository);
  // A different exception type from the not-found case: here a spec was returned, but its
  // operation does not match the request.
  EXPECT_THROW(service.load({.operation = "op", .node_key = "n"}), std::invalid_argument);
}

}  // namespace
