#pragma once
// Idempotency keys: a verified caller that sends `Idempotency-Key` gets at
// most one outcome, and at most one charge, per key. The first call claims
// (appid, key) in thirdparty.idempotency before it is forwarded, with the
// request's fingerprint (method, path, query without sign/timestamp, body
// digest), and renews the claim while it runs. Its outcome is kept in the
// row: on a priced route in the charge's own transaction (SettleInTx), on a
// free route once the reply is written, and a failure as its error reply.
// Not kept, the key freed instead: a call refused a slot (1003), a call
// whose caller left before the reply (its forwarding was cut for that), and
// an internal failure.
// A call with a key already settled gets the kept reply with
// `Idempotent-Replayed: true`: it takes no slot, is not forwarded, charged
// or logged again.
//
//   server.Use(middleware::FilterHandler(db, middleware::CallerCheckFrom(settings)));
//   auto handler = idempotency::Keyed(db, idempotency::FromServer(settings), proxy::ProxyHandler(...));
//   server.Handle("POST", handler);
//   ...
//   // in the billing transaction, after the charge's log row:
//   if (auto claim = idempotency::ClaimOf(r)) ok = co_await claim->SettleInTx(db, tx, kept, logId);
//
// Answers of the keyed handler itself:
//   - a malformed key (empty, over 255 characters, anything but visible
//     ASCII; the quoted form "…" is accepted): 1006 "Idempotency-Key";
//   - the key used with another fingerprint: 1008;
//   - the key's first call still running: 1009 "处理中，请稍候再试";
//   - the key's call done, its reply too large to keep: 1009 "已完成，应答未保存";
//   - MySQL unable to say: 1000.
// Requests whose signature was not verified (open path shapes, failed
// checks) ignore the header. A claim whose holder stopped renewing it
// (the process died) is taken over by the next call with its key; a priced
// claim still in flight never had its charge committed, because the charge
// and the claim's settlement commit together, and a transaction still
// running holds the row until it ends. Expired rows are purged in batches,
// by one process at a time (a Redis lock in pool "other").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/settings.h"

namespace proxyClient {
class BackendReply;
}
namespace zxbase::mysql {
class Mysql;
class Tx;
}  // namespace zxbase::mysql

namespace idempotency {

struct Settings {
  std::chrono::milliseconds ttl{24 * 3'600'000};  // key life from its first call
  std::uint64_t maxBody = 1024 * 1024;            // longer replies are not kept
  std::chrono::milliseconds lease{15'000};        // a claim not renewed for this long is abandoned
};
[[nodiscard]] Settings FromServer(const platform::http::ServerSettings& s);

// The request header and the reply header of a replay.
inline constexpr std::string_view kHeader = "Idempotency-Key";
inline constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";

// The key of the header's values: exactly one value of 1 to 255 visible
// ASCII characters (0x21-0x7E), or one quoted string ("…", where a backslash
// escapes a quote or a backslash) holding 1 to 255 such characters or
// blanks. Nothing otherwise.
[[nodiscard]] std::optional<std::string> ParseKey(const std::vector<std::string_view>& values);

// The request's fingerprint, as 64 lowercase hex digits: SHA-256 over the
// method, the path, the raw query without its `sign` and `timestamp` pairs
// (the others in their order, as sent), and the body's SHA-256.
[[nodiscard]] std::string Fingerprint(std::string_view method, std::string_view path, std::string_view rawQuery,
                                      std::string_view body);

// A reply as kept for replays.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // only those worth replaying
  std::string body;
};

// The reply headers kept with a reply (representation headers such as
// Content-Type and Content-Encoding; never hop-by-hop or the gateway's own).
[[nodiscard]] bool KeptHeader(std::string_view name);

// A claimed key, held by one request from its claim to its settlement.
class Claim {
 public:
  Claim(std::string appid, std::string key, std::string owner, std::uint64_t maxBody);

  // Settles the claim with `reply` inside the open transaction `tx` of a
  // charge whose log row is `logId`: false (roll back) when the claim is no
  // longer this request's or MySQL failed. A reply over the size limit is
  // recorded as done without its bytes.
  [[nodiscard]] boost::asio::awaitable<bool> SettleInTx(zxbase::mysql::Mysql& db, zxbase::mysql::Tx& tx,
                                                        std::shared_ptr<const Reply> reply, std::int64_t logId);

  // Keeps a copy of the reply body as it is copied to the caller, up to the
  // size limit, for settling after it was written.
  void Watch(proxyClient::BackendReply& reply);

  const std::string appid;
  const std::string key;
  const std::string owner;  // random token of this claim
  const std::uint64_t maxBody;

 private:
  friend class Holder;
  bool settled_ = false;  // by SettleInTx, committed or not
  std::string seen_;      // body bytes seen by Watch
  bool seenWhole_ = true; // false once the body ran past maxBody
};

// The claim request `r` holds, or null.
[[nodiscard]] std::shared_ptr<Claim> ClaimOf(const platform::http::Request& r);

// `handler` (the proxy handler) behind idempotency keys: a request with a
// key runs it only when it holds the key's claim. `db` must outlive every
// request.
[[nodiscard]] platform::http::Step Keyed(zxbase::mysql::Mysql& db, Settings settings, platform::http::Step handler);

}  // namespace idempotency
