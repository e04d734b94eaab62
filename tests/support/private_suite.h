#pragma once
// A GoogleTest suite whose tests share one PrivateServices, started before
// the suite's first test and stopped after its last. With kHarnessStores its
// servers are also the stores of the end-to-end harness from then on
// (GATEWAY_MYSQL_ADDR, GATEWAY_REDIS_ADDR).
//
//   inline constexpr char kTag[] = "e2e-outcomes";   // names its folder
//   class OutcomesTest : public testsupport::PrivateSuite<kTag, true> {};
//   TEST_F(OutcomesTest, X) { services_->PauseMysql(); ... }

#include <string>

#include <gtest/gtest.h>

#include "support/private_services.h"

namespace testsupport {

template <const char* kTag, bool kHarnessStores = false>
class PrivateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = new PrivateServices(kTag);
    startError_ = services_->Start();
    if (kHarnessStores && startError_.empty()) services_->Export();
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startError_, ""); }

  static inline PrivateServices* services_ = nullptr;
  static inline std::string startError_;
};

}  // namespace testsupport
