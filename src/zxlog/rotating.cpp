/*
 * Appends lines to one file and, when the next line would pass the size limit, renames the file to
 * a stamped backup and starts an empty one. Write calls openExistingOrNew or openNew under mu_;
 * after a rename openNew sets millPending_ and wakes the worker thread. The worker waits in
 * millLoop and runs millOnce, which reads the stamps back out of the file names to choose what to
 * delete or gzip. millMu_ covers the two flags and the thread start, not the disk work, so writers
 * don't wait for a clean-up.
 */
#include "zxlog/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace zxlog {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view kGz = ".gz";

std::string errnoText() { return std::strerror(errno); }

// "logfile" and ".log" for ".../logfile.log".
std::pair<std::string, std::string> prefixAndExt(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  std::string ext = p.extension().string();
  // The dash is part of the prefix, so millOnce doesn't take the live "logfile.log" for a backup.
  return {name.substr(0, name.size() - ext.size()) + "-", ext};
}

std::string stamp(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() %
            1000;
  // Times before 1970 leave a negative remainder; this brings it into 0 to 999.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

// The time in a backup's stamp "yyyy-mm-ddThh-mm-ss.mmm" (local time).
std::optional<Clock::time_point> parseStamp(std::string_view s) {
  int y, mo, d, h, mi, sec, ms;
  char tail;
  std::string text(s);
  // The final %c must find nothing: an eighth conversion means text after the milliseconds. The
  // length check rejects shorter numbers, which the field widths alone would accept.
  if (s.size() != 23 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h,
                                    &mi, &sec, &ms, &tail) != 7) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // -1 lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return Clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

// Gzips `src` into `src.gz` and removes `src`; leaves `src` alone on failure.
void compressFile(const fs::path& src) {
  std::string dst = src.string() + std::string(kGz);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  gzFile gz = out < 0 ? nullptr : gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file counts as success; after a read error the partial .gz is removed below.
      ok = n == 0;
      break;
    }
    ok = gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  if (gz != nullptr) {
    // gzclose writes out what zlib still buffers, so its result counts too. It stands first so
    // that it runs even when ok is already false, and it closes out as well.
    ok = gzclose(gz) == Z_OK && ok;
  } else if (out >= 0) {
    ::close(out);
  }
  std::error_code ec;
  if (ok) {
    fs::remove(src, ec);
  } else {
    fs::remove(dst, ec);
  }
}

}  // namespace

std::string BackupName(const std::string& path, Clock::time_point t) {
  auto [prefix, ext] = prefixAndExt(path);
  fs::path dir = fs::path(path).parent_path();
  return (dir / (prefix + stamp(t) + ext)).string();
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
  {
    std::lock_guard lock(millMu_);
    // Set under the lock so that the worker can't miss the wake-up between testing its condition
    // and going to sleep.
    millStop_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
}

std::optional<std::string> RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  auto len = static_cast<std::int64_t>(line.size());
  // Such a line would not fit even an empty file, so it is refused before anything is opened or
  // rotated.
  if (len > options_.maxBytes) {
    return "write length " + std::to_string(len) + " exceeds maximum file size " +
           std::to_string(options_.maxBytes);
  }
  // No file is open before the first write or after a failed openNew, so the next write tries
  // again. With a limit of 1000 and size_ at 900, a 100-byte line still fits; 101 bytes rotate
  // first.
  if (fd_ < 0) {
    if (auto err = openExistingOrNew(line.size())) return err;
  } else if (size_ + len > options_.maxBytes) {
    if (auto err = openNew()) return err;
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + options_.path + ": " + errnoText();
    }
    // write may take only part of the line; both the size and the remainder advance by what was
    // taken.
    size_ += n;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> RotatingFile::openExistingOrNew(std::size_t writeLen) {
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return "error getting log file info: " + errnoText();
  }
  if (st.st_size + static_cast<std::int64_t>(writeLen) > options_.maxBytes) return openNew();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is replaced by a new one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return std::nullopt;
}

std::optional<std::string> RotatingFile::openNew() {
  fs::path path(options_.path);
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "can't make directories for new logfile: " + ec.message();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the steps below can fail, so an error return leaves no closed descriptor for
    // the next write to use.
    fd_ = -1;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) == 0) {
    // The new file takes over the old one's permission bits; 0600 holds only when there was no
    // file.
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite a backup: the
    // stamp moves on to the next free millisecond.
    auto when = std::max(Clock::now(), lastBackup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(options_.path, when);
    // A .gz with this stamp also counts as taken, since compressFile would truncate it.
    while (fs::exists(backup, ec) || fs::exists(backup + std::string(kGz), ec)) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, when);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return "can't rename log file: " + errnoText();
    }
    lastBackup_ = when;
    {
      std::lock_guard lock(millMu_);
      millPending_ = true;
      if (!mill_.joinable()) mill_ = std::thread([this] { millLoop(); });
    }
    millCv_.notify_one();
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "can't open new logfile: " + errnoText();
  fd_ = fd;
  size_ = 0;
  return std::nullopt;
}

void RotatingFile::millLoop() {
  std::unique_lock lock(millMu_);
  while (true) {
    millCv_.wait(lock, [&] { return millPending_ || millStop_; });
    // A pending pass comes before the stop flag, so the destructor's join waits for the last
    // clean-up.
    if (!millPending_) return;
    // Rotations during a pass merge into one further pass, which is enough because millOnce lists
    // the directory afresh.
    millPending_ = false;
    lock.unlock();
    millOnce();
    lock.lock();
  }
}

void RotatingFile::millOnce() {
  struct Backup {
    fs::path path;
    std::string base;  // the name without ".gz"
    Clock::time_point when;
  };
  auto [prefix, ext] = prefixAndExt(options_.path);
  fs::path dir = fs::path(options_.path).parent_path();
  // A bare file name has an empty parent path, which can't be opened as a directory.
  if (dir.empty()) dir = ".";
  std::vector<Backup> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    std::string base = name;
    if (base.size() > kGz.size() && base.ends_with(kGz)) base.resize(base.size() - kGz.size());
    if (!base.starts_with(prefix) || !base.ends_with(ext) ||
        base.size() < prefix.size() + ext.size()) {
      continue;
    }
    // The size test above keeps this subtraction from wrapping. A name without a valid stamp, such
    // as "logfile-old.log", gives nothing and is left alone.
    auto when =
        parseStamp(std::string_view(base).substr(prefix.size(), base.size() - prefix.size() - ext.size()));
    if (when) files.push_back({e.path(), base, *when});
  }
  // Newest first, so the count below reaches maxBackups on the newest ones and the older ones go.
  std::sort(files.begin(), files.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  std::set<std::string> kept;  // a backup and its .gz count once
  auto cutoff = Clock::now() - std::chrono::hours(24) * options_.maxAgeDays;
  for (auto& f : files) {
    kept.insert(f.base);
    // With maxBackups 2 and the files A.log, A.log.gz, B.log, C.log in that order, the set's size
    // runs 1, 1, 2, 3, so only C.log is too many.
    bool tooMany = options_.maxBackups > 0 && kept.size() > static_cast<std::size_t>(options_.maxBackups);
    bool tooOld = options_.maxAgeDays > 0 && f.when < cutoff;
    if (tooMany || tooOld) {
      remove.push_back(f.path);
    } else {
      keep.push_back(f);
    }
  }
  for (const auto& p : remove) fs::remove(p, ec);
  if (!options_.compress) return;
  for (const auto& f : keep) {
    if (!f.path.string().ends_with(kGz)) compressFile(f.path);
  }
}

}  // namespace zxlog
