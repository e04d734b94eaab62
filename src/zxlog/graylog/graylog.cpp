/*
 * Ships log records to a Graylog server from a background thread, so that the logging call waits
 * for no network write. Fire puts a copy of the record in a bounded queue, and senderLoop takes it
 * out, builds the message and writes it. When the queue is full, records go to a second bounded
 * list, from which waiterLoop moves them on or drops them once their time is up. Flush drains both
 * on the caller's thread. queueMu_ guards the two lists, the in-flight count and the stop flag;
 * stateMu_ guards the writer and the settings.
 */
#include "zxlog/graylog/graylog.h"

#include "platform/metrics/metrics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace zxlog::graylog {
namespace {

// Takes its own copy, so text and newline go out in a single WriteFd call.
void toStdout(std::string line) {
  line.push_back('\n');
  (void)WriteFd(STDOUT_FILENO, line);
}

// The first command-line argument of this process, or "".
std::string programPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments in this file end with a NUL byte, so reading up to the first NUL yields argument
  // zero. If the file can't be opened, the string stays empty.
  std::getline(in, first, '\0');
  return first;
}

// Go-style quoting (%q) for the text line of the failure report.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes become hex, for instance 0x01 gives \x01. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// One byte outside the plain set quotes the whole text: a time stamp is quoted for its colons,
// while "error" stays bare. An empty text comes back empty, without quotes.
std::string quoteIfNeeded(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return quote(s);
  }
  return std::string(s);
}

// "2024-09-10 08:39:07.123456789 +0800 CST"
std::string dumpTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
            1000000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char a[32], b[32];
  std::strftime(a, sizeof a, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(b, sizeof b, "%z %Z", &tm);
  char out[96];
  // The nanoseconds are padded to nine digits, so 5 ns prints as .000000005 and not as .5.
  std::snprintf(out, sizeof out, "%s.%09lld %s", a, static_cast<long long>(ns), b);
  return out;
}

// A dump of a queued record showing each member by name and value.
std::string dump(const Record& r) {
  std::string out = "&{Data:map[";
  bool first = true;
  for (const auto& [name, value] : r.fields) {
    if (!first) out.push_back(' ');
    first = false;
    out += name + ":";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += v;
          } else {
            detail::AppendPlain(out, v);
          }
        },
        value);
  }
  out += "] Time:" + dumpTime(r.time);
  out += " Level:" + std::string(LevelName(r.level));
  out += " Caller:";
  if (r.site) {
    out += "&{Function:" + r.site->function + " File:" + r.site->file +
           " Line:" + std::to_string(r.site->line) + "}";
  } else {
    out += "<nil>";
  }
  out += " Message:" + r.message;
  out += " Context:";
  out += r.traceId.empty() ? "<nil>" : "{TraceID:" + r.traceId + "}";
  return out + "}";
}

}  // namespace

std::string GelfFailureLine(std::chrono::system_clock::time_point when, std::string_view error) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string t = stamp;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    t += "Z";
  } else {
    char zone[40];
    // The sign is written apart and the digits come from the absolute value: an offset of -12600
    // seconds gives 3 hours and 30 minutes, hence "-03:30".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  std::labs(off) % 3600 / 60);
    t += zone;
  }
  return "time=" + quoteIfNeeded(t) + " level=error msg=" + quoteIfNeeded("Can't create Gelf logger") +
         " error=" + quoteIfNeeded(error) + "\n";
}

std::string InternalIp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<ifaddrs*> entries;
  // These pointers lead into the system's list, which therefore may be freed only after the loop
  // below.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) entries.push_back(i);
  // Interfaces in the system's order (by index), each with its addresses.
  std::stable_sort(entries.begin(), entries.end(), [](ifaddrs* a, ifaddrs* b) {
    // The sort is stable, so the addresses of one interface keep their relative order.
    return if_nametoindex(a->ifa_name) < if_nametoindex(b->ifa_name);
  });
  std::string ip;
  for (ifaddrs* i : entries) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || i->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&v4, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ip = inet_ntop(AF_INET, &v4, buf, sizeof buf);
    // The first match wins; without one the result is the empty string.
    break;
  }
  freeifaddrs(list);
  return ip;
}

