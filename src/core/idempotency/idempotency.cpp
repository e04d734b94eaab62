/*
 * Runs a request that carries an idempotency key under a claim and answers its repeats from a
 * MySQL row. Keyed wraps a handler; Holder::Run parses the key, hashes the request and has
 * acquire() insert or take over the row under a random owner token and a lease. The winner runs
 * the handler while a coroutine renews the lease; others get the stored reply or an error. The row
 * is settled inside a charge's transaction by SettleInTx, or after the handler by settleAfter,
 * which may free it instead. A holder's updates require its token and state 0, so one that lost
 * the row changes nothing.
 */
#include "core/idempotency/idempotency.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <hiredis/hiredis.h>

#include "common/gatecode/gatecode.h"
#include "core/proxy/middleware/error_text.h"
#include "core/proxy/middleware/signature_v2.h"
#include "core/proxy/proxyClient/proxyclient.h"
#include "core/router/router.h"
#include "zxbase/mysql/mysql.h"
#include "zxbase/redis/redis.h"
#include "zxlog/plainlog.h"
#include "zxbase/common/md5.h"

namespace idempotency {
namespace {

namespace asio = boost::asio;
using platform::http::Request;
using zxbase::mysql::Args;

// Run stores the claim in the request under this name and ClaimOf looks it up by the same one.
const std::string kContextKey = "idempotencyClaim";

// Relies on a unique key over appid and idem_key: a repeat is then ignored with 0 rows affected,
// which is how acquire() learns that the row exists. Lease and expiry are computed from the
// server's NOW(3), so gateways whose clocks differ still agree on them.
const std::string kClaim =
    "INSERT IGNORE INTO thirdparty.idempotency (appid,idem_key,fingerprint,owner,lease_until,expires_at) "
    "VALUES (?,?,?,?,NOW(3)+INTERVAL ? MICROSECOND,NOW(3)+INTERVAL ? MICROSECOND)";
const std::string kFind =
    "SELECT fingerprint,state,status,headers,body,lease_until<NOW(3) AS lapsed,expires_at<NOW(3) AS expired "
    "FROM thirdparty.idempotency WHERE appid=? AND idem_key=?";
// A row past its life counts as absent, unless its call still runs.
const std::string kDropExpired =
    "DELETE FROM thirdparty.idempotency WHERE appid=? AND idem_key=? AND expires_at<NOW(3) "
    "AND (state<>0 OR lease_until<NOW(3))";
// Waits for a transaction that holds the row (a charge being committed), then
// takes the claim only when it is still unsettled and unrenewed.
const std::string kTakeOver =
    "UPDATE thirdparty.idempotency SET owner=?,lease_until=NOW(3)+INTERVAL ? MICROSECOND "
    "WHERE appid=? AND idem_key=? AND state=0 AND lease_until<NOW(3)";
// Matches no row once the claim is settled or has another owner; renew() takes that 0 as its sign
// to end.
const std::string kRenew =
    "UPDATE thirdparty.idempotency SET lease_until=NOW(3)+INTERVAL ? MICROSECOND "
    "WHERE appid=? AND idem_key=? AND owner=? AND state=0";
// The condition state=0 makes the first settlement stand: a later one matches no row and
// overwrites nothing.
const std::string kSettle =
    "UPDATE thirdparty.idempotency SET state=?,status=?,headers=?,body=?,log_id=? "
    "WHERE appid=? AND idem_key=? AND owner=? AND state=0";
// Deletes the row instead of marking it, so that the next request with the key can claim it
// afresh.
const std::string kRelease =
    "DELETE FROM thirdparty.idempotency WHERE appid=? AND idem_key=? AND owner=? AND state=0";
// Must equal the LIMIT in kPurge: purge() takes a smaller count as the sign that nothing is left,
// so a lower LIMIT alone would end each run after its first batch.
constexpr std::int64_t kPurgeBatch = 1000;
// At most 200 * 1000 = 200000 rows in one run.
constexpr int kPurgeBatchesPerRun = 200;  // the rest waits for the next run
const std::string kPurge =
    "DELETE FROM thirdparty.idempotency WHERE expires_at<NOW(3) AND (state<>0 OR lease_until<NOW(3)) LIMIT 1000";
const std::string kPurgeLock = "idempotencyPurge";
constexpr std::chrono::milliseconds kPurgeLockLife{60'000};
// Compares and deletes in one script, which Redis runs atomically. With a separate GET and DEL the
// lock could lapse in between, and the DEL would remove the lock of another process.
const std::string kUnlockScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// Values of the state column. The statements above spell kInFlight as a literal 0, and stored rows
// carry these numbers, so they cannot be renumbered here alone.
enum State : std::int64_t { kInFlight = 0, kKept = 1, kNotKept = 2 };

const std::string kInFlightDetail = "处理中，请稍候再试";
const std::string kNotKeptDetail = "已完成，应答未保存";

// A fresh token for each claim or purge lock: 16 random bytes, 32 hex digits. It throws when no
// random bytes can be had, because two holders sharing a token could renew, settle or release each
// other's row.
std::string newOwner() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  return zxbase::LowerHex(bytes.data(), bytes.size());
}

// The statements count their intervals in MICROSECOND: 1500 ms becomes 1500000.
std::int64_t micros(std::chrono::milliseconds d) { return d.count() * 1000; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A list of pairs and not an object, so that the order and repeated names survive: two Vary
// headers give two entries.
std::string encodeHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::json::array list;
  for (const auto& [name, value] : headers) list.push_back(boost::json::array{name, value});
  return boost::json::serialize(list);
}

// Text that is not a JSON array yields no headers, and an entry that is not a pair of strings is
// skipped, so a damaged column costs headers but not the whole replay.
std::vector<std::pair<std::string, std::string>> decodeHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    const auto* pair = item.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) continue;
    out.emplace_back(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
  }
  return out;
}

