#pragma once
// The Graylog hook: sends the logger's records to a Graylog server as GELF 1.1
// messages, over UDP (gzip, chunked when large) or HTTP (a JSON body each).
// Fire() only copies the record into a queue of 1024 and never waits; a
// sender thread of the hook builds and writes the messages. A record that
// finds the queue full is handed to a waiter thread of the hook, which waits
// up to the time-out for room on its behalf. Nothing is retried: a message that
// cannot be sent is reported on standard output and dropped.
//
//   auto hook = zxlog::graylog::NewAsyncGraylogHook("");
//   hook->ReadConfig([] { return zxlog::graylog::HookSettings{"127.0.0.1:12201", "gw", false, 500}; });
//   logger.AddHook(hook);          // every record is now also sent
//   hook->Flush();                 // sends what is queued on this thread
//
// Thread safety: every operation may be called from any thread; settings and
// writer are replaced as a whole, so a message is sent entirely with either
// the old or the new writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zxlog/logger.h"

namespace zxlog::graylog {

// A failure's text; nothing on success.
using Err = std::optional<std::string>;

// One GELF message; encoded with its twelve keys in this order.
struct Message {
  std::string Version = "1.1";
  std::string Host;
  std::string Pwd;
  std::string Alias;
  std::string Short;
  std::string Full;
  std::string TraceId;
  std::int64_t TimeUnixMs = 0;  // encoded as seconds with milliseconds: 1726000000.123
  std::int32_t Level = 0;       // encoded as a decimal text
  std::string Facility;
  zxlog::Fields Extra;   // null when empty
  zxlog::Fields Fields;  // null when empty
};

// The message's JSON text (no line feed), or the failure when a value has no
// JSON form.
[[nodiscard]] Err EncodeMessage(const Message& m, std::string& out);

class GELFWriter {
 public:
  virtual ~GELFWriter() = default;
  [[nodiscard]] virtual Err WriteMessage(const Message& m) = 0;
};

enum class CompressType : int { kGzip = 0, kZlib = 1, kNone = 2 };

inline constexpr std::size_t kChunkSize = 1420;                // largest datagram
inline constexpr std::size_t kChunkDataSize = kChunkSize - 12;  // 1408 data bytes per chunk
inline constexpr std::size_t kMaxChunks = 255;

// GELF over UDP on a socket connected to the server. Compresses each message
// on its own; its lock is held for the whole of one message, so the chunks of
// two messages never interleave.
class UDPWriter final : public GELFWriter {
 public:
  ~UDPWriter() override;
  [[nodiscard]] Err WriteMessage(const Message& m) override;

  // Set before the first message; the gateway keeps gzip at level 1.
  CompressType CompressionType = CompressType::kGzip;
  int CompressionLevel = 1;

 private:
  friend std::pair<std::shared_ptr<GELFWriter>, Err> NewWriter(const std::string& addr);
  explicit UDPWriter(int fd) : fd_(fd) {}
  [[nodiscard]] Err writeChunked(const std::string& zBytes);

  std::mutex mu_;
  int fd_;
};

// GELF over HTTP: one POST of the JSON per message, 10 seconds at most; only
// the status 204 counts as delivered.
class HTTPWriter final : public GELFWriter {
 public:
  explicit HTTPWriter(std::string addr) : addr_(std::move(addr)) {}
  [[nodiscard]] Err WriteMessage(const Message& m) override;

 private:
  std::string addr_;
};

// An HTTPWriter for an address beginning with "http", else a UDPWriter on a
// socket connected to `addr` (host:port; a missing port or a host that does
// not resolve is the error).
[[nodiscard]] std::pair<std::shared_ptr<GELFWriter>, Err> NewWriter(const std::string& addr);

// What a reload hands the hook.
struct HookSettings {
  std::string address;  // empty: keep the writer
  std::string alias;
  bool caller = false;
  std::int64_t timeoutMs = 500;
};

class GraylogHook final : public Hook {
 public:
  ~GraylogHook() override;

  // Copies the record into the queue without waiting (so an I/O thread may
  // log). When the queue is full the copy waits, on the hook's waiter thread,
  // at most Timeout milliseconds for room, behind the copies already waiting;
  // one that finds no room by then, or that finds kHandOffSize copies already
  // waiting, is dropped with "队列等待超时%+v\n" on standard output. Sets the
  // record's calling site to GetRun()'s result when Caller is on, clears it
  // otherwise.
  void Fire(Record& record) override;

  // Sends every queued message on the calling thread and returns when the
  // queue is empty.
  void Flush() override;

  // Applies the settings that `getAddr` returns; a non-empty address makes a
  // new writer (a failed one keeps the previous writer).
  void ReadConfig(const std::function<HookSettings()>& getAddr);

  [[nodiscard]] Err SetWriter(std::shared_ptr<GELFWriter> writer);
  [[nodiscard]] std::shared_ptr<GELFWriter> Writer() const;

  // The calling site to report for `record`: the site where it was issued,
  // which lies outside the logger and this hook; none for plain lines.
  [[nodiscard]] std::optional<CallSite> GetRun(const Record& record) const;

  // The message for `record` as the sender builds it (time stamp: now).
  [[nodiscard]] Message BuildMessage(const Record& record) const;

  const std::string Host;  // the machine's first non-loopback IPv4 address
  const std::string Pwd;   // the program's path as started, or empty

  static constexpr std::size_t kQueueSize = 1024;
  static constexpr std::size_t kHandOffSize = 1024;

 private:
  friend std::shared_ptr<GraylogHook> NewAsyncGraylogHook(const std::string& addr);
  GraylogHook(std::string host, std::string pwd);

  struct Settings {
    std::string alias;
    bool caller = false;
    std::int64_t timeoutMs = 500;
  };
  [[nodiscard]] std::shared_ptr<const Settings> settings() const;
  void setGraylogAddr(const std::string& addr);
  void sendEntry(const Record& record);
  void senderLoop();
  void waiterLoop();
  // Takes the oldest queued record (or, with the queue empty, the oldest
  // waiting for room) into `out`; queueMu_ must be held.
  bool take(Record& out);
  // Marks a taken record as sent.
  void sent();

  mutable std::mutex stateMu_;  // guards settings_ and writer_
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<GELFWriter> writer_;

  std::mutex queueMu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable idle_;
  std::deque<Record> queue_;
  struct Waiting {
    Record record;
    std::chrono::steady_clock::time_point due;
  };
  std::condition_variable handedOff_;
  std::deque<Waiting> waiting_;  // found the queue full; oldest first
  int inFlight_ = 0;  // taken from the queue, not yet sent
  bool stopping_ = false;
  std::thread sender_;
  std::thread waiter_;
};

// A hook with its queue and an empty Extra; starts the sender thread. With a
// non-empty `addr` the writer is set from it.
[[nodiscard]] std::shared_ptr<GraylogHook> NewAsyncGraylogHook(const std::string& addr);

// The machine's first IPv4 address that is not loopback, on an interface that
// is up and not loopback, in the order the system lists them; "" when none.
[[nodiscard]] std::string InternalIp();

// The "Can't create Gelf logger" line written to standard error when a writer
// cannot be made: time, level, msg and error as key=value pairs.
[[nodiscard]] std::string GelfFailureLine(std::chrono::system_clock::time_point when,
                                          std::string_view error);

}  // namespace zxlog::graylog
