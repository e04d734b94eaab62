// Signature v2 (Authorization: GW2-HMAC-SHA256 …) against the built gateway:
// the signature binds method, path as sent, query, body, timestamp and
// nonce; the nonce is the replay key within the signature window; v1 can be
// turned off. The canonical requests are written out here by hand, so the
// gateway's canonical form is checked against the text callers are told.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kOk = R"({"error_code":0})";
constexpr const char* kBadSign = R"({"error_code":1001,"error_msg":"无效的签名"})";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One call as it goes over the wire, with its Authorization header.
struct V2Call {
  std::string method = "POST";
  std::string path;   // as sent
  std::string query;  // as sent
  std::string body;
  Headers headers;
};

class SignatureV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase(sql_);
    id_ = std::to_string(UniqueId());
    path_ = "/e2e/v2/" + id_;
    AddRoute(sql_, db_, {UniqueId(), path_, backend_.Url(), 1});
    appid_ = AddAccount(sql_, "v2", kSecret, 1000);
  }

  // The call to the route with query "b=2&appid=<appid>&a=1" and a JSON body,
  // signed over exactly that.
  V2Call signedCall(const std::string& timestamp, const std::string& nonce) const {
    V2Call c;
    c.path = path_;
    c.query = "b=2&appid=" + appid_ + "&a=1";
    c.body = R"({"q":"x y"})";
    const std::string canonical = "POST\n" + path_ + "\na=1&appid=" + appid_ + "&b=2\n" +
                                  timestamp + "\n" + nonce + "\n" + Sha256Hex(c.body);
    c.headers = {AuthorizationV2(appid_, kSecret, timestamp, nonce, canonical)};
    return c;
  }

  Reply send(const Gateway& gw, const V2Call& c) const {
    return Call(gw.Port(), c.method, c.path + (c.query.empty() ? "" : "?" + c.query), c.headers,
                c.body);
  }

  static constexpr const char* kSecret = "v2-secret";
  Sql sql_;
  std::string db_;
  Backend backend_{[](const Seen&) { return Answer{200, {}, kOk}; }};
  std::string id_;
  std::string path_;
  std::string appid_;
};

Gateway::Options withWindow(const std::string& more = "") {
  Gateway::Options options;
  options.serverLines = "  signatureWindow: 300s\n" + more;
  return options;
}