std::string text(const zxbase::mysql::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : zxbase::ToText(it->second);
}

// A column absent from the row reads as 0, which for state is the same as kInFlight.
std::int64_t number(const zxbase::mysql::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? 0 : zxbase::ToInt64(it->second);
}

// What a claim attempt found.
struct Found {
  // Starts as kFailed, so the plain Found{} returned after a MySQL error means failure. These
  // names are apart from State's: Found::kInFlight is 3 while State's kInFlight is 0, so the two
  // must not be mixed.
  enum Kind { kClaimed, kReplay, kConflict, kInFlight, kNotKept, kFailed } kind = kFailed;
  Reply reply;  // kReplay
};

// Claims (appid, key) for `c`, or says why not. A few rounds, as a row may
// be purged or taken between two statements.
asio::awaitable<Found> acquire(zxbase::mysql::Mysql& db, const Settings& s, const Claim& c,
                               const std::string& fingerprint) {
  // A new round starts when the row vanished, was dropped as expired, or was taken by someone else
  // first. After three the caller is told that the call is in progress, which invites a later
  // retry.
  for (int round = 0; round < 3; ++round) {
    std::string claim = kClaim;
    Args claimArgs{c.appid, c.key, fingerprint, c.owner, micros(s.lease), micros(s.ttl)};
    const zxbase::mysql::ExecOutcome inserted = co_await db.ExecBySqlByTx(nullptr, std::move(claim), std::move(claimArgs));
    if (!inserted.result) co_return Found{};
    if (inserted.result->RowsAffected == 1) co_return Found{Found::kClaimed, {}};

    std::string find = kFind;
    Args findArgs{c.appid, c.key};
    const zxbase::mysql::RowList rows = co_await db.SelectBySql(std::move(find), std::move(findArgs));
    if (!rows) co_return Found{};
    if (rows->empty()) continue;  // purged since
    const zxbase::mysql::Row& row = rows->front();
    const std::int64_t state = number(row, "state");
    const bool lapsed = number(row, "lapsed") != 0;
    // Comes before the fingerprint test, so an expired key may be used again for a different
    // request. An expired row whose holder still renews its lease goes on below and ends as in
    // flight. The DELETE repeats these conditions because the row may have changed since it was
    // read.
    if (number(row, "expired") != 0 && (state != kInFlight || lapsed)) {
      std::string drop = kDropExpired;
      Args dropArgs{c.appid, c.key};
      if (co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(drop), std::move(dropArgs)) < 0) co_return Found{};
      continue;
    }
    // Tested before any state, so that a different request under the same key never receives the
    // reply stored for the first.
    if (text(row, "fingerprint") != fingerprint) co_return Found{Found::kConflict, {}};
    if (state == kKept) {
      Reply kept;
      kept.status = static_cast<int>(number(row, "status"));
      kept.headers = decodeHeaders(text(row, "headers"));
      kept.body = text(row, "body");
      co_return Found{Found::kReplay, std::move(kept)};
    }
    if (state == kNotKept) co_return Found{Found::kNotKept, {}};
    if (!lapsed) co_return Found{Found::kInFlight, {}};
    // Its holder is gone. A charge it was committing holds the row: the
    // update waits for it, then finds the row settled.
    std::string takeOver = kTakeOver;
    Args takeArgs{c.owner, micros(s.lease), c.appid, c.key};
    const std::int64_t taken = co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(takeOver), std::move(takeArgs));
    if (taken < 0) co_return Found{};
    // Of two requests after the same lapsed row, the first update moves lease_until forward, so
    // the second matches nothing and gets 0. It then reads the row again in the next round.
    if (taken == 1) co_return Found{Found::kClaimed, {}};
  }
  co_return Found{Found::kInFlight, {}};
}

