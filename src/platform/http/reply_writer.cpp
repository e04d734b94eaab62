/*
 * Turns a request's reply buffer into bytes on the socket. Flush and Finish both go through
 * send(), which builds the head on first use, wraps the bytes in the framing chosen there and
 * waits for any flushed write to end. A flush then leaves its bytes in pending_ for a posted
 * hand-over, while the final call takes pending_ along and awaits one write of its own. The shared
 * fate is checked before each write starts and worsened when one fails.
 */
#include "platform/http/reply_writer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace platform::http {

namespace asio = boost::asio;

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A blank, control byte or colon inside a name would change how the header line is parsed; head()
// leaves out entries that fail this test.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}

// A header value with CR and LF turned into blanks, so a value cannot split
// the reply.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

ReplyWriter::ReplyWriter(asio::ip::tcp::socket& sock, Fate& fate, const std::atomic<bool>& draining)
    : sock_(sock),
      fate_(fate),
      draining_(draining),
      writeEnded_(sock.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<void> ReplyWriter::Flush(Request& r) { co_await send(r, false); }

asio::awaitable<void> ReplyWriter::Finish(Request& r) {
  if (r.Status() == 0) {
    // The order decides: a handler that ran gives 200 even with an empty buffer or an error set.
    // The error's text and 500 are used only when no handler ran and nothing was buffered, and 404
    // when there is no error either.
    if (r.HandlerRan() || !r.BodyBuffer().empty()) {
      r.SetStatus(200);
    } else if (r.Error()) {
      if (r.BodyBuffer().empty()) r.bodyBuffer_ = r.Error()->Text();
      r.SetStatus(500);
    } else {
      r.SetStatus(404);
    }
  }
  co_await send(r, true);
}

asio::awaitable<void> ReplyWriter::send(Request& r, bool final) {
  // Bytes with no status chosen go out as 200.
  if (!r.HeaderSent() && r.Status() == 0 && !r.BodyBuffer().empty()) r.SetStatus(200);
  const int status = r.Status();
  if (status != 200 && r.BodyBuffer().empty()) r.bodyBuffer_ = std::string(ReasonPhrase(status));

  // What goes before the buffer's bytes (the head, a chunk's size line) and
  // after them. Sent whole, the length is that of the bytes actually sent.
  std::string before = !r.HeaderSent() && status != 0 ? head(r, final) : std::string();
  // Must come after the head() call above, which sets framing_. With kNone the buffered bytes are
  // dropped here, though head() has already used their size for a HEAD reply.
  const std::string_view bytes = framing_ == Framing::kNone ? std::string_view() : r.BodyBuffer();
  std::string after;
  // Empty bytes get no size line, since a chunk of size zero would end the body early. 26 bytes
  // give "1a" and a line end before them.
  if (!bytes.empty() && framing_ == Framing::kChunked) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    before += size;
    after = "\r\n";
  }
  // Two writes at once on one socket could mix their bytes, so the flushed one has to end first.
  co_await settled();
  if (final) {
    if (r.replyBroken_) {
      // A reply that broke off after its head went out must not look whole:
      // no terminating chunk, and the connection closes.
      Worsen(fate_, Fate::kClose);
    } else if (framing_ == Framing::kChunked) {
      after += "0\r\n\r\n";
    }
    // Taking the pending bytes leaves a hand-over that is still posted with nothing to send, so it
    // cannot start a write beside the final one. The clear() is needed because a moved-from string
    // has no guaranteed content.
    std::string pending = std::move(pending_);
    pending_.clear();
    co_await write({pending, before, bytes, after});
  } else {
    pending_ += before;
    pending_ += bytes;
    pending_ += after;
    if (!pending_.empty()) schedule();
  }
  // Emptied only after the bytes were written or copied to pending_; the next flush starts from
  // nothing and repeats none of them.
  r.bodyBuffer_.clear();
}

