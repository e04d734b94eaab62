/*
 * Runs RotatingFile in temporary directories and reads back what it leaves on disk. Lines of
 * exactly 40 bytes make each rotation predictable from the size limit. The settings are, in order,
 * the path, the maximum size in bytes, the number of backups to keep, their maximum age in days
 * and whether to compress them; a zero count or age sets no limit. Where backups are inspected
 * after several rotations, an inner scope destroys the writer first, so the checks see its
 * finished work.
 */
#include "zxlog/rotating.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <regex>

#include "zxlog/testutil.h"

namespace zxlog {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Lists everything except the live file, including files that are not backups. Directory order is
// unspecified, so the names are sorted; the stamp has fixed-width parts from year to millisecond,
// which makes name order the same as age order.
std::vector<std::string> Backups(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != "logfile.log") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// 40-byte lines numbered from `i`.
std::string LineNo(int i) {
  // Padding to 39 characters before the newline keeps the length at 40 whether the number has one
  // digit or two.
  std::string s = "line " + std::to_string(i);
  s.resize(39, '.');
  return s + "\n";
}

TEST(BackupName, InsertsTheLocalTimeStampBeforeTheExtension) {
  testing::ScopedEnv tz("TZ", "CST-8");
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1725928747123));
  struct Case {
    std::string path, want;
  };
  // The stamp goes before the last extension only, so "gw.json.log" keeps ".json" in front of it,
  // and a name without an extension gets the stamp at its end.
  std::vector<Case> cases = {
      {"zxlog/logfile.log", "zxlog/logfile-2024-09-10T08-39-07.123.log"},
      {"/var/log/gw.json.log", "/var/log/gw.json-2024-09-10T08-39-07.123.log"},
      {"plain", "plain-2024-09-10T08-39-07.123"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.path, t), c.want);
  // Shows that the zone is read on each call. The two guards are undone in reverse order, so `utc`
  // puts CST-8 back before `tz` restores the original value.
  testing::ScopedEnv utc("TZ", "UTC0");
  tzset();
  EXPECT_EQ(BackupName("a.log", t), "a-2024-09-10T00-39-07.123.log");
}

TEST(RotatingFile, CreatesDirectoryAppendsAndRotatesBeforeOverflow) {
  TempDir dir;
  std::string path = dir / "nested/deeper/logfile.log";
  {
    RotatingFile f({path, 100, 0, 0, false});
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(f.Write(LineNo(i)));
  }
  EXPECT_EQ(ReadFile(path), LineNo(0) + LineNo(1));
  {
    // Reopened: 80 bytes there, the next 40 would pass 100, so it rotates first.
    RotatingFile f({path, 100, 0, 0, false});
    // The size already on disk counts after reopening. Starting from zero would let this line in
    // and leave 120 bytes in a file limited to 100.
    ASSERT_FALSE(f.Write(LineNo(2)));
    ASSERT_FALSE(f.Write(LineNo(3)));
    ASSERT_FALSE(f.Write(LineNo(4)));  // 80 + 40 > 100: rotates again
  }
  auto backups = Backups(fs::path(path).parent_path());
  ASSERT_EQ(backups.size(), 2u);
  std::regex name(R"(logfile-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  for (const auto& b : backups) EXPECT_TRUE(std::regex_match(b, name)) << b;
  auto parent = fs::path(path).parent_path();
  EXPECT_EQ(ReadFile((parent / backups[0]).string()), LineNo(0) + LineNo(1));
  EXPECT_EQ(ReadFile((parent / backups[1]).string()), LineNo(2) + LineNo(3));
  EXPECT_EQ(ReadFile(path), LineNo(4));
}

// 40 + 40 equals the limit of 80, and only a write that would go past the limit rotates.
TEST(RotatingFile, ExactFitDoesNotRotate) {
  TempDir dir;
  std::string path = dir / "logfile.log";
  RotatingFile f({path, 80, 0, 0, false});
  ASSERT_FALSE(f.Write(LineNo(0)));
  ASSERT_FALSE(f.Write(LineNo(1)));
  EXPECT_TRUE(Backups(dir.path()).empty());
}

TEST(RotatingFile, RefusesARecordLargerThanTheMaximum) {
  TempDir dir;
  std::string path = dir / "logfile.log";
  RotatingFile f({path, 30, 0, 0, false});
  EXPECT_EQ(f.Write(LineNo(0)), "write length 40 exceeds maximum file size 30");
  // The size is checked before anything is opened, so a refused record does not leave an empty
  // file behind.
  EXPECT_FALSE(fs::exists(path));
}

TEST(RotatingFile, ReportsAPathThatCannotBeCreated) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  struct Case {
    std::string path, want;
  };
  // "file" is a regular file, so looking up a path beneath it fails with "Not a directory" rather
  // than "no such file". That is an error to report, not a cue to create the log.
  std::vector<Case> cases = {
      {dir / "file/logfile.log", "error getting log file info: Not a directory"},
      {dir / "file/sub/logfile.log", "error getting log file info: Not a directory"},
  };
  for (const auto& c : cases) {
    RotatingFile f({c.path, 100, 0, 0, false});
    EXPECT_EQ(f.Write("x\n"), c.want) << c.path;
    // A failed open must not silence the writer: the next record tries again and gets the same
    // error.
    EXPECT_EQ(f.Write("x\n"), c.want) << "every record reports it";
  }
}