// Settles the claim outside any transaction; false when MySQL failed.
asio::awaitable<bool> settle(zxbase::mysql::Mysql& db, const Claim& c, State state, const Reply& reply) {
  std::string q = kSettle;
  const bool keep = state == kKept;
  // A reply that is not kept leaves only its status, with headers and body empty. The log id is 0,
  // as no charge is tied to this settlement.
  Args args{std::int64_t{state}, std::int64_t{reply.status}, keep ? encodeHeaders(reply.headers) : std::string(),
            keep ? reply.body : std::string(), std::int64_t{0}, c.appid, c.key, c.owner};
  // Zero rows count as success: the row was settled earlier or is no longer this owner's, and
  // either way nothing is left to do.
  co_return co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(q), std::move(args)) >= 0;
}

// The result is dropped: should the delete fail, the row stays in flight until its lease lapses,
// and the next request with the key takes it over.
asio::awaitable<void> release(zxbase::mysql::Mysql& db, const Claim& c) {
  std::string q = kRelease;
  Args args{c.appid, c.key, c.owner};
  (void)co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(q), std::move(args));
}

// Renews a claim every third of its lease until stopped or no longer held.
struct Renewal {
  explicit Renewal(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Needed beside the timer's cancel, which only wakes a wait under way. When Stop comes while the
  // update is running there is no wait to cancel, and this flag ends the loop instead.
  bool stopped = false;
};

// Shares ownership of the renewal and the claim, since it may still be in a query after the
// request has ended. The database is only referenced and must outlive it.
asio::awaitable<void> renew(zxbase::mysql::Mysql& db, std::shared_ptr<Renewal> renewal,
                            std::shared_ptr<const Claim> c, std::chrono::milliseconds lease) {
  while (!renewal->stopped) {
    // With a lease of 30 s this renews every 10 s, so one failed renewal still leaves time for
    // another. as_tuple hands a cancelled wait back as a value instead of throwing.
    renewal->timer.expires_after(lease / 3);
    (void)co_await renewal->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (renewal->stopped) break;
    std::string q = kRenew;
    Args args{micros(lease), c->appid, c->key, c->owner};
    // Only 0 ends the loop. A negative result means MySQL failed, and the renewal is tried again
    // after the next third.
    if (co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(q), std::move(args)) == 0) break;  // settled or lost
  }
}

// Stops the renewal on every way out of the request.
class RenewalGuard {
 public:
  RenewalGuard(zxbase::mysql::Mysql& db, std::shared_ptr<const Claim> c, std::chrono::milliseconds lease,
               const asio::any_io_executor& ex)
      : renewal_(std::make_shared<Renewal>(ex)) {
    asio::co_spawn(ex, renew(db, renewal_, std::move(c), lease), asio::detached);
  }
  // A copy would share the renewal, and its destructor would stop it for the original too.
  RenewalGuard(const RenewalGuard&) = delete;
  RenewalGuard& operator=(const RenewalGuard&) = delete;
  ~RenewalGuard() { Stop(); }
  // May be called twice: Run stops the renewal before it settles the row, and the destructor calls
  // this again.
  void Stop() {
    renewal_->stopped = true;
    renewal_->timer.cancel();
  }

 private:
  std::shared_ptr<Renewal> renewal_;
};

