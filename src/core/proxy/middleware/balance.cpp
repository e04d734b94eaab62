/*
 * Answers a GET on one configured path with the balance that the signature check returned, and
 * passes other requests down the chain.
 */
#include "core/proxy/middleware/balance.h"

#include <utility>

#include <boost/json/object.hpp>

namespace middleware {
namespace {

boost::asio::awaitable<void> answerBalance(platform::http::Request& r, zxbase::mysql::Mysql& db, CallerCheck check) {
  Verified verified = co_await VerifyCaller(r, db, check);
  if (verified.error) {
    r.SetError(std::move(verified.error));
    co_return;
  }
  boost::json::object reply;
  reply["appid"] = r.QueryValue("appid");
  // The amount comes from the check's own result, so no second query is made here.
  reply["amount"] = verified.amount;
  r.ReplyHeader().Set("Cache-Control", "no-store");
  r.WriteJson(reply);
}

}  // namespace

platform::http::Step BalanceQuery(zxbase::mysql::Mysql& db, CallerCheck check, std::string path) {
  // The captures live in this closure, not in the coroutine's frame, so the stored step must
  // outlive each call still running.
  return [&db, check, path = std::move(path)](platform::http::Request& r) -> boost::asio::awaitable<void> {
    if (r.Method() == "GET" && r.Path() == path) {
      co_await answerBalance(r, db, check);  // the chain ends here
    } else {
      co_await r.Next();
    }
  };
}

}  // namespace middleware