GraylogHook::GraylogHook(std::string host, std::string pwd)
    : Host(std::move(host)), Pwd(std::move(pwd)), settings_(std::make_shared<const Settings>()) {}

std::shared_ptr<GraylogHook> NewAsyncGraylogHook(const std::string& addr) {
  std::shared_ptr<GraylogHook> hook(new GraylogHook(InternalIp(), programPath()));
  if (!addr.empty()) hook->setGraylogAddr(addr);
  // The threads get a plain pointer: a shared one would keep the hook alive for good, and the
  // destructor that stops them would never run.
  hook->sender_ = std::thread([h = hook.get()] { h->senderLoop(); });
  hook->waiter_ = std::thread([h = hook.get()] { h->waiterLoop(); });
  return hook;
}

GraylogHook::~GraylogHook() {
  {
    std::lock_guard lock(queueMu_);
    // Set under the lock, so that a thread between testing its condition and going to sleep can't
    // miss the wake-up. Both threads return once they see it, and records still queued are not
    // sent; Flush beforehand sends them.
    stopping_ = true;
  }
  notEmpty_.notify_all();
  handedOff_.notify_all();
  notFull_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (waiter_.joinable()) waiter_.join();
}

std::shared_ptr<const GraylogHook::Settings> GraylogHook::settings() const {
  std::lock_guard lock(stateMu_);
  return settings_;
}

void GraylogHook::Fire(Record& record) {
  auto s = settings();
  if (s->caller) {
    record.site = GetRun(record);
  } else {
    record.site.reset();
  }
  Record copy = record;
  std::unique_lock lock(queueMu_);
  // While older records wait for room, a new one may not go straight into the queue, even if a
  // place is free, or it would overtake them.
  if (waiting_.empty() && queue_.size() < kQueueSize) {
    queue_.push_back(std::move(copy));
    lock.unlock();
    notEmpty_.notify_one();
    return;
  }
  // With no timeout set, or with the waiting list full as well, the record is dropped at once.
  // Fire itself does not wait for room.
  if (s->timeoutMs > 0 && waiting_.size() < kHandOffSize) {
    waiting_.push_back({std::move(copy), std::chrono::steady_clock::now() + std::chrono::milliseconds(s->timeoutMs)});
    lock.unlock();
    handedOff_.notify_one();
    return;
  }
  lock.unlock();
  platform::metrics::CountLogRecordDropped("graylog");
  toStdout("队列等待超时" + dump(copy));
}

void GraylogHook::waiterLoop() {
  std::unique_lock lock(queueMu_);
  while (true) {
    handedOff_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Room, or the first waiting record due. A flush may take the records
    // meanwhile, so the first one is looked at afresh after every wake-up.
    while (!stopping_ && !waiting_.empty() && queue_.size() >= kQueueSize &&
           std::chrono::steady_clock::now() < waiting_.front().due) {
      // Copied because the wait releases the lock, and a flush may then remove the front record.
      const auto due = waiting_.front().due;
      notFull_.wait_until(lock, due);
    }
    if (stopping_) return;
    if (waiting_.empty()) continue;  // a flush took them
    Record r = std::move(waiting_.front().record);
    waiting_.pop_front();
    // The loop above also ends when the record is due, so room is checked again; with a timeout of
    // 500 ms and a queue still full after that, the record is dropped.
    if (queue_.size() < kQueueSize) {
      queue_.push_back(std::move(r));
      notEmpty_.notify_one();
      continue;
    }
    // Counting and printing happen without the lock, so Fire and the sender can go on meanwhile.
    lock.unlock();
    platform::metrics::CountLogRecordDropped("graylog");
    toStdout("队列等待超时" + dump(r));
    lock.lock();
  }
}