// Deletes expired rows in batches, when no other process does: the lock is
// held for the run (and lapses by itself should the process die in it).
asio::awaitable<void> purge(zxbase::mysql::Mysql& db) {
  const std::string token = newOwner();
  std::vector<std::string> lock = {"SET", kPurgeLock, token, "NX", "PX", std::to_string(kPurgeLockLife.count())};
  zxbase::redis::Reply got = co_await zxbase::redis::Command("other", kPurgeLock, std::move(lock));
  // NX makes Redis answer nil while another process holds the lock; a null reply means that the
  // command failed. Neither is an error for the request that set off the purge.
  if (!got || got->type == REDIS_REPLY_NIL) co_return;
  std::int64_t removed = 0;
  for (int batch = 0; batch < kPurgeBatchesPerRun; ++batch) {
    std::string q = kPurge;
    Args none;
    const std::int64_t n = co_await db.UpdateOrDeleteBySqlByTx(nullptr, std::move(q), std::move(none));
    if (n > 0) removed += n;
    // A short batch means that no expired rows remain. A failed statement gives a negative count
    // and ends the run here as well.
    if (n < kPurgeBatch) break;
  }
  std::vector<std::string> unlock = {"EVAL", kUnlockScript, "1", kPurgeLock, token};
  (void)co_await zxbase::redis::Command("other", kPurgeLock, std::move(unlock));
  if (removed > 0) zxlog::PlainLine("idempotency keys purged: " + std::to_string(removed));
}