TEST_F(SignatureV2Test, TheSignatureBindsTheRequest) {
  Gateway gw(db_, withWindow());
  const std::string other = AddAccount(sql_, "v2other", "other-secret", 1000);
  const struct {
    const char* name;
    std::function<void(V2Call&)> tamper;
    const char* body;
  } cases[] = {
      {"as signed", [](V2Call&) {}, kOk},
      {"query in another order", [this](V2Call& c) { c.query = "a=1&appid=" + appid_ + "&b=2"; },
       kOk},
      {"query escaped otherwise", [](V2Call& c) { c.query.replace(0, 3, "%62=%32"); }, kOk},
      {"method", [](V2Call& c) { c.method = "GET"; }, kBadSign},
      {"path with a trailing slash (same route)", [](V2Call& c) { c.path += "/"; }, kBadSign},
      {"path escaped otherwise (same route)", [](V2Call& c) { c.path.replace(1, 1, "%65"); },
       kBadSign},
      {"added parameter", [](V2Call& c) { c.query += "&c=3"; }, kBadSign},
      {"changed value", [](V2Call& c) { c.query.replace(0, 3, "b=3"); }, kBadSign},
      {"repeated parameter", [](V2Call& c) { c.query += "&a=1"; }, kBadSign},
      {"body", [](V2Call& c) { c.body = R"({"q":"x z"})"; }, kBadSign},
      {"body dropped", [](V2Call& c) { c.body.clear(); }, kBadSign},
      {"signature in upper case",
       [](V2Call& c) {
         std::string& v = c.headers[0].second;
         for (std::size_t i = v.find("signature=") + 10; i < v.size(); ++i)
           v[i] = static_cast<char>(std::toupper(v[i]));
       },
       kBadSign},
      {"header appid of another account",
       [&](V2Call& c) {  // signed right by the other account, over this query
         const std::string ts = std::to_string(now());
         c.headers = {AuthorizationV2(other, "other-secret", ts, "other-nonce",
                                      "POST\n" + c.path + "\na=1&appid=" + appid_ + "&b=2\n" + ts +
                                          "\nother-nonce\n" + Sha256Hex(c.body))};
       },
       kBadSign},
      {"no nonce",
       [](V2Call& c) {
         std::string& v = c.headers[0].second;
         const std::size_t at = v.find(", nonce=");
         v.erase(at, v.find(',', at + 1) - at);
       },
       R"({"error_code":1005,"error_msg":"缺少参数：nonce"})"},
  };
  int nonce = 0;
  for (const auto& c : cases) {
    V2Call call = signedCall(std::to_string(now()), "case-" + std::to_string(++nonce));
    c.tamper(call);
    const std::size_t before = backend_.Count();
    EXPECT_EQ(send(gw, call).body, c.body) << c.name;
    EXPECT_EQ(backend_.Count(), before + (std::string(c.body) == kOk ? 1 : 0)) << c.name;
  }

  // Outside the window, though signed right.
  for (const std::int64_t ts : {now() - 400, now() + 400}) {
    EXPECT_EQ(send(gw, signedCall(std::to_string(ts), "far-" + std::to_string(ts))).body, kBadSign)
        << ts;
  }
  // A nonce works once, whatever else changes: the second call is signed
  // anew, with another timestamp.
  EXPECT_EQ(send(gw, signedCall(std::to_string(now()), "once")).body, kOk);
  EXPECT_EQ(send(gw, signedCall(std::to_string(now() - 1), "once")).body, kBadSign);
  // ...per account: another appid may use the same nonce.
  const V2Call theirs = [&] {
    V2Call c;
    c.method = "GET";
    c.path = path_;
    c.query = "appid=" + other;
    const std::string ts = std::to_string(now());
    c.headers = {AuthorizationV2(
        other, "other-secret", ts, "once",
        "GET\n" + path_ + "\nappid=" + other + "\n" + ts + "\nonce\n" + Sha256Hex(""))};
    return c;
  }();
  EXPECT_EQ(send(gw, theirs).body, kOk);
}

TEST_F(SignatureV2Test, TwoCallsOfOneAppidInTheSameSecondAreBothServed) {
  Gateway gw(db_, withWindow());
  const std::string ts = std::to_string(now());
  EXPECT_EQ(send(gw, signedCall(ts, "first")).body, kOk);
  EXPECT_EQ(send(gw, signedCall(ts, "second")).body, kOk);
  EXPECT_EQ(backend_.Count(), 2u);
  EXPECT_EQ(Balance(sql_, appid_), 998);
}

TEST_F(SignatureV2Test, V1IsRefusedWhenTurnedOff) {
  Gateway both(db_);
  EXPECT_EQ(Call(both.Port(), "GET", path_ + "?appid=" + appid_, Signed(appid_, kSecret)).body,
            kOk);

  Gateway v2only(db_, [] {
    Gateway::Options options;
    options.serverLines = "  signatures: [v2]\n";
    return options;
  }());
  EXPECT_EQ(Call(v2only.Port(), "GET", path_ + "?appid=" + appid_, Signed(appid_, kSecret)).body,
            R"({"error_code":1005,"error_msg":"缺少参数：Authorization"})");
  EXPECT_EQ(send(v2only, signedCall(std::to_string(now()), "v2-only")).body, kOk);
  EXPECT_EQ(backend_.Count(), 2u);
}

TEST_F(SignatureV2Test, TheFailureRowKeepsTheNonceNotTheSignature) {
  Gateway gw(db_);
  V2Call call = signedCall("1718000000", "row-nonce");
  call.body += " ";  // no longer what was signed
  const std::string signature =
      call.headers[0].second.substr(call.headers[0].second.find("signature=") + 10);
  EXPECT_EQ(send(gw, call).body, kBadSign);
  std::vector<std::map<std::string, std::optional<std::string>>> rows;
  for (int i = 0; i < 50 && rows.empty(); ++i) {  // the row may follow the reply
    rows = LogRows(sql_, appid_);
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["header"], R"({"timestamp":1718000000,"nonce":"row-nonce"})");
  EXPECT_EQ(rows[0]["param"], call.body);
  for (const auto& [column, value] : rows[0]) {
    EXPECT_EQ(value.value_or("").find(signature), std::string::npos) << column;
  }
}

}  // namespace
}  // namespace e2e
