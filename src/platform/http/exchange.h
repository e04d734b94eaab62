#pragma once
// Internal to the server: one request and its reply on a connection.
//
// An Exchange is made fresh for each request. It reads the head within the
// server's limits (MaxHeaderBytes, the read deadline), turns it into the
// record's Head or a status to refuse with, reads the body for the chain
// (ClientMaxBodySize, the same deadline, "100 Continue" when the caller asked
// for it and no reply has begun) and, as the record's connection, hands the
// reply to its ReplyWriter. End() settles what becomes of the connection:
// the body the chain left unread is read away so the next request can be
// parsed, unless the caller still waits for "100 Continue".
//
//   Exchange ex(line, settings, draining, Clock::now() + settings.ReadTimeout);
//   Exchange::Arrival arrival = co_await ex.ReadHead();
//   if (!arrival.head) { if (arrival.refusal != 0) co_await ex.Refuse(arrival.refusal); return; }
//   Request r(std::move(*arrival.head), &ex, chain, handler);
//   ex.Watch(watch);                       // started once the body is read
//   co_await r.Next();
//   co_await ex.Finish(r);
//   Fate fate = co_await ex.End();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/caller_watch.h"
#include "platform/http/line.h"
#include "platform/http/reply_writer.h"
#include "platform/http/request.h"
#include "platform/http/settings.h"

namespace platform::http {

class Exchange final : public detail::Connection {
 public:
  // The head as read: the record's Head, or none, with the status to refuse
  // the request with (400, 431), or 0 when the caller left or time ran out.
  struct Arrival {
    std::optional<Request::Head> head;
    int refusal = 0;
  };

  // `line`, `settings` and `draining` must outlive the exchange; the request
  // must have been read whole by `readBy`.
  Exchange(Line& line, const ServerSettings& settings, const std::atomic<bool>& draining,
           Clock::time_point readBy);

  [[nodiscard]] boost::asio::awaitable<Arrival> ReadHead();
  boost::asio::awaitable<void> Refuse(int status) { return writer_.Refuse(status); }
  // Starts `watch` once the body has been read (at once when it has); the
  // watch must outlive the chain.
  void Watch(CallerWatch& watch);
  // The caller went away: nothing more is written.
  void CallerGone() { Worsen(fate_, Fate::kBroken); }
  // Completes the reply after the chain.
  boost::asio::awaitable<void> Finish(Request& r);
  // Reads away the unread body when the connection is to be kept.
  [[nodiscard]] boost::asio::awaitable<Fate> End();

  [[nodiscard]] std::uint64_t BytesIn() const { return bodyRead_; }
  [[nodiscard]] std::uint64_t BytesOut() const { return writer_.BytesOut(); }

  // detail::Connection
  boost::asio::awaitable<Body> ReadBody() override;
  boost::asio::awaitable<void> Flush(Request& r) override;
  boost::asio::any_io_executor Executor() override { return line_.sock.get_executor(); }

 private:
  enum class Continue {
    kNotAsked,
    kOwed,  // the caller sent "Expect: 100-continue" and waits for it
    kSent,
  };
  enum class BodyState {
    kUnread,     // more may come
    kWhole,      // read to its end
    kCut,        // reading stopped: size limit, time, or the caller
    kMalformed,  // the framing is not HTTP: the reply becomes 400
  };

  [[nodiscard]] bool bodyDone() const { return parser_.is_done(); }
  // Reads the body on into `bytes` until its end or a failure.
  boost::asio::awaitable<void> readRest(std::string& bytes);
  // Counts this request's chunk extensions and trailers against
  // kFramingAllowance; beyond it `ec` is set.
  void countChunkExtensions(std::string_view extensions, boost::system::error_code& ec);
  void countTrailers(boost::system::error_code& ec);

  Line& line_;
  const ServerSettings& settings_;
  const std::atomic<bool>& draining_;
  const Clock::time_point readBy_;
  Fate fate_ = Fate::kClose;
  ReplyWriter writer_{line_.sock, fate_, draining_};
  Continue continue_ = Continue::kNotAsked;
  BodyState body_ = BodyState::kUnread;
  CallerWatch* watch_ = nullptr;
  std::uint64_t bodyRead_ = 0;
  std::size_t framingBytes_ = 0;  // chunk extension and trailer bytes
  std::size_t headerFields_ = 0;  // fields of the head; later ones are trailers
  // The parser's chunk header callback; it must outlive the parser.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader_ =
      [this](std::uint64_t, std::string_view extensions, boost::system::error_code& ec) {
        countChunkExtensions(extensions, ec);
      };
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
};

}  // namespace platform::http
