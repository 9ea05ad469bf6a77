/*
 * Pins the prompt digest, the readiness rule of a variable plan and the exact texts of the
 * invocation enumerations.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "domain/invocation/invocation_records.h"

using namespace vellumor::domain;

TEST(InvocationRecordsTest, PromptHashMatchesTheKnownDigest) {
  // Compared with a fixed digest, so any change to what is hashed or how the two parts are
  // combined fails here.
  EXPECT_EQ(prompt_hash(Prompt("abc", "abc")),
            "9e009006170e1f03269af66bb802d0c4a4d7a8a30a04ff0adb5fd92e6c7d9c2e");
}

TEST(InvocationRecordsTest, PlanIsOkOnlyWithoutMissingRequiredVariables) {
  VariablePlan plan;
  // A diagnostic is only a remark and leaves the plan usable; a missing required variable is what
  // blocks it.
  plan.diagnostics = {"变量 x 缺失"};
  EXPECT_TRUE(plan.ok());
  plan.required_missing = {"chapter_outline"};
  EXPECT_FALSE(plan.ok());
}

TEST(InvocationRecordsTest, EnumerationTextsAreCaseExact) {
  EXPECT_EQ(invocation_policy_from_text("DIRECT"), InvocationPolicy::kDirect);
  EXPECT_EQ(invocation_policy_from_text("AUTOPILOT_PAUSE"), InvocationPolicy::kAutopilotPause);
  EXPECT_EQ(to_text(InvocationSessionStatus::kAwaitingPreCallReview), "awaiting_pre_call_review");
  EXPECT_EQ(adoption_commit_status_from_text("blocked"), AdoptionCommitStatus::kBlocked);
  // Neither case nor surrounding blanks are forgiven, so " DIRECT" is refused although the word
  // itself is known.
  const char* bad_policies[] = {"direct", "Direct", " DIRECT", ""};
  for (const char* text : bad_policies) {
    SCOPED_TRACE(text);
    EXPECT_THROW(invocation_policy_from_text(text), std::invalid_argument);
  }
  EXPECT_THROW(invocation_session_status_from_text("Completed"), std::invalid_argument);
  EXPECT_THROW(invocation_attempt_status_from_text("done"), std::invalid_argument);
}
