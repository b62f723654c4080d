/*
 * Tests FaultPlan and FaultStepFromJson. For a plan, a route's steps are served in order, each as
 * many times as its count says, a count of -1 keeps answering (five times here), and an unknown or
 * used-up route gives nothing. For the parser, it reads kind, stall time, count, status and body,
 * and throws invalid_argument on an unknown kind, a zero count, status 42 or a JSON array.
 */
#include "tools/devbackend/api/faults.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using devbackend::FaultKind;

TEST(FaultPlanTest, StepsAreUsedInOrderAndTheirCountsRunOut) {
  devbackend::FaultPlan plan;
  plan.Add("/a", {devbackend::FaultStep{FaultKind::kStatus, 503, 0, 2},
                  devbackend::FaultStep{FaultKind::kDrop, 0, 0, 1}});
  EXPECT_EQ(plan.Next("/a")->status, 503);
  EXPECT_EQ(plan.Next("/a")->status, 503);
  EXPECT_EQ(plan.Next("/a")->kind, FaultKind::kDrop);
  EXPECT_FALSE(plan.Next("/a").has_value());
  EXPECT_FALSE(plan.Next("/b").has_value());
  plan.Add("/b", devbackend::FaultStep{FaultKind::kBrokenJson, 0, 0, -1});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plan.Next("/b")->kind, FaultKind::kBrokenJson);
}

TEST(FaultPlanTest, StepsFromJson) {
  const auto stall = devbackend::FaultStepFromJson({{"kind", "stall"}, {"stall_ms", 50}, {"times", 3}});
  EXPECT_EQ(stall.kind, FaultKind::kStall);
  EXPECT_EQ(stall.stall_ms, 50);
  EXPECT_EQ(stall.times, 3);
  EXPECT_EQ(devbackend::FaultStepFromJson({{"kind", "delay"}, {"stall_ms", 1500}}).kind, FaultKind::kDelay);
  EXPECT_EQ(devbackend::FaultStepFromJson({{"status", 418}}).status, 418);
  const auto body = devbackend::FaultStepFromJson({{"kind", "body"}, {"body", "{\"queue\":1}"}});
  EXPECT_EQ(body.kind, FaultKind::kBody);
  EXPECT_EQ(body.body, "{\"queue\":1}");
  for (const nlohmann::json& bad :
       {nlohmann::json{{"kind", "explode"}}, nlohmann::json{{"times", 0}},
        nlohmann::json{{"status", 42}}, nlohmann::json::array()}) {
    EXPECT_THROW(devbackend::FaultStepFromJson(bad), std::invalid_argument) << bad.dump();
  }
}

}  // namespace
