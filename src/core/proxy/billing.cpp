#include "core/proxy/billing.h"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "core/idempotency/idempotency.h"
#include "common/journal/journal.h"
#include "core/proxy/middleware/error_text.h"
#include "core/proxy/proxyClient/gzip.h"
#include "core/proxy/proxy_handler.h"
#include "core/router/router.h"
#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"
#include "zxbase/common/json_value.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"
#include "zxlog/zxlog.h"

namespace proxy {
namespace {

constexpr std::string_view kChangeError = "ChangeError";
constexpr std::string_view kNoErrorCode = "ChangeError：缺少error_code";
const std::string kTxName = "计费处理";
// The charge in one round trip: the deduction, only while the balance
// covers the price; the billing row, only when the deduction took place,
// with the balance it left as its surplus; and the balance as it now stands.
const std::string kDeduct =
    "UPDATE thirdparty.user SET amount=amount-? WHERE appid=? AND amount>=?";
const std::string kInsertRow =
    "INSERT INTO thirdparty.log (appid,url,param,result,price,surplus,ip,create_time) "
    "SELECT ?,?,?,?,?,amount,?,? FROM thirdparty.user WHERE appid=? AND ROW_COUNT()>0";
const std::string kReadBack = "SELECT amount FROM thirdparty.user WHERE appid=?";
// The charge's own row: a cluster may give an id that a lost node took for
// an uncommitted row to another row when its nodes' ids are not their own.
const std::string kFindRow = "SELECT 1 FROM thirdparty.log WHERE id=? AND appid=? AND error_code=0";

// Runs of the billing transaction at most, when the server rolls it back for
// a reason that running it again may cure (zxbase::mysql::TxEnd::kRetry).
constexpr int kBillingAttempts = 4;

// The codes that refuse a reply.
constexpr gatecode::ErrCode kNotBilled = 1007;
constexpr gatecode::ErrCode kBelowZero = 1002;

// What one charge needs, gathered before the transaction starts.
struct Charge {
  std::string traceId;
  std::string appid;
  std::string url;
  std::int64_t price = 0;
  std::string param;
  std::string result;
  std::string ip;
  // The request's idempotency claim, settled with the charge; null for none.
  std::shared_ptr<idempotency::Claim> claim;
  std::shared_ptr<const idempotency::Reply> kept;
};

// Built outside the hook's coroutine, which g++ 12 miscompiles around
// temporaries.
std::shared_ptr<const Charge> chargeOf(platform::http::Request& r, const router::GContext& ctx,
                                       const std::string& param, const std::string& result,
                                       const proxyClient::BackendReply& reply) {
  auto c = std::make_shared<Charge>();
  c->traceId = r.TraceId();
  c->appid = ctx.VerifiedAppid;
  c->url = ctx.RouterRule->ReqUrl;
  c->price = ctx.RouterRule->Price;
  c->param = param;
  c->result = result;
  c->ip = r.ClientAddress();
  c->claim = idempotency::ClaimOf(r);
  if (c->claim) {
    auto kept = std::make_shared<idempotency::Reply>();
    kept->status = reply.Status();
    for (const auto& [name, value] : reply.Headers().Entries()) {
      if (idempotency::KeptHeader(name)) kept->headers.emplace_back(name, value);
    }
    kept->body = result;
    c->kept = std::move(kept);
  }
  return c;
}

enum class Billing { kNotCharged, kCharged, kBelowZero };

// What the transaction found, for the hook that awaits it.
struct TxOutcome {
  Billing billing = Billing::kNotCharged;
  std::int64_t balance = 0;  // read back after the deduction
  std::int64_t logId = 0;    // of the billing row, once inserted
  zxbase::mysql::Session session;
};

// The transaction body: deduct while the balance covers the price, insert
// the billing row with the balance left, read the balance back; all in one
// batch. A balance that would go below zero is refused. True commits.
// (Arguments of a co_await are named first: g++ 12 cannot keep a braced
// list in a co_await expression.)
boost::asio::awaitable<bool> chargeInTx(zxbase::mysql::Mysql& m, zxbase::mysql::Tx& tx,
                                        std::shared_ptr<const Charge> c,
                                        std::shared_ptr<TxOutcome> status) {
  auto log = [&c](std::string_view what) { zxlog::Ctx(c->traceId).Error(c->appid + std::string(what)); };
  std::vector<zxbase::mysql::Statement> batch(3);
  batch[0] = {kDeduct, {c->price, c->appid, c->price}};
  // The bodies give way when the row would not fit what the server accepts.
  batch[1] = {kInsertRow,
              {c->appid, c->url, zxbase::mysql::Cuttable{c->param}, zxbase::mysql::Cuttable{c->result},
               c->price, c->ip, middleware::RowTime(std::chrono::system_clock::now()), c->appid}};
  batch[2] = {kReadBack, {c->appid}};
  zxbase::mysql::BatchOutcome done = co_await m.BatchByTx(tx, std::move(batch));
  const auto& results = done.results;
  if (results.empty()) {
    log("更新计费失败");
    co_return false;
  }
  if (results.size() < 3) co_return false;  // the row or the read-back failed
  if (results[0].RowsAffected != 1) {
    // No deduction: the account is missing, or its balance does not cover the price.
    if (results[2].rows.empty()) {
      log("更新计费失败");
    } else {
      status->billing = Billing::kBelowZero;
      log("余额不足");
    }
    co_return false;
  }
  const std::int64_t id = results[1].LastInsertId;
  if (results[1].RowsAffected != 1 || id <= 0 || results[2].rows.empty()) co_return false;
  const auto& row = results[2].rows.front();
  auto amount = row.find("amount");
  status->balance = zxbase::ToInt64(amount == row.end() ? zxbase::Value{} : amount->second);
  // The row is there once the charge has committed: it settles a COMMIT
  // whose answer is lost.
  status->logId = id;
  status->session = tx.GetSession();
  zxbase::mysql::Args key{id, c->appid};
  tx.SetWitness({kFindRow, std::move(key)});
  // The reply a retry with the same key gets commits with the charge, or neither does.
  if (c->claim) {
    std::shared_ptr<const idempotency::Reply> kept = c->kept;
    co_return co_await c->claim->SettleInTx(m, tx, std::move(kept), id);
  }
  co_return true;
}

// What an operator needs to settle a charge whose COMMIT went unanswered.
std::string reconcileNote(const Charge& c) {
  return "appid=" + c.appid + " amount=" + std::to_string(c.price) + " trace=" + c.traceId;
}

// Keeps a charge whose outcome stayed unknown for gateway-admin, and says so
// in the request's error line.
void recordUnknown(const std::string& journalPath, const Charge& c, const TxOutcome& t) {
  journal::UnknownCharge entry;
  entry.time = middleware::RowTime(std::chrono::system_clock::now());
  entry.logId = t.logId;
  entry.thread = t.session.thread;
  entry.serverStarted = t.session.serverStarted;
  entry.node = t.session.node;
  entry.appid = c.appid;
  entry.url = c.url;
  entry.price = c.price;
  entry.trace = c.traceId;
  const std::string error = journal::Append(journalPath, entry);
  zxlog::Ctx(c.traceId).Error(c.appid + "扣费结果未知 log_id=" + std::to_string(t.logId) +
                              " price=" + std::to_string(c.price) +
                              (error.empty() ? " journal=" + journalPath : " journal failed: " + error));
}

bool isGzip(std::string_view encoding) {
  while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t')) encoding.remove_prefix(1);
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) encoding.remove_suffix(1);
  return platform::http::SameName(encoding, "gzip");
}

}  // namespace

