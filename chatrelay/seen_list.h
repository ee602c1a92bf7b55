// SeenList: the IDs of the messages that left the inbox in the last 24
// hours (answered, dropped by the inbox's cap, cleared by an unlink), kept
// in "seen.list" beside "state.json" so that the duplicate check outlives a
// restart: a message the service delivers again after a crash, once its
// item is gone from the inbox, is not taken in a second time. The file
// format is described in seen_format.md.
//
// An ID is recorded (appended and flushed) before the first "state.json"
// without its item is written; an item that is still in "state.json" needs
// no record, and an item not yet written must not have one (its message
// would be dropped when the service delivers it again). So after a crash at
// any point, every message taken in within the 24 hours is either in
// "state.json" or in "seen.list", and no message that never reached either
// is in "seen.list".
//
// Thread safety: none; the Inbox calls it under its `write_mu_`.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace chatrelay {

// The largest "seen.list" read at start-up; more is left unread.
inline constexpr size_t kSeenListLimit = 64 << 20;

std::string SeenListPath(const std::string& data_dir);

class SeenList {
 public:
  explicit SeenList(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // Reads the file and returns its entries that expire after `now` (ID ->
  // expiry). A torn last line (a crash mid-append) and lines that do not
  // parse are skipped. The file is then rewritten with the entries
  // returned, so that later appends start on a line of their own.
  std::map<std::string, kit::Time> Load(kit::Time now);

  // Records `left` (ID, expiry): the IDs not recorded yet are appended and
  // flushed to the disk. On failure they stay pending and the next call
  // appends them first; the caller must not write a "state.json" without
  // their items until a call succeeded. Now and then the file is rewritten
  // with its entries that have not expired.
  kit::Error Record(const std::vector<std::pair<std::string, kit::Time>>& left, kit::Time now);

  // Recorded entries (a test view).
  const std::map<std::string, kit::Time>& recorded() const { return recorded_; }

 private:
  kit::Error rewrite(kit::Time now);

  const std::string data_dir_;
  std::map<std::string, kit::Time> recorded_;  // in the file
  std::map<std::string, kit::Time> pending_;   // to be appended
  size_t lines_ = 0;                           // lines in the file
};

}  // namespace chatrelay
