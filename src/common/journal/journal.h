#pragma once
// The journal of charges whose outcome is unknown: a charge whose COMMIT went
// unanswered while MySQL could not be reached to settle it. The gateway
// appends one JSON line per such charge, before it answers the caller;
// gateway-admin reads them back and settles each against MySQL.
//
//   journal::UnknownCharge c{.logId = 42, .appid = "a", ...};
//   if (std::string err = journal::Append("unknown-charges.jsonl", c); !err.empty()) { ... }
//   std::vector<journal::UnknownCharge> all = journal::Read("unknown-charges.jsonl", err);
//
// Lines are appended with one write to a file opened for appending, so that
// several processes may share a journal; a line survives the process that
// wrote it as soon as Append returns.

#include <cstdint>
#include <string>
#include <vector>

namespace journal {

struct UnknownCharge {
  std::string time;              // local time written, yyyy-mm-dd hh:mm:ss
  std::int64_t logId = 0;        // thirdparty.log id the charge inserted
  std::uint64_t thread = 0;      // MySQL session that sent the COMMIT
  std::int64_t serverStarted = 0;  // that server's start, seconds since the epoch
  std::string node;  // that server's "host:port" when the gateway lists several; may be empty
  std::string appid;
  std::string url;  // the route's url column
  std::int64_t price = 0;
  std::string trace;  // the request's trace id
};

// Appends `c` as one line to the file `path` (created 0640 when absent). The
// error text, or "" once written.
[[nodiscard]] std::string Append(const std::string& path, const UnknownCharge& c);

// Every charge in the file `path`, oldest first; a missing file holds none.
// `error` names the file and the first line that cannot be read (the lines
// that can are returned all the same), else it is left empty.
[[nodiscard]] std::vector<UnknownCharge> Read(const std::string& path, std::string& error);

}  // namespace journal