// The caller must hold queueMu_ and call sent() once per record taken. Removal and the in-flight
// count change under one lock, so Flush can't find the lists empty and miss a record in hand.
// Queued records go first, being older than waiting ones.
bool GraylogHook::take(Record& out) {
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
  } else if (!waiting_.empty()) {
    out = std::move(waiting_.front().record);
    waiting_.pop_front();
  } else {
    return false;
  }
  ++inFlight_;
  return true;
}

void GraylogHook::sent() {
  {
    std::lock_guard lock(queueMu_);
    --inFlight_;
  }
  idle_.notify_all();
}

void GraylogHook::senderLoop() {
  while (true) {
    Record r;
    {
      std::unique_lock lock(queueMu_);
      notEmpty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_ || !take(r)) return;
    }
    sendEntry(r);
    sent();
  }
}

void GraylogHook::Flush() {
  while (true) {
    Record r;
    {
      std::lock_guard lock(queueMu_);
      if (!take(r)) break;
    }
    sendEntry(r);
    sent();
  }
  // A message the sender task took before the queue ran dry is sent by now too.
  std::unique_lock lock(queueMu_);
  idle_.wait(lock, [&] { return inFlight_ == 0 || stopping_; });
}

void GraylogHook::ReadConfig(const std::function<HookSettings()>& getAddr) {
  HookSettings s = getAddr();
  // An empty address keeps the current writer.
  if (!s.address.empty()) setGraylogAddr(s.address);
  auto next = std::make_shared<const Settings>(Settings{s.alias, s.caller, s.timeoutMs});
  std::lock_guard lock(stateMu_);
  settings_ = std::move(next);
}

void GraylogHook::setGraylogAddr(const std::string& addr) {
  auto [writer, err] = NewWriter(addr);
  // On failure the previous writer, if there is one, stays in use.
  if (err) {
    (void)WriteFd(STDERR_FILENO, GelfFailureLine(std::chrono::system_clock::now(), *err));
    return;
  }
  std::lock_guard lock(stateMu_);
  writer_ = std::move(writer);
}

Err GraylogHook::SetWriter(std::shared_ptr<GELFWriter> writer) {
  if (!writer) return "writer can't be nil";
  std::lock_guard lock(stateMu_);
  writer_ = std::move(writer);
  return std::nullopt;
}

std::shared_ptr<GELFWriter> GraylogHook::Writer() const {
  std::lock_guard lock(stateMu_);
  // The caller shares ownership, so a writer replaced during a send lives until that send ends.
  return writer_;
}

std::optional<CallSite> GraylogHook::GetRun(const Record& record) const { return record.site; }

Message GraylogHook::BuildMessage(const Record& record) const {
  auto s = settings();
  Message m;
  m.Host = Host;
  m.Pwd = Pwd;
  m.Alias = s->alias;
  std::string_view text = TrimSpace(record.message);
  auto nl = text.find('\n');
  m.Short = std::string(text.substr(0, nl));
  // "a\nb" gives Short "a" and Full "a\nb". A message of one line, after trimming, sets Short
  // alone.
  if (nl != std::string_view::npos) m.Full = std::string(text);
  // A trace id that is empty or all zeros is left out.
  if (record.traceId.find_first_not_of('0') != std::string::npos) m.TraceId = record.traceId;
  m.TimeUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  m.Level = static_cast<std::int32_t>(record.level);
  if (record.site) {
    m.Extra["file"] = record.site->file;
    m.Extra["line"] = static_cast<std::int64_t>(record.site->line);
    m.Extra["function"] = record.site->function;
  }
  m.Fields = record.fields;
  return m;
}

void GraylogHook::sendEntry(const Record& record) {
  auto writer = Writer();
  if (!writer) {
    toStdout("Can't connect to Graylog");
    return;
  }
  // A failed write is printed and the record is not queued again.
  if (auto err = writer->WriteMessage(BuildMessage(record))) toStdout(*err);
}

}  // namespace zxlog::graylog