// A life of 24 h gives a purge every 60 s, one of 200 ms a purge every second.
std::chrono::milliseconds purgeEvery(const Settings& s) {
  return std::clamp(s.ttl, std::chrono::milliseconds(1000), std::chrono::milliseconds(60'000));
}

// Starts a purge when this process has not tried one for purgeEvery.
void maybePurge(zxbase::mysql::Mysql& db, const Settings& s, const asio::any_io_executor& ex) {
  // Shared by all threads and starting at 0, so the first claim of the process already tries a
  // purge.
  static std::atomic<std::int64_t> due{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t expected = due.load();
  // Threads that read the same due time race to replace it; the exchange succeeds for one of them,
  // and the others return without starting a purge.
  if (now < expected || !due.compare_exchange_strong(expected, now + purgeEvery(s).count())) return;
  asio::co_spawn(ex, purge(db), asio::detached);
}

void writeReplay(Request& r, const Reply& kept) {
  // Stored headers are added one by one so that repeated names stay repeated, while the replay
  // mark is set, so it appears once.
  r.SetStatus(kept.status);
  for (const auto& [name, value] : kept.headers) r.ReplyHeader().Add(name, value);
  r.ReplyHeader().Set(std::string(kReplayedHeader), "true");
  r.Write(kept.body);
}

// A failure as its caller was answered.
Reply failureReply(const platform::errors::ErrorPtr& err) {
  Reply failure;
  failure.headers.emplace_back("Content-Type", "application/json");
  failure.body = middleware::ErrorReplyBody(middleware::AnsweredRecord(err));
  return failure;
}

// The outcome of the call, kept in its claim once the chain has run.
asio::awaitable<void> settleAfter(Request& r, zxbase::mysql::Mysql& db, const Claim& c, const Reply& written,
                                  bool escaped, bool wholeSeen) {
  // Freed rather than kept: a call that failed inside the gateway, a call
  // whose caller left (its forwarding was cut for that), and a call that was
  // not admitted (nothing was forwarded). A charge that committed has settled
  // the row already, and a release leaves a settled row alone.
  if (escaped || (r.Error() && (r.Cancelled() || platform::errors::CodeOf(r.Error()).code == 1003))) {
    // Once the row is gone, a retry with the same key runs the handler again.
    co_await release(db, c);
    co_return;
  }
  // Other failures are kept like replies: a repeat receives the same error instead of being
  // forwarded a second time.
  if (r.Error()) {
    const Reply failure = failureReply(r.Error());
    (void)co_await settle(db, c, kKept, failure);
    co_return;
  }
  (void)co_await settle(db, c, wholeSeen ? kKept : kNotKept, written);
}

}  // namespace

Settings FromServer(const platform::http::ServerSettings& s) {
  return Settings{s.IdempotencyTTL, s.IdempotencyMaxBody, s.IdempotencyLease};
}

// Takes the key bare or as a quoted string; both forms give the same key, so abc and "abc" claim
// the same row. A header sent more than once is refused, as it would leave open which value
// counts.
std::optional<std::string> ParseKey(const std::vector<std::string_view>& values) {
  if (values.size() != 1) return std::nullopt;
  const std::string_view v = trimBlanks(values.front());
  std::string key;
  if (!v.empty() && v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return std::nullopt;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      char ch = v[i];
      if (ch == '\\') {
        // A backslash may only escape a quote or another backslash, and the closing quote cannot
        // be the escaped character. For "a\" with its 4 characters, the backslash is at i = 2 and
        // i + 2 reaches the size, so the key is refused.
        if (i + 2 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
        ch = v[++i];
      } else if (ch == '"' || ch < 0x20 || ch > 0x7e) {
        return std::nullopt;
      }
      key.push_back(ch);
    }
  } else {
    for (char ch : v) {
      // Narrower than the quoted form, which also admits the space, 0x20. Bytes from 0x80 up fail
      // one of the two tests whether char is signed or not.
      if (ch < 0x21 || ch > 0x7e) return std::nullopt;
    }
    key = std::string(v);
  }
  // Measured after the quotes and escapes are gone: 255 characters pass, 256 do not.
  if (key.empty() || key.size() > 255) return std::nullopt;
  return key;
}

std::string Fingerprint(std::string_view method, std::string_view path, std::string_view rawQuery,
                        std::string_view body) {
  std::string query;
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const std::optional<std::string> name = platform::http::PercentDecode(pair.substr(0, pair.find('=')), true);
    // A retry may be signed anew, so these two may differ between repeats of one request:
    // a=1&timestamp=5&b=2&sign=x is hashed as a=1&b=2. Names are compared decoded, but the other
    // pairs go in as sent and in their order, so a reordered query counts as a different request.
    if (name && (*name == "sign" || *name == "timestamp")) continue;
    if (!query.empty()) query.push_back('&');
    query.append(pair);
  }
  // Each part with its length first, so that no two requests run together.
  const std::string bodyDigest = middleware::Sha256Hex(body);
  // POST, /pay and a=1 give 4:POST4:/pay3:a=1, followed by the body digest with its own length.
  std::string all;
  for (std::string_view part : {method, path, std::string_view(query), std::string_view(bodyDigest)}) {
    all.append(std::to_string(part.size())).append(":").append(part);
  }
  return middleware::Sha256Hex(all);
}

bool KeptHeader(std::string_view name) {
  static constexpr std::string_view kKept[] = {
      "Content-Type", "Content-Encoding", "Content-Language", "Content-Disposition", "Cache-Control",
      "ETag",         "Last-Modified",    "Expires",          "Vary",                "Location"};
  // A list of what may be stored, so any header not named here, Set-Cookie for one, is missing
  // from a replay.
  for (std::string_view k : kKept) {
    if (platform::http::SameName(name, k)) return true;
  }
  return false;
}

Claim::Claim(std::string appid, std::string key, std::string owner, std::uint64_t maxBody)
    : appid(std::move(appid)), key(std::move(key)), owner(std::move(owner)), maxBody(maxBody) {}

// Settles within the charge's own transaction, so that both commit or neither does. Until that
// transaction ends the updated row stays locked, which is what a takeover waits for. False means
// that the update failed or that the claim is no longer held.
asio::awaitable<bool> Claim::SettleInTx(zxbase::mysql::Mysql& db, zxbase::mysql::Tx& tx,
                                        std::shared_ptr<const Reply> reply, std::int64_t logId) {
  const bool keep = reply->body.size() <= maxBody;
  std::string q = kSettle;
  Args args{std::int64_t{keep ? kKept : kNotKept},
            std::int64_t{reply->status},
            keep ? encodeHeaders(reply->headers) : std::string(),
            keep ? reply->body : std::string(),
            logId,
            appid,
            key,
            owner};
  const bool ok = co_await db.UpdateOrDeleteBySqlByTx(&tx, std::move(q), std::move(args)) == 1;
  // Records that the update matched, not that the transaction committed; Run therefore does not
  // rely on it alone when the request failed.
  settled_ = settled_ || ok;
  co_return ok;
}

// Collects the reply's body as it passes, for settleAfter to store. The tap holds a bare this, so
// the claim must outlive the reply's reading.
void Claim::Watch(proxyClient::BackendReply& reply) {
  reply.Tap([this](std::string_view piece) {
    if (!seenWhole_) return;
    // With maxBody 10, pieces of 6 and 5 bytes make 11: what was gathered is dropped and later
    // pieces are ignored, so a part of a body is never stored as the whole.
    if (seen_.size() + piece.size() > maxBody) {
      seenWhole_ = false;
      seen_.clear();
      return;
    }
    seen_.append(piece);
  });
}

std::shared_ptr<Claim> ClaimOf(const Request& r) { return r.Value<Claim>(kContextKey); }

// The keyed handler's work for one request; a friend of Claim.
class Holder {
 public:
  static asio::awaitable<void> Run(Request& r, zxbase::mysql::Mysql& db, const Settings& s,
                                   const platform::http::Step& handler) {
    const std::shared_ptr<router::GContext> ctx = router::GetGContext(r);
    const std::vector<std::string_view> values = r.Headers().Values(kHeader);
    // Only a verified caller's key counts; a request already failed goes on
    // to its answer.
    if (values.empty() || r.Error() || !ctx || ctx->VerifiedAppid.empty()) {
      co_await handler(r);
      co_return;
    }
    const std::optional<std::string> key = ParseKey(values);
    if (!key) {
      r.SetError(gatecode::NewErrorWithCode(1006, {std::string(kHeader)}));
      co_return;
    }
    platform::http::Body body = co_await r.ReadBody();
    if (!body.whole) {  // the body cannot be forwarded either: no claim for it
      co_await handler(r);
      co_return;
    }
    // Reading took the body from the request; it is put back so that the handler can still forward
    // it.
    r.ReplaceBody(body.bytes);
    const std::string fingerprint = Fingerprint(r.Method(), r.Path(), r.RawQuery(), body.bytes);
    body.bytes.clear();
    auto claim = std::make_shared<Claim>(ctx->VerifiedAppid, *key, newOwner(), s.maxBody);

    Found found = co_await acquire(db, s, *claim, fingerprint);
    switch (found.kind) {
      case Found::kClaimed:
        break;
      case Found::kReplay:
        writeReplay(r, found.reply);
        co_return;
      case Found::kConflict:
        r.SetError(gatecode::NewErrorWithCode(1008));
        co_return;
      case Found::kInFlight:
        r.SetError(gatecode::NewErrorWithCode(1009, {kInFlightDetail}));
        co_return;
      case Found::kNotKept:
        r.SetError(gatecode::NewErrorWithCode(1009, {kNotKeptDetail}));
        co_return;
      case Found::kFailed:
        // Refused instead of run without a claim: a repeat could not be recognised then and might
        // be forwarded twice.
        r.SetError(gatecode::NewErrorWithCode(1000, {"idempotency key could not be claimed"}));
        co_return;
    }

    // Must precede the handler, since code inside it reaches the claim through ClaimOf.
    r.SetValue(kContextKey, claim);
    maybePurge(db, s, r.Executor());
    RenewalGuard renewal(db, claim, s.lease, r.Executor());
    std::exception_ptr failure;
    try {
      co_await handler(r);
    } catch (...) {
      // Held until after the settlement, because co_await is not allowed inside a catch block.
      failure = std::current_exception();
    }
    renewal.Stop();
    // A failure is kept even after a settlement in a charge's transaction:
    // the update finds the row settled when that transaction committed.
    if (!claim->settled_ || r.Error() || failure) {
      Reply written;
      // Status 0 means that the handler set none; it is stored as 200.
      written.status = r.Status() == 0 ? 200 : r.Status();
      for (const auto& [name, value] : r.ReplyHeader().Entries()) {
        if (KeptHeader(name)) written.headers.emplace_back(name, value);
      }
      written.body = std::move(claim->seen_);
      co_await settleAfter(r, db, *claim, written, failure != nullptr, claim->seenWhole_);
    }
    // Thrown on once the claim has been released, so the layers outside see the same exception as
    // without a key.
    if (failure) std::rethrow_exception(failure);
  }
};

platform::http::Step Keyed(zxbase::mysql::Mysql& db, Settings settings, platform::http::Step handler) {
  // The database is captured by reference and must outlive the step. Run in turn refers to the
  // settings and handler inside this closure, so the step must stay alive while its requests run.
  return [&db, settings, handler = std::move(handler)](Request& r) { return Holder::Run(r, db, settings, handler); };
}

}  // namespace idempotency