TEST(RotatingFile, KeepsTheNewestBackupsAndDropsOldOnes) {
  TempDir dir;
  std::string path = dir / "logfile.log";
  // Backups left by an earlier run: one 30 days old, one a minute old, and
  // files that only look similar.
  auto old = BackupName(path, std::chrono::system_clock::now() - std::chrono::hours(24 * 30));
  auto recent = BackupName(path, std::chrono::system_clock::now() - std::chrono::minutes(1));
  testing::WriteFile(old, "old\n");
  testing::WriteFile(recent, "recent\n");
  testing::WriteFile(dir / "logfile-notastamp.log", "other\n");
  testing::WriteFile(dir / "other-2020-01-01T00-00-00.000.log", "other\n");
  {
    RotatingFile f({path, 40, 3, 7, false});
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(f.Write(LineNo(i)));  // 4 rotations
  }
  auto names = Backups(dir.path());
  EXPECT_FALSE(fs::exists(old));      // older than 7 days
  EXPECT_FALSE(fs::exists(recent));   // beyond the 3 newest
  // Pruning may touch only names with this log's prefix and a valid stamp, so both look-alikes
  // survive.
  EXPECT_TRUE(fs::exists(dir / "logfile-notastamp.log"));
  EXPECT_TRUE(fs::exists(dir / "other-2020-01-01T00-00-00.000.log"));
  std::vector<std::string> contents;
  for (const auto& n : names) {
    // Stamps begin with the year, so this prefix picks the real backups and skips
    // "logfile-notastamp.log".
    if (n.starts_with("logfile-2")) contents.push_back(ReadFile(dir / n));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{LineNo(1), LineNo(2), LineNo(3)}));
}

TEST(RotatingFile, CompressesBackupsWithGzip) {
  TempDir dir;
  std::string path = dir / "logfile.log";
  {
    RotatingFile f({path, 80, 10, 7, true});
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(f.Write(LineNo(i)));  // 2 rotations
  }
  auto names = Backups(dir.path());
  // Exactly two files means each plain backup was removed once its .gz existed. The live file is
  // never compressed.
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(n.ends_with(".log.gz")) << n;
  EXPECT_EQ(Gunzip(dir / names[0]), LineNo(0) + LineNo(1));
  EXPECT_EQ(Gunzip(dir / names[1]), LineNo(2) + LineNo(3));
  EXPECT_EQ(ReadFile(path), LineNo(4));
}

TEST(RotatingFile, ManyRotationsWithinOneMillisecondLoseNothing) {
  TempDir dir;
  std::string path = dir / "logfile.log";
  {
    RotatingFile f({path, 40, 0, 0, false});
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(f.Write(LineNo(i)));
  }
  std::string all;
  for (const auto& n : Backups(dir.path())) all += ReadFile(dir / n);
  all += ReadFile(path);
  std::string want;
  for (int i = 0; i < 50; ++i) want += LineNo(i);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace zxlog
