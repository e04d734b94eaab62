#include "core/proxy/middleware/filter.h"

#include <string>
#include <variant>

#include "common/gatecode/gatecode.h"
#include "core/proxy/middleware/replay.h"
#include "core/proxy/middleware/signature.h"
#include "core/router/router.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"

namespace middleware {
namespace {

const std::string kAccountQuery = "select * from user where appid=?";

struct Credentials {
  std::string appid;
  std::string timestamp;
  std::string sign;
};

// Reads appid, timestamp and sign; the first one missing is the error.
// (The steps around the account lookup stay out of the coroutine: g++ 12
// cannot keep a braced initializer list in a coroutine frame, and may destroy
// temporaries of a co_await expression twice.)
platform::errors::ErrorPtr readCredentials(const platform::http::Request& r, Credentials& out) {
  out.appid = r.QueryValue("appid");
  out.timestamp = std::string(r.HeaderValue("timestamp"));
  out.sign = std::string(r.HeaderValue("sign"));
  if (out.appid.empty()) return gatecode::NewErrorWithCode(1005, {"appid"});
  if (out.timestamp.empty()) return gatecode::NewErrorWithCode(1005, {"timestamp"});
  if (out.sign.empty()) return gatecode::NewErrorWithCode(1005, {"sign"});
  return nullptr;
}

// Compares the signature with the account's, then its balance with the route's
// price. A caller that passes is recorded in the request context as verified.
platform::errors::ErrorPtr judgeAccount(const platform::http::Request& r, const Credentials& c,
                                        const zxbase::mysql::RowList& rows) {
  if (!rows || rows->empty()) return gatecode::NewErrorWithCode(1006, {"appid"});
  const zxbase::mysql::Row& account = rows->front();

  // Only a text counts as a key; NULL, a number or a missing column is the empty key.
  std::string secret;
  if (auto it = account.find("secretkey"); it != account.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) secret = *text;
  }
  if (!SignMatches(c.sign, ExpectedSign(c.appid, c.timestamp, secret))) {
    return gatecode::NewErrorWithCode(1001);
  }
  // Verified, whatever the balance says: a request stopped here never
  // reaches billing.
  auto ctx = router::GetGContext(r);
  ctx->VerifiedAppid = c.appid;

  const std::int64_t price = ctx->RouterRule ? ctx->RouterRule->Price : 0;
  if (price > 0) {
    auto it = account.find("amount");
    const std::int64_t amount = zxbase::ToInt64(it == account.end() ? zxbase::Value{} : it->second);
    if (amount < price) return gatecode::NewErrorWithCode(1002, {std::to_string(amount)});
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<platform::errors::ErrorPtr> filterBefore(
    platform::http::Request& r, zxbase::mysql::Mysql& db,
    std::chrono::milliseconds signatureWindow) {
  if (IsOpenPath(r.Path())) co_return nullptr;
  Credentials c;
  if (auto err = readCredentials(r, c)) co_return err;
  // Arguments of a co_await are named first (see above).
  std::string query = kAccountQuery;
  zxbase::mysql::Args args(1, c.appid);
  zxbase::mysql::RowList rows = co_await db.SelectBySql(std::move(query), std::move(args));
  if (auto err = judgeAccount(r, c, rows)) co_return err;
  if (signatureWindow.count() > 0) {
    co_return co_await CheckReplay(std::move(c.appid), std::move(c.timestamp), std::move(c.sign),
                                   signatureWindow);
  }
  co_return nullptr;
}

platform::http::Step FilterHandler(zxbase::mysql::Mysql& db,
                                   std::chrono::milliseconds signatureWindow) {
  return [&db, signatureWindow](platform::http::Request& r) -> boost::asio::awaitable<void> {
    if (auto err = co_await filterBefore(r, db, signatureWindow)) {
      r.SetError(std::move(err));
      co_return;
    }
    co_await r.Next();
  };
}

}  // namespace middleware
