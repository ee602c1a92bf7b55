/*
 * Keeps message IDs with their expiry in an append-only text file and mirrors it in memory, so
 * that a restart still knows them. Load reads the file into recorded_, leaves out expired and
 * malformed lines and writes the rest back through rewrite. Record gathers new IDs and later
 * expiries in pending_, appends them in one go and moves them to recorded_ once they are flushed.
 * Load empties both maps first, so it belongs before the first Record: entries still pending would
 * be lost.
 */
#include "chatrelay/seen_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chatrelay/log.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatrelay {

namespace {

// The file is rewritten when it holds this many more lines than entries
// that have not expired, and twice as many.
constexpr size_t kRewriteSlack = 4096;

// The error number is an argument because the callers' clean-up calls, close and unlink, may
// change errno before the text is built.
kit::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return kit::NewError(kit::Sprintf("%s %s: %s", op, path, std::string(strerror(err))));
}

// Hex keeps a blank or newline inside an ID from breaking the line format: ID "AB" with expiry
// 1700000000 becomes "1700000000 4142".
std::string Line(const std::string& id, kit::Time until) {
  return std::to_string(until.Unix()) + " " + kit::HexEncode(id) + "\n";
}

// Writes all of `text` to `fd`.
bool WriteAll(int fd, std::string_view text) {
  // write may take fewer bytes than asked, so pointer and count advance by what it took. After a
  // false return errno holds the cause, and part of the text may already be in the file.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// One line without its newline: "<unix seconds> <hex ID>".
bool ParseLine(std::string_view line, std::string& id, int64_t& until) {
  // For "1700000000 4142" the blank is at index 10, the digits before it give the expiry and
  // "4142" decodes to "AB". Signs, upper-case hex and an odd number of hex digits are refused.
  // `until` may have changed even when the result is false.
  size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank > 19) return false;
  until = 0;
  for (char c : line.substr(0, blank)) {
    if (c < '0' || c > '9') return false;
    until = until * 10 + (c - '0');
  }
  std::string_view hex = line.substr(blank + 1);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto decoded = kit::HexDecode(hex);
  if (!decoded.ok()) return false;
  id = std::move(decoded).value();
  return true;
}

}  // namespace

std::string SeenListPath(const std::string& data_dir) { return data_dir + "/seen.list"; }

std::map<std::string, kit::Time> SeenList::Load(kit::Time now) {
  recorded_.clear();
  pending_.clear();
  lines_ = 0;
  const std::string path = SeenListPath(data_dir_);
  // O_NONBLOCK keeps the start from hanging if the path is a FIFO; O_NOFOLLOW refuses a symbolic
  // link as the file itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) Logf("não foi possível ler %s: %s", path, std::string(strerror(errno)));
    return {};
  }
  std::string text;
  char buf[65536];
  bool cut = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) > kSeenListLimit) {
      cut = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (cut) Logf("%s passa de %d bytes; o resto não foi lido", path, kSeenListLimit);
  size_t start = 0;
  // A line without its newline is a torn append: its "state.json" was
  // never written.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string id;
    int64_t until = 0;
    if (!ParseLine(std::string_view(text).substr(start, nl - start), id, until)) continue;
    kit::Time t = kit::Time::Unix(until);
    if (!t.After(now)) continue;
    // An ID can have several lines, because Record appends it again when its expiry moves later;
    // the latest expiry wins, whatever the order of the lines.
    kit::Time& kept = recorded_[id];
    if (t.After(kept)) kept = t;
  }
  if (kit::Error err = rewrite(now)) Logf("não foi possível reescrever %s: %v", path, err);
  return recorded_;
}

kit::Error SeenList::Record(const std::vector<std::pair<std::string, kit::Time>>& left, kit::Time now) {
  for (const auto& [id, until] : left) {
    // ParseLine refuses a line with an empty ID, so it could not be read back.
    if (id.empty()) continue;
    auto it = recorded_.find(id);
    if (it != recorded_.end() && !until.After(it->second)) continue;
    kit::Time& p = pending_[id];
    if (until.After(p)) p = until;
  }
  // Entries left over from a failed call count here too, so a call with an empty `left` still
  // retries them.
  if (pending_.empty()) return kit::Error();
  std::string text;
  for (const auto& [id, until] : pending_) text += Line(id, until);
  const std::string path = SeenListPath(data_dir_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", path, errno);
  // Flushed before the "state.json" without these items replaces the old one.
  if (!WriteAll(fd, text) || ::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    // A partly written tail is skipped at the next start; the entries are
    // appended again in full.
    return ErrnoError("write", path, err);
  }
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  // Moved only after the flush and the close succeeded: an ID in recorded_ is not appended again
  // with the same expiry.
  for (auto& [id, until] : pending_) {
    recorded_[id] = until;
    lines_++;
  }
  pending_.clear();
  if (lines_ > 2 * recorded_.size() + kRewriteSlack) {
    if (kit::Error err = rewrite(now)) Logf("não foi possível reescrever %s: %v", path, err);
  }
  return kit::Error();
}

kit::Error SeenList::rewrite(kit::Time now) {
  for (auto it = recorded_.begin(); it != recorded_.end();) {
    it = it->second.After(now) ? std::next(it) : recorded_.erase(it);
  }
  const std::string path = SeenListPath(data_dir_);
  if (recorded_.empty() && lines_ == 0 && ::access(path.c_str(), F_OK) != 0) return kit::Error();
  const std::string tmp = path + ".tmp";
  // The new content is flushed under a temporary name and then renamed over the list, so a crash
  // leaves either the old file or the new one whole. O_TRUNC clears what an interrupted rewrite
  // left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  std::string text;
  for (const auto& [id, until] : recorded_) text += Line(id, until);
  if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError("write", tmp, err);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", tmp, err);
  }
  // Flushing the directory makes the rename itself durable; a failure here is not reported.
  int dfd = ::open(data_dir_.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  lines_ = recorded_.size();
  return kit::Error();
}

}  // namespace chatrelay
