#include "core/proxy/middleware/error_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/gatecode/gatecode.h"
#include "core/proxy/middleware/error_text.h"
#include "core/proxy/middleware/params.h"
#include "core/proxy/middleware/signature_v2.h"
#include "core/router/router.h"
#include "platform/metrics/metrics.h"
#include "zxbase/common/value.h"
#include "zxbase/mysql/mysql.h"
#include "zxlog/zxlog.h"

namespace middleware {
namespace {

namespace asio = boost::asio;

// The longest the reply waits for its failure row: when MySQL is slow the row
// is still written, after the reply, within the layer's own deadline.
constexpr std::chrono::milliseconds kRowWait{500};

const std::string kLogTable = "thirdparty.log";
const std::vector<std::string> kRowFields = {"appid",   "url",     "header",     "param",
                                             "price",   "surplus", "error_code", "error_msg",
                                             "ip",      "create_time"};

// The row's `header`: the v2 Authorization header's timestamp and nonce when
// the request carries a well-formed one, else the v1 headers.
std::string headerColumn(const platform::http::Request& r) {
  const V2Authorization v2 = ParseV2Authorization(r.HeaderValue("Authorization"));
  if (v2.kind == V2Authorization::kParsed) return V2HeaderColumn(v2.timestamp, v2.nonce);
  return HeaderColumn(r.HeaderValue("timestamp"), r.HeaderValue("sign"));
}

// The failure row for a priced route.
zxbase::mysql::Args errorRow(platform::http::Request& r, const std::string& appid,
                             const router::Router& route,
                             const platform::errors::CodeRecord& record,
                             const std::string& rowMessage, std::string param) {
  const std::int64_t surplus =
      record.code == 1002
          ? zxbase::ToInt64(record.detail ? zxbase::Value(*record.detail) : zxbase::Value{})
          : 0;
  return {
      appid,
      route.ReqUrl,
      headerColumn(r),
      zxbase::mysql::Cuttable{std::move(param)},  // gives way when the row would not fit the server's packet limit
      route.Price,
      surplus,
      record.code,
      rowMessage,
      r.ClientAddress(),
      RowTime(std::chrono::system_clock::now()),
  };
}

// Failure rows of this process being written now, waiting for a connection
// included.
std::atomic<std::int64_t> rowsInFlight{0};

asio::awaitable<void> insertRow(zxbase::mysql::Mysql& db, zxbase::mysql::Args row,
                                std::shared_ptr<asio::steady_timer> written) {
  // Arguments of a co_await are named first: g++ 12 may destroy temporaries
  // of a co_await expression twice.
  std::string logTable = kLogTable;
  std::vector<std::string> fields = kRowFields;
  // A failed insert is logged by the MySQL layer; the caller is answered all the same.
  (void)co_await db.InsertBatch(std::move(logTable), std::move(fields), std::move(row));
  --rowsInFlight;
  written->cancel();
}

// Writes the failure row, waiting for it at most kRowWait; with `most` rows
// in flight already it is dropped instead.
asio::awaitable<void> recordFailure(zxbase::mysql::Mysql& db, zxbase::mysql::Args row, std::int64_t most) {
  if (rowsInFlight.fetch_add(1) >= most) {
    --rowsInFlight;
    platform::metrics::CountFailureRowDropped();
    co_return;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Expires after kRowWait, or is cancelled once the row is written.
  auto written = std::make_shared<asio::steady_timer>(ex, kRowWait);
  asio::co_spawn(ex, insertRow(db, std::move(row), written), asio::detached);
  (void)co_await written->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::int64_t RowsAtOnce(std::int64_t maxOpenConns) { return std::max<std::int64_t>(1, maxOpenConns / 4); }

platform::http::Step ErrorHandler(zxbase::mysql::Mysql& db) {
  const std::int64_t rowsAtOnce = RowsAtOnce(db.MaxOpenConns);
  return [&db, rowsAtOnce](platform::http::Request& r) -> boost::asio::awaitable<void> {
    co_await r.Next();
    auto span = r.StartSpan("ErrorHandler");
    if (!r.Error()) co_return;

    const platform::errors::CodeRecord record = AnsweredRecord(r.Error());
    // What is left of the body: all of it when the request was never
    // forwarded. It is put back for later readers, and a GET may name its
    // appid in it.
    platform::http::Body body = co_await r.ReadBody();
    r.ReplaceBody(body.bytes);
    const std::string appid = ServerParam(r.Method(), r.RawQuery(), body.bytes, "appid");
    zxlog::Ctx(r.TraceId()).Error(ErrorLogLine(appid, r.Path(), record));

    const ErrorTexts texts = ErrorMessages(record);
    // The route the request was given (an empty record when none matched):
    // a reload since then does not change it.
    const std::shared_ptr<router::GContext> ctx = router::GetGContext(r);
    const std::shared_ptr<const router::Router> route = ctx->RouterRule;
    if (!appid.empty() && route->Price > 0) {
      // Of a caller whose signature was not verified only the head of the body is kept.
      std::string param = ctx->VerifiedAppid.empty() ? CapParam(body.bytes, kUnverifiedParamCap) : body.bytes;
      zxbase::mysql::Args row = errorRow(r, appid, *route, record, texts.row, std::move(param));
      co_await recordFailure(db, std::move(row), rowsAtOnce);
    }
    r.ReplyHeader().Set("Content-Type", "application/json");
    r.Write(ErrorReplyBody(record));
    co_await r.Flush();
  };
}

}  // namespace middleware
