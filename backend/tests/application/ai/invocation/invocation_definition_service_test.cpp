/*
 * Checks how the definition service loads the definition of an operation and node pair: the stored
 * one is returned with the request's policy applied, an absent one raises a not-found error, and
 * one that belongs to another pair is rejected.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "application/ai/invocation/invocation_definition_service.h"
#include "infrastructure/persistence/repositories/in_memory_invocation_definition_repository.h"

using namespace vellumor::domain;
using vellumor::application::invocation::InvocationDefinitionNotFoundError;
using vellumor::application::invocation::InvocationDefinitionService;
using vellumor::persistence::InMemoryInvocationDefinitionRepository;

namespace {

// Answers one definition whatever pair is asked.
class AnswersOtherDefinition final : public InvocationDefinitionRepository {
 public:
  // Ignores its arguments to stand for a repository that returns the wrong row, a case the
  // in-memory one does not offer.
  std::optional<InvocationDefinition> get(const std::string&, const std::string&) override {
    return InvocationDefinition{.operation = "other", .node_key = "n"};
  }
};

TEST(InvocationDefinitionServiceTest, LoadsThePublishedDefinitionWithTheRequestPolicy) {
  InMemoryInvocationDefinitionRepository repository(
      {InvocationDefinition{.operation = "op", .node_key = "n"}});
  InvocationDefinitionService service(repository);
  // Without a policy in the request the definition keeps its own, here the default kDirect.
  EXPECT_EQ(service.load({.operation = "op", .node_key = "n"}).default_policy,
            InvocationPolicy::kDirect);
  // A policy in the request takes the place of the stored default in the returned definition.
  EXPECT_EQ(
      service
          .load({.operation = "op", .node_key = "n", .policy = InvocationPolicy::kReviewAfterCall})
          .default_policy,
      InvocationPolicy::kReviewAfterCall);
  try {
    // The operation matches and the node key does not, which shows that both halves of the pair
    // take part in the lookup.
    service.load({.operation = "op", .node_key = "missing"});
    FAIL() << "expected an error";
  } catch (const InvocationDefinitionNotFoundError& error) {
    EXPECT_STREQ(error.what(), "AI 调用能力未发布: operation=op, node_key=missing");
  }
}

TEST(InvocationDefinitionServiceTest, RefusesADefinitionOfAnotherPair) {
  AnswersOtherDefinition repository;
  InvocationDefinitionService service(repository);
  // The repository answers operation "other" for a request of "op". The service compares the
  // answer with the request and throws instead of running a foreign definition.
  EXPECT_THROW(service.load({.operation = "op", .node_key = "n"}), std::invalid_argument);
}

}  // namespace