void ReplyWriter::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  // Posting instead of writing at once lets the coroutine run on, so further flushes before the
  // hand-over join the same pending_ and need no second post.
  asio::post(sock_.get_executor(), [this, alive = std::weak_ptr<int>(life_)] {
    if (alive.expired()) return;
    scheduled_ = false;
    if (inFlight_ || pending_.empty() || fate_ == Fate::kBroken) return;
    inFlight_ = true;
    // The bytes belong to the write, which may outlive the writer.
    auto data = std::make_shared<std::string>(std::move(pending_));
    pending_.clear();
    asio::async_write(sock_, asio::buffer(*data),
                      [this, alive, data](boost::system::error_code ec, std::size_t n) {
                        // Comes before any member is touched, as the writer may be gone by now;
                        // data keeps the bytes alive without it.
                        if (alive.expired()) return;
                        inFlight_ = false;
                        bytesOut_ += n;
                        if (ec) Worsen(fate_, Fate::kBroken);
                        // Wakes a coroutine waiting in settled(), where the cancelled wait arrives
                        // as a plain result, not an exception.
                        writeEnded_.cancel();
                      });
  });
}

// Loops because a posted hand-over may start another write between the wake-up and the coroutine's
// resumption.
asio::awaitable<void> ReplyWriter::settled() {
  while (inFlight_) co_await writeEnded_.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string ReplyWriter::head(Request& r, bool whole) {
  r.headerSent_ = true;
  headSent_ = true;
  const int status = r.Status();
  const bool isHead = r.Method() == "HEAD";
  const bool bodyAllowed =
      !isHead && status != 204 && status != 304 && !(status >= 100 && status < 200);
  HeaderMap& h = r.ReplyHeader();
  // Lengths and codings set by the chain are dropped, so the reply announces just the framing
  // chosen below.
  h.Remove("Content-Length");
  h.Remove("Transfer-Encoding");
  if (!bodyAllowed) {
    framing_ = Framing::kNone;
    // A HEAD reply sent whole still tells the size its body would have had: 120 buffered bytes
    // give Content-Length 120 and no body.
    if (whole && isHead) h.Set("Content-Length", std::to_string(r.BodyBuffer().size()));
  } else if (whole) {
    framing_ = Framing::kLength;
    h.Set("Content-Length", std::to_string(r.BodyBuffer().size()));
  } else if (r.Version() >= 11) {
    framing_ = Framing::kChunked;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    Worsen(fate_, Fate::kClose);  // the end of the body is the end of the connection
  }
  // The fate must be final for this head before the Connection header is derived from it. HTTP/1.1
  // keeps connections open by default, so only HTTP/1.0 needs keep-alive spelled out.
  if (draining_) Worsen(fate_, Fate::kClose);
  if (fate_ != Fate::kKeep) {
    h.Set("Connection", "close");
  } else if (r.Version() < 11) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Add("Date", httpDate());
  std::string out = r.Version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : h.Entries()) {
    if (!validFieldName(name)) continue;
    out += name;
    out += ": ";
    out += fieldValue(value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<void> ReplyWriter::Refuse(int status) {
  // Serves as both the end of the status line and the body: "400 Bad Request" gives Content-Length
  // 15.
  std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  // Named before the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  std::string reply = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await write({reply});
  // Follows the write, because write() sends nothing once the fate is kBroken.
  Worsen(fate_, Fate::kBroken);
}

// Exchange calls this only while no head has gone out. Flushed bytes exist only after a head, so
// there is no write to wait for.
asio::awaitable<void> ReplyWriter::RefuseInstead(Request& r, int status) {
  r.SetStatus(status);
  r.headerSent_ = true;
  headSent_ = true;
  r.bodyBuffer_.clear();
  co_await Refuse(status);
}

asio::awaitable<void> ReplyWriter::Continue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await write({kContinue});
}

// The pieces are views, so the caller's strings must live until the write ends. Pieces left out
// are empty and add no bytes.
asio::awaitable<void> ReplyWriter::write(std::array<std::string_view, 4> pieces) {
  if (fate_ == Fate::kBroken) co_return;
  std::array<asio::const_buffer, 4> buffers;
  for (std::size_t i = 0; i < pieces.size(); ++i) buffers[i] = asio::buffer(pieces[i]);
  auto [ec, n] = co_await asio::async_write(sock_, buffers, asio::as_tuple(asio::use_awaitable));
  // Counted before the error is looked at, so a write that failed midway still adds what it sent.
  bytesOut_ += n;
  if (ec) Worsen(fate_, Fate::kBroken);
}

}  // namespace platform::http