ReplyVerdict JudgeReply(std::string_view encoding, std::string_view body, std::size_t limit) {
  if (!isGzip(encoding)) return JudgeReplyBody(body);
  std::string text;
  switch (proxyClient::Gunzip(body, limit, text)) {
    case proxyClient::GunzipResult::kOk:
      return JudgeReplyBody(text);
    case proxyClient::GunzipResult::kCorrupt:
      return {false, std::string(kChangeError) + "gzip: invalid or truncated data"};
    case proxyClient::GunzipResult::kTooLarge:
      break;
  }
  return {false, std::string(kChangeError) + "gzip: decodes to more than " + std::to_string(limit) + " bytes"};
}

ReplyVerdict JudgeReplyBody(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value; what follows is not read.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return {false, std::string(kChangeError) + ec.message()};
  boost::json::value doc = parser.release();
  const auto* obj = doc.if_object();
  const auto* code = obj != nullptr ? obj->if_contains("error_code") : nullptr;
  if (code == nullptr) return {false, std::string(kNoErrorCode)};
  return {zxbase::ToInt64(zxbase::FromJson(*code)) == 0, ""};
}

ResponseHook BillingHook(zxbase::mysql::Mysql& db, std::string unknownCharges, std::string balanceHeader) {
  return [&db, unknownCharges = std::move(unknownCharges), balanceHeader = std::move(balanceHeader)](
             platform::http::Request& r, const router::GContext& ctx, const std::string& body,
             proxyClient::BackendReply& reply) -> boost::asio::awaitable<std::optional<gatecode::ErrCode>> {
    if (reply.Status() != 200) co_return kNotBilled;
    const std::int64_t price = ctx.RouterRule ? ctx.RouterRule->Price : 0;
    // Only the caller whose signature the check verified is charged: a
    // request that skipped the check passes as on a free route.
    if (price <= 0 || ctx.VerifiedAppid.empty()) {
      if (auto claim = idempotency::ClaimOf(r)) claim->Watch(reply);
      co_return std::nullopt;
    }

    platform::http::Body read = co_await reply.ReadBody(kJudgedBodyLimit);
    reply.ReplaceBody(read.bytes);
    // A reply that broke off (or runs past the limit) is not a success,
    // whatever its first bytes say.
    if (!read.whole) co_return kNotBilled;
    ReplyVerdict verdict = JudgeReply(reply.Headers().Get("Content-Encoding"), read.bytes);
    if (!verdict.log.empty()) zxlog::Ctx(r.TraceId()).Error(verdict.log);
    if (!verdict.success) co_return kNotBilled;

    auto charge = chargeOf(r, ctx, body, read.bytes, reply);
    auto status = std::make_shared<TxOutcome>();
    // Arguments of a co_await are named first: g++ 12 may destroy
    // temporaries of a co_await expression twice.
    zxbase::mysql::TxEnd end = zxbase::mysql::TxEnd::kRetry;
    for (int attempt = 1; end == zxbase::mysql::TxEnd::kRetry; ++attempt) {
      if (attempt > 1) platform::metrics::CountBillingRetry();
      std::string txName = kTxName;
      zxbase::mysql::TxBody tx = [&db, charge, status](zxbase::mysql::Tx& t) { return chargeInTx(db, t, charge, status); };
      std::string reconcile = reconcileNote(*charge);
      end = co_await db.RunTx(std::move(txName), std::move(tx), std::move(reconcile));
      if (end == zxbase::mysql::TxEnd::kRetry && attempt == kBillingAttempts) break;
    }
    const bool committed = end == zxbase::mysql::TxEnd::kCommitted;
    const bool unknown = end == zxbase::mysql::TxEnd::kUnknown;
    platform::metrics::CountCharge(router::RouteLabel(*ctx.RouterRule),
                                   committed                                ? "committed"
                                   : unknown                                ? "unknown"
                                   : status->billing == Billing::kBelowZero ? "insufficient"
                                                                            : "failed",
                                   price);
    if (committed) {
      TallyOf(r)->charged = price;
      if (!balanceHeader.empty()) reply.SetHeader(balanceHeader, std::to_string(status->balance));
      co_return std::nullopt;
    }
    if (unknown) {
      recordUnknown(unknownCharges, *charge, *status);
      // The caller is told that nobody knows yet, never that it was not charged.
      r.SetError(platform::errors::NewCodedError({kNotBilled, std::string(kUnknownOutcome), std::to_string(status->logId)}, "", nullptr));
      co_return kNotBilled;
    }
    co_return status->billing == Billing::kBelowZero ? kBelowZero : kNotBilled;
  };
}

}  // namespace proxy
