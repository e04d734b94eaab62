#include "core/proxy/middleware/filter.h"

#include <string>
#include <variant>

#include "common/gatecode/gatecode.h"
#include "core/proxy/middleware/replay.h"
#include "core/proxy/middleware/signature.h"
#include "core/proxy/middleware/signature_v2.h"
#include "core/router/router.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"

namespace middleware {
namespace {

const std::string kAccountQuery = "select * from user where appid=?";

struct Credentials {
  bool v2 = false;
  std::string appid;
  std::string timestamp;
  std::string sign;        // v1: the sign header; v2: the header's signature
  std::string nonce;       // v2
  std::string bodyDigest;  // v2: lowercase hex SHA-256 of the body read
};

// Reads the appid and the credentials of the first accepted scheme that the
// request carries; the error when they are missing or cannot be good.
// (The steps around the account lookup stay out of the coroutine: g++ 12
// cannot keep a braced initializer list in a coroutine frame, and may destroy
// temporaries of a co_await expression twice.)
platform::errors::ErrorPtr readCredentials(const platform::http::Request& r,
                                           const CallerCheck& check, Credentials& out) {
  out.appid = r.QueryValue("appid");
  if (out.appid.empty()) return gatecode::NewErrorWithCode(1005, {"appid"});
  if (check.schemes.v2) {
    V2Authorization auth = ParseV2Authorization(r.HeaderValue("Authorization"));
    switch (auth.kind) {
      case V2Authorization::kMissing:
        return gatecode::NewErrorWithCode(1005, {auth.missing});
      case V2Authorization::kMalformed:
        return gatecode::NewErrorWithCode(1001);
      case V2Authorization::kParsed:
        if (auth.appid != out.appid) return gatecode::NewErrorWithCode(1001);
        out.v2 = true;
        out.timestamp = std::move(auth.timestamp);
        out.nonce = std::move(auth.nonce);
        out.sign = std::move(auth.signature);
        return nullptr;
      case V2Authorization::kNotV2:
        break;
    }
  }
  if (!check.schemes.v1) return gatecode::NewErrorWithCode(1005, {"Authorization"});
  out.timestamp = std::string(r.HeaderValue("timestamp"));
  out.sign = std::string(r.HeaderValue("sign"));
  if (out.timestamp.empty()) return gatecode::NewErrorWithCode(1005, {"timestamp"});
  if (out.sign.empty()) return gatecode::NewErrorWithCode(1005, {"sign"});
  return nullptr;
}

// Whether the credentials are the account's, given its secret.
bool signatureMatches(const platform::http::Request& r, const Credentials& c,
                      const std::string& secret) {
  if (!c.v2) return SignMatches(c.sign, ExpectedSign(c.appid, c.timestamp, secret));
  const std::optional<std::string> query = CanonicalQuery(r.RawQuery());
  if (!query) return false;
  const std::string text =
      CanonicalRequest(r.Method(), r.RawPath(), *query, c.timestamp, c.nonce, c.bodyDigest);
  return SignMatches(c.sign, V2Signature(secret, text));
}

// Compares the signature with the account's, then its balance with the route's
// price. A caller that passes is recorded in the request context as verified.
Verified judgeAccount(const platform::http::Request& r, const Credentials& c,
                      const zxbase::mysql::RowList& rows) {
  if (!rows || rows->empty()) return {gatecode::NewErrorWithCode(1006, {"appid"})};
  const zxbase::mysql::Row& account = rows->front();

  // Only a text counts as a key; NULL, a number or a missing column is the empty key.
  std::string secret;
  if (auto it = account.find("secretkey"); it != account.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) secret = *text;
  }
  if (!signatureMatches(r, c, secret)) return {gatecode::NewErrorWithCode(1001)};
  // Verified, whatever the balance says: a request stopped here never
  // reaches billing.
  auto ctx = router::GetGContext(r);
  ctx->VerifiedAppid = c.appid;

  auto it = account.find("amount");
  const std::int64_t amount = zxbase::ToInt64(it == account.end() ? zxbase::Value{} : it->second);
  const std::int64_t price = ctx->RouterRule ? ctx->RouterRule->Price : 0;
  if (price > 0 && amount < price)
    return {gatecode::NewErrorWithCode(1002, {std::to_string(amount)})};
  return {nullptr, amount};
}

}  // namespace

CallerCheck CallerCheckFrom(const platform::http::ServerSettings& s) {
  return {s.SignatureWindow, s.Signatures};
}

boost::asio::awaitable<Verified> VerifyCaller(platform::http::Request& r, zxbase::mysql::Mysql& db,
                                              CallerCheck check) {
  Credentials c;
  if (auto err = readCredentials(r, check, c)) co_return Verified{std::move(err)};
  // Arguments of a co_await are named first (see above).
  std::string query = kAccountQuery;
  zxbase::mysql::Args args(1, c.appid);
  // Requests for one account on this thread share the read of its row.
  zxbase::mysql::RowList rows = co_await db.SelectShared(std::move(query), std::move(args));
  if (c.v2 && rows && !rows->empty()) {
    // The signature covers the body as sent: it is read whole (within the
    // server's body limit) and put back for forwarding.
    platform::http::Body body = co_await r.ReadBody();
    r.ReplaceBody(body.bytes);
    if (!body.whole) co_return Verified{gatecode::NewErrorWithCode(1001)};
    c.bodyDigest = Sha256Hex(body.bytes);
  }
  Verified verified = judgeAccount(r, c, rows);
  if (verified.error || check.signatureWindow.count() <= 0) co_return verified;
  std::string usedKey = c.v2 ? UsedNonceKey(c.appid, c.nonce) : UsedSignKey(c.appid, c.sign);
  verified.error =
      co_await CheckReplay(std::move(c.timestamp), std::move(usedKey), check.signatureWindow);
  co_return verified;
}

boost::asio::awaitable<platform::errors::ErrorPtr> filterBefore(platform::http::Request& r,
                                                                zxbase::mysql::Mysql& db,
                                                                CallerCheck check) {
  if (IsOpenPath(r.Path())) co_return nullptr;
  Verified verified = co_await VerifyCaller(r, db, check);
  co_return std::move(verified.error);
}

platform::http::Step FilterHandler(zxbase::mysql::Mysql& db, CallerCheck check) {
  return [&db, check](platform::http::Request& r) -> boost::asio::awaitable<void> {
    if (auto err = co_await filterBefore(r, db, check)) {
      r.SetError(std::move(err));
      co_return;
    }
    co_await r.Next();
  };
}

}  // namespace middleware
