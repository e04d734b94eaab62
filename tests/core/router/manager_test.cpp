// The route table on its own: filing of exact and pattern routes, lookups,
// status rules and the errors they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "core/router/router.h"

namespace {

using router::Manager;
using router::Router;

// A route that names itself in Remark, so that tests can tell which one was found.
std::shared_ptr<const Router> route(std::string url, std::string name, std::int64_t status = 1) {
  Router r;
  r.Status = status;
  r.ReqUrl = std::move(url);
  r.Remark = std::move(name);
  return std::make_shared<const Router>(std::move(r));
}

// The name of the route found for the path, or "" with the 1004 error checked.
std::string lookUp(const Manager& table, const std::string& path) {
  router::OrError<Router> found = table.GetRouterRule(path);
  if (found.value) {
    EXPECT_EQ(found.error, nullptr);
    return found.value->Remark;
  }
  EXPECT_EQ(platform::errors::CodeOf(found.error),
            (platform::errors::CodeRecord{1004, "请求地址不存在", "未找到请求地址" + path}));
  return "";
}

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override { gatecode::InitErrMap(); }
};

TEST_F(RouteTable, ExactAndPatternRoutes) {
  const Manager table({
      route("/api/user", "exact"),
      route("/api/user-info_2", "exact-dash"),
      route("/v1.2/item", "dot"),
      route("/files/.*", "tail"),
      route("^/anchored$", "anchored"),
      route("/Case/x", "case"),
      route("/a b", "blank"),
      route("/multi/a.b", "no-newline"),
      route("/plus+", "plus"),
      route("/qu?ery", "question"),
      route("/brace{2}", "brace"),
      route("/alt/(x|y)", "alt"),
      route("/class/[0-9]+", "class"),
      route("/back\\d", "backslash"),
  });
  struct Case {
    std::string path;
    std::string found;
  };
  const Case cases[] = {
      // letters, digits, "/", "-", "_": exact, the identical path only
      {"/api/user", "exact"},
      {"/api/user/1", ""},
      {"/x/api/user", ""},
      {"/api/use", ""},
      {"/API/user", ""},
      {"/api/user-info_2", "exact-dash"},
      // "." is a pattern: any character in its place, and found inside longer paths
      {"/v1.2/item", "dot"},
      {"/v1x2/item", "dot"},
      {"/pre/v1.2/item/post", "dot"},
      {"/files/a.json", "tail"},
      {"/x/files/a.json", "tail"},
      {"/files", ""},
      // anchors only where the expression has them
      {"/anchored", "anchored"},
      {"/x/anchored", ""},
      {"/anchored/x", ""},
      // case-sensitive
      {"/Case/x", "case"},
      {"/case/x", ""},
      // a decoded blank is an ordinary character of an exact url
      {"/a b", "blank"},
      {"/a%20b", ""},
      // "." does not match a line break
      {"/multi/a\nb", ""},
      {"/multi/a\tb", "no-newline"},
      // each special character makes the url an expression
      {"/plusss", "plus"},
      {"/plu", ""},
      {"/qery", "question"},
      {"/qry", ""},
      {"/braceee", "brace"},
      {"/brace{2}", ""},
      {"/alt/y", "alt"},
      {"/class/42", "class"},
      {"/back7", "backslash"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookUp(table, c.path), c.found) << c.path;
}

TEST_F(RouteTable, StatusOfTheCandidateDecides) {
  const Manager table({
      route("/shadowed", "disabled-exact", 0),
      route("/shadow.*", "pattern"),
      route("/off/.*", "disabled-pattern", 2),
      route("/neg", "negative", -1),
  });
  struct Case {
    std::string path;
    std::string found;
  };
  const Case cases[] = {
      {"/shadowed", ""},  // the exact route is the candidate, whatever its status
      {"/shadowedx", "pattern"},
      {"/off/a", ""},
      {"/neg", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lookUp(table, c.path), c.found) << c.path;
}

TEST_F(RouteTable, LaterExactRowReplacesEarlier) {
  const Manager table({
      route("/dup", "first"),
      route("/dup", "second", 0),
      route("/dup", "third"),
      route("/dup.", "pattern-1"),
      route("/dup.", "pattern-2"),
  });
  EXPECT_EQ(lookUp(table, "/dup"), "third");
  const std::string either = lookUp(table, "/dupx");
  EXPECT_TRUE(either == "pattern-1" || either == "pattern-2") << either;
}

TEST_F(RouteTable, SeveralMatchingPatternsGiveOneOfThem) {
  const Manager table({route("/m/.*", "one"), route(".*/tail", "two"), route("/n.*", "other")});
  const std::string found = lookUp(table, "/m/x/tail");
  EXPECT_TRUE(found == "one" || found == "two") << found;
}

TEST_F(RouteTable, InvalidExpressionIsLoggedAndSkipped) {
  testing::internal::CaptureStdout();
  const Manager table({route("/broken/(x", "broken"), route("/fine/.*", "fine"),
                       route("/also[", "broken-2"), route("/exact", "exact")});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("路由 /broken/(x 装载异常 missing ): /broken/(x\n"), std::string::npos) << log;
  EXPECT_NE(log.find("路由 /also[ 装载异常 "), std::string::npos) << log;
  EXPECT_EQ(lookUp(table, "/broken/(x"), "");
  EXPECT_EQ(lookUp(table, "/fine/1"), "fine");
  EXPECT_EQ(lookUp(table, "/exact"), "exact");
}

TEST_F(RouteTable, EmptyTableFindsNothing) {
  const Manager table({});
  EXPECT_EQ(lookUp(table, "/"), "");
  EXPECT_EQ(lookUp(table, ""), "");
}

// Patterns whose combined automaton exceeds RE2's memory budget: lookups fall
// back to trying them one by one and still find the right route.
TEST_F(RouteTable, PatternsBeyondTheCombinedBudgetStillMatch) {
  std::vector<std::shared_ptr<const Router>> routes;
  for (int i = 0; i < 100; ++i) {
    routes.push_back(
        route("/big" + std::to_string(i) + "/(?:[0-9a-f]{30}){30}$", "big" + std::to_string(i)));
  }
  const Manager table(routes);
  EXPECT_EQ(lookUp(table, "/big57/" + std::string(900, 'a')), "big57");
  EXPECT_EQ(lookUp(table, "/big57/" + std::string(899, 'a')), "");
}

// Hostile paths cost linear time: a nested repetition that would backtrack
// exponentially elsewhere finishes here.
TEST_F(RouteTable, HugePathsAgainstNestedRepetitions) {
  const Manager table({route("^/(a+)+$", "nested"), route("(x*)*y", "star")});
  EXPECT_EQ(lookUp(table, "/" + std::string(1 << 20, 'a')), "nested");
  EXPECT_EQ(lookUp(table, "/" + std::string(1 << 20, 'a') + "!"), "");
  EXPECT_EQ(lookUp(table, std::string(1 << 20, 'x')), "");
}

}  // namespace
