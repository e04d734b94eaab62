// The request context record and the route-lookup middleware, on request
// records without a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/gatecode/gatecode.h"
#include "core/router/router.h"

namespace {

namespace http = platform::http;
using router::Router;

// The limiter is set on each route built here, so a null ReqLimit in a test can only come from the
// empty rule of a failed lookup.
std::shared_ptr<const Router> route(std::string url, std::int64_t status, std::int64_t price) {
  Router r;
  r.Status = status;
  r.ReqUrl = std::move(url);
  r.Price = price;
  r.ReqLimit = std::make_shared<const util::ReqLimit>(util::ReqLimit::ForRoute(1, 1));
  return std::make_shared<const Router>(std::move(r));
}

// The path matches the "/priced" entry of table_, so a lookup on this head finds the route with
// price 7.
http::Request::Head priced() {
  http::Request::Head head;
  head.method = "GET";
  head.path = "/priced";
  return head;
}

class RequestContext : public ::testing::Test {
 protected:
  void SetUp() override { gatecode::InitErrMap(); }

  // Runs the chain of a request for `decodedPath` to its end. The chain is the
  // lookup middleware and a last step that records what it saw.
  void Run(const std::string& decodedPath, platform::errors::ErrorPtr before = nullptr) {
    http::Request::Head head;
    head.method = "GET";
    head.path = decodedPath;
    // The request is given a pointer to this local vector, so it has to stay alive until io.run()
    // has returned.
    std::vector<http::Step> chain = {
        router::RouteLookup(std::make_shared<const router::Routes>(table_)),
        [this](http::Request& r) -> boost::asio::awaitable<void> {
          nextRan_ = true;
          seen_ = router::GetGContext(r);
          co_return;
        },
    };
    http::Request r(std::move(head), nullptr, &chain, chain.size());
    r.SetError(std::move(before));
    // Both are cleared before each run, so a chain that stops early cannot pass on what the
    // previous path left behind.
    nextRan_ = false;
    seen_ = nullptr;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, r.Next(), boost::asio::detached);
    // co_spawn only queues the chain. run() executes it here and returns once no work is left, so
    // the error is read after the last step.
    io.run();
    error_ = r.Error();
  }

  // Each price differs from 0, the value of an empty rule. "/off" has status 0 and must not be
  // found although its url matches.
  std::shared_ptr<const router::Manager> table_ = std::make_shared<const router::Manager>(
      std::vector<std::shared_ptr<const Router>>{route("/priced", 1, 7), route("/off", 0, 3),
                                                 route("/files/.*", 1, 2), route("/a b", 1, 1)});
  bool nextRan_ = false;
  std::shared_ptr<router::GContext> seen_;
  platform::errors::ErrorPtr error_;
};

TEST_F(RequestContext, LookupMiddlewareStoresRouteOrErrorAndGoesOn) {
  const struct {
    std::string path;
    std::string url;  // "" when no route is found
  } cases[] = {
      {"/priced", "/priced"},
      {"/x/files/a", "/files/.*"},
      {*http::PercentDecode("/a%20b", false), "/a b"},
      {"/off", ""},
      {"/nowhere", ""},
  };
  for (const auto& c : cases) {
    // Every run starts with error 1005 in the slot. A found route must clear it, and a failed
    // lookup must replace it with 1004.
    Run(c.path, gatecode::NewErrorWithCode(1005, {"stale"}));
    EXPECT_TRUE(nextRan_) << c.path;
    ASSERT_NE(seen_, nullptr) << c.path;
    ASSERT_NE(seen_->RouterRule, nullptr) << c.path;
    EXPECT_EQ(seen_->RouterRule->ReqUrl, c.url) << c.path;
    if (c.url.empty()) {
      EXPECT_EQ(platform::errors::CodeOf(error_),
                (platform::errors::CodeRecord{1004, "请求地址不存在", "未找到请求地址" + c.path}));
      // For "/off" a price of 3 here would mean that the disabled route leaked into the record.
      // Later steps still get a non-null rule to read.
      EXPECT_EQ(seen_->RouterRule->Price, 0) << c.path;
      EXPECT_EQ(seen_->RouterRule->ReqLimit, nullptr) << c.path;
    } else {
      EXPECT_EQ(error_, nullptr) << c.path << ": the slot is emptied on success";
    }
  }
}

TEST_F(RequestContext, StoredRecordIsReturnedItself) {
  http::Request r(priced(), nullptr, nullptr, 0);
  // A null result means the lookup succeeded; the call also stores the record that GetGContext
  // returns below.
  EXPECT_EQ(table_->InfusionContext(r), nullptr);
  const auto first = router::GetGContext(r);
  EXPECT_EQ(first->RouterRule->Price, 7);
  EXPECT_EQ(router::GetGContext(r), first) << "the stored record itself, not a copy";
}

TEST_F(RequestContext, GetGContextWithNothingStored) {
  http::Request r(priced(), nullptr, nullptr, 0);
  const auto a = router::GetGContext(r);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->RouterRule, nullptr);
  EXPECT_EQ(a->RouterRule->Price, 0);
  EXPECT_EQ(a->RouterRule->Status, 0);
  EXPECT_EQ(a->RouterRule->ReqUrl, "");
  EXPECT_EQ(a->RouterRule->ReqLimit, nullptr);
  // The first record is still held by a, so a new one cannot reuse its address and the pointer
  // comparison is reliable.
  EXPECT_NE(router::GetGContext(r), a) << "a fresh record each time: nothing is stored";
}

}  // namespace
