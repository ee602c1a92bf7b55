#include "chatrelay/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "chatrelay/log.h"
#include "chatrelay/strict_json.h"
#include "kit/format.h"
#include "kit/random.h"

namespace chatrelay {

void State::setAllowed(const std::vector<std::string>& groups) {
  std::vector<std::string> kept;
  for (const std::string& g : groups) {
    if (g.empty() || std::find(kept.begin(), kept.end(), g) != kept.end()) continue;
    kept.push_back(g);
  }
  std::sort(kept.begin(), kept.end());
  AllowedGroups = std::move(kept);
}

std::vector<InboxItem> State::claim(kit::Time now, kit::Duration lease, size_t max) {
  std::vector<InboxItem> out;
  for (InboxItem& item : Inbox) {
    if (out.size() >= max) break;
    if (!item.ClaimedUntil.IsZero() && item.ClaimedUntil.After(now)) continue;
    item.ClaimedUntil = now.Add(lease);
    out.push_back(item);
  }
  return out;
}

std::vector<InboxItem> State::addInbox(InboxItem item) {
  Inbox.push_back(std::move(item));
  std::vector<InboxItem> dropped;
  if (Inbox.size() > kInboxLimit) {
    auto end = Inbox.end() - kInboxLimit;
    dropped.assign(std::make_move_iterator(Inbox.begin()), std::make_move_iterator(end));
    Inbox.erase(Inbox.begin(), end);
  }
  return dropped;
}

bool State::releaseInbox(std::string_view id, std::string* chat_id) {
  for (InboxItem& item : Inbox) {
    if (item.ID == id) {
      item.ClaimedUntil = kit::Time();
      if (chat_id != nullptr) *chat_id = item.ChatID;
      return true;
    }
  }
  return false;
}

bool State::removeInbox(std::string_view id) {
  for (auto it = Inbox.begin(); it != Inbox.end(); ++it) {
    if (it->ID == id) {
      Inbox.erase(it);
      return true;
    }
  }
  return false;
}

// The item as the HTTP claim answer gives it. The file's record
// (InboxItemFileRecord) writes the same fields in the same order; the two
// stay alike (state_test and the state fuzz target compare their bytes).
OrderedJson InboxItemJSON(const InboxItem& item) {
  OrderedJson j = OrderedJson::object();
  j["id"] = item.ID;
  j["chatId"] = item.ChatID;
  j["chatName"] = item.ChatName;
  if (!item.SenderID.empty()) j["senderId"] = item.SenderID;
  if (!item.SenderName.empty()) j["senderName"] = item.SenderName;
  j["text"] = item.Text;
  j["isGroup"] = item.IsGroup;
  if (!item.QuotedID.empty()) j["quotedId"] = item.QuotedID;
  if (!item.QuotedText.empty()) j["quotedText"] = item.QuotedText;
  if (!item.QuotedSender.empty()) j["quotedSender"] = item.QuotedSender;
  if (!item.Kind.empty()) j["kind"] = item.Kind;
  if (!item.ApprovalID.empty()) j["approvalId"] = item.ApprovalID;
  if (item.Approved) j["approved"] = true;
  if (item.IsSelf) j["isSelf"] = true;
  j["createdAt"] = TimeText(item.CreatedAt);
  j["claimedUntil"] = TimeText(item.ClaimedUntil);
  return j;
}

size_t InboxItemFileSize(const InboxItem& item) { return InboxItemFileRecord(item).size() + 2; }

namespace {

// The file's text without its inbox list: it ends in the empty inbox's
// "null\n}", which a list of records replaces.
constexpr std::string_view kEmptyInbox = "null\n}";

std::string StateFrame(const std::vector<std::string>& allowed) {
  OrderedJson j = OrderedJson::object();
  if (allowed.empty()) {
    j["allowedGroups"] = nullptr;
  } else {
    j["allowedGroups"] = allowed;
  }
  j["inbox"] = nullptr;
  return EncodeJSON(j, 2);
}

// Puts `count` records (each InboxItemFileRecord's, record(i) the i-th) in
// place of the frame's empty inbox, as a list two blanks deep.
template <typename Records>
std::string JoinRecords(std::string frame, size_t count, const Records& record) {
  if (count == 0) return frame;
  frame.resize(frame.size() - kEmptyInbox.size());
  size_t size = frame.size();
  for (size_t i = 0; i < count; i++) size += record(i).size() + 2;
  frame.reserve(size + 16);
  frame += "[\n";
  for (size_t i = 0; i < count; i++) {
    if (i > 0) frame += ",\n";
    frame += record(i);
  }
  frame += "\n  ]\n}";
  return frame;
}

}  // namespace

std::string EncodeState(const std::vector<std::string>& allowed, const std::vector<InboxItem>& inbox) {
  std::vector<std::string> records;
  records.reserve(inbox.size());
  for (const InboxItem& item : inbox) records.push_back(InboxItemFileRecord(item));
  return JoinRecords(StateFrame(allowed), records.size(), [&](size_t i) -> const std::string& { return records[i]; });
}

std::string InboxItemFileRecord(const InboxItem& item) {
  // InboxItemJSON's fields, written straight in the file's layout: what
  // EncodeJSON(InboxItemJSON(item), 2) writes, each line indented by four
  // more blanks, without building the JSON value.
  std::string out;
  out.reserve(256 + item.Text.size() + item.QuotedText.size());
  out += "    {";
  auto key = [&](std::string_view name) {
    if (out.size() > 5) out += ',';
    out += "\n      \"";
    out += name;
    out += "\": ";
  };
  auto text = [&](std::string_view name, const std::string& value) {
    key(name);
    AppendJSONText(value, out);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  };
  text("id", item.ID);
  text("chatId", item.ChatID);
  text("chatName", item.ChatName);
  if (!item.SenderID.empty()) text("senderId", item.SenderID);
  if (!item.SenderName.empty()) text("senderName", item.SenderName);
  text("text", item.Text);
  flag("isGroup", item.IsGroup);
  if (!item.QuotedID.empty()) text("quotedId", item.QuotedID);
  if (!item.QuotedText.empty()) text("quotedText", item.QuotedText);
  if (!item.QuotedSender.empty()) text("quotedSender", item.QuotedSender);
  if (!item.Kind.empty()) text("kind", item.Kind);
  if (!item.ApprovalID.empty()) text("approvalId", item.ApprovalID);
  if (item.Approved) flag("approved", true);
  if (item.IsSelf) flag("isSelf", true);
  text("createdAt", TimeText(item.CreatedAt));
  text("claimedUntil", TimeText(item.ClaimedUntil));
  out += "\n    }";
  return out;
}

std::string StateEncoder::Encode(const std::vector<std::string>& allowed, const std::vector<InboxItem>& inbox) {
  Stage(inbox);
  return Finish(allowed);
}

void StateEncoder::Adopt(InboxItem item, std::string record) {
  std::string id = item.ID;
  // The replaced record may be the one an item still in the inbox uses
  // (answers without an ID share "").
  if (records_.count(id) != 0) compare_all_ = true;
  // Marked as of the last write: the next Stage keeps it only if its inbox
  // holds the item.
  records_.insert_or_assign(std::move(id), Record{std::move(item), std::move(record), write_});
}

void StateEncoder::Stage(const std::vector<InboxItem>& inbox, const std::vector<std::string>* changed) {
  const uint64_t write = ++write_;
  if (compare_all_) changed = nullptr;
  // Until this Stage has run to its end the next one compares every item:
  // a Stage cut short (an allocation failing) leaves records it has not
  // brought up to date.
  compare_all_ = true;
  bool repeated = false;
  slots_.clear();
  to_encode_.clear();
  unkept_.clear();
  slots_.reserve(inbox.size());
  for (const InboxItem& item : inbox) {
    auto it = records_.find(item.ID);
    if (it == records_.end()) {
      Record& r = records_.emplace(item.ID, Record{item, std::string(), write}).first->second;
      to_encode_.push_back(&r);
      slots_.push_back(Slot{&r, 0});
      continue;
    }
    Record& r = it->second;
    if (r.write == write) {
      // The ID came earlier in this inbox: the same item uses its record,
      // another one is encoded apart.
      repeated = true;
      if (r.item == item) {
        slots_.push_back(Slot{&r, 0});
      } else {
        unkept_.push_back(Record{item, std::string(), write});
        slots_.push_back(Slot{nullptr, unkept_.size() - 1});
      }
      continue;
    }
    r.write = write;
    // An item the caller has not changed since the record was made is the
    // record's item: a write after one claim compares the claimed items
    // only, not every field of the 200.
    const bool unchanged = changed != nullptr && !std::binary_search(changed->begin(), changed->end(), item.ID);
    // A record without text was staged by a write that never finished (its
    // "seen.list" failed): it is encoded now.
    if (r.text.empty() || (!unchanged && !(r.item == item))) {
      r.text.clear();
      r.item = item;
      to_encode_.push_back(&r);
    }
    slots_.push_back(Slot{&r, 0});
  }
  for (auto it = records_.begin(); it != records_.end();) {
    it = it->second.write != write ? records_.erase(it) : std::next(it);
  }
  compare_all_ = repeated;
}

std::string StateEncoder::Finish(const std::vector<std::string>& allowed) {
  for (Record* r : to_encode_) {
    r->text = InboxItemFileRecord(r->item);
    encodings_++;
  }
  for (Record& r : unkept_) {
    r.text = InboxItemFileRecord(r.item);
    encodings_++;
  }
  auto record = [&](size_t i) -> const std::string& {
    const Slot& slot = slots_[i];
    return slot.record != nullptr ? slot.record->text : unkept_[slot.unkept].text;
  };
  return JoinRecords(StateFrame(allowed), slots_.size(), record);
}

namespace {

void ReadTime(const nlohmann::json& obj, std::string_view field, kit::Time& out) {
  std::string text;
  strict_json::ReadText(obj, field, text);
  if (strict_json::Find(obj, field) == nullptr || strict_json::Find(obj, field)->is_null()) return;
  auto t = kit::Time::ParseRFC3339(text);
  if (!t.ok()) throw std::invalid_argument(t.error().text());
  out = *t;
}

InboxItem ReadItem(const nlohmann::json& j) {
  if (j.is_null()) return InboxItem();
  if (!j.is_object()) throw std::invalid_argument("inbox item is not an object");
  using strict_json::ReadBool;
  using strict_json::ReadText;
  InboxItem item;
  ReadText(j, "id", item.ID);
  ReadText(j, "chatId", item.ChatID);
  ReadText(j, "chatName", item.ChatName);
  ReadText(j, "senderId", item.SenderID);
  ReadText(j, "senderName", item.SenderName);
  ReadText(j, "text", item.Text);
  ReadBool(j, "isGroup", item.IsGroup);
  ReadText(j, "quotedId", item.QuotedID);
  ReadText(j, "quotedText", item.QuotedText);
  ReadText(j, "quotedSender", item.QuotedSender);
  ReadText(j, "kind", item.Kind);
  ReadText(j, "approvalId", item.ApprovalID);
  ReadBool(j, "approved", item.Approved);
  ReadBool(j, "isSelf", item.IsSelf);
  ReadTime(j, "createdAt", item.CreatedAt);
  ReadTime(j, "claimedUntil", item.ClaimedUntil);
  return item;
}

}  // namespace

bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

kit::Result<State> DecodeState(std::string_view text) {
  // Deep nesting costs far more memory than its text; refuse it before
  // parsing. (nlohmann's parser callback could count it, but its
  // bookkeeping makes parsing a long list quadratic.)
  if (NestsDeeperThan(text, kStateDepthLimit)) return kit::NewError("state nested too deeply");
  try {
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
    if (j.is_null()) return State();
    if (!j.is_object()) return kit::NewError("state is not a JSON object");
    State s;
    // The list is kept sorted and without repeats (the intake looks groups
    // up by binary search); a file written by hand may have neither.
    std::vector<std::string> allowed;
    strict_json::ReadTextList(j, "allowedGroups", allowed);
    s.setAllowed(allowed);
    if (const nlohmann::json* inbox = strict_json::Find(j, "inbox"); inbox != nullptr && !inbox->is_null()) {
      if (!inbox->is_array()) return kit::NewError("inbox is not a list");
      for (const auto& e : *inbox) s.Inbox.push_back(ReadItem(e));
      if (s.Inbox.size() > kInboxLimit) s.Inbox.erase(s.Inbox.begin(), s.Inbox.end() - kInboxLimit);
    }
    return s;
  } catch (const std::exception& e) {
    return kit::NewError(e.what());
  }
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string statePath(const std::string& data_dir) { return data_dir + "/state.json"; }

namespace {

kit::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return kit::NewError(kit::Sprintf("%s %s: %s", op, path, std::string(strerror(err))));
}

// True for the names saveState gives its temporary files.
bool IsTempName(std::string_view name) {
  constexpr std::string_view kPrefix = "state-", kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A write cut short by the process's death (kill -9, power loss) leaves its
// temporary file; nothing else ever removes it.
void RemoveStaleTemps(const std::string& data_dir) {
  DIR* dir = ::opendir(data_dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (IsTempName(e->d_name)) ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// The text of the state file at `path`: a regular file (neither followed
// through a link nor waited on as a FIFO) of at most kStateFileLimit bytes.
// ENOENT is passed back in `missing`.
kit::Result<std::string> ReadStateFile(const std::string& path, bool& missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    if (errno == ELOOP) return kit::NewError(kit::Sprintf("%s is a symbolic link, not a regular file", path));
    return ErrnoError("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return kit::NewError(kit::Sprintf("%s is not a regular file", path));
  auto too_large = [&] {
    return kit::NewError(kit::Sprintf("%s is larger than the limit of %d bytes", path, kStateFileLimit));
  };
  if (static_cast<unsigned long long>(st.st_size) > kStateFileLimit) return too_large();
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    // The file may have grown since the size was taken.
    if (text.size() + static_cast<size_t>(n) > kStateFileLimit) return too_large();
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

State loadState(const std::string& data_dir, kit::Time now) {
  RemoveStaleTemps(data_dir);
  const std::string path = statePath(data_dir);
  kit::Error problem;
  std::string text;
  bool missing = false;
  if (auto read = ReadStateFile(path, missing); read.ok()) {
    text = std::move(read).value();
  } else if (missing) {
    return State();
  } else {
    problem = read.error();
  }
  if (!problem) {
    auto decoded = DecodeState(text);
    if (decoded.ok()) return std::move(decoded).value();
    problem = decoded.error();
  }
  // Keep the unreadable file for the owner to inspect instead of letting the
  // next write silently replace it.
  const std::string aside = path + ".unreadable-" + std::to_string(now.Unix());
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    Logf("não foi possível ler o estado: %v; o arquivo foi movido para %s", problem, aside);
  } else {
    Logf("não foi possível ler o estado: %v; não foi possível movê-lo para %s: %s", problem, aside,
         std::string(strerror(errno)));
  }
  return State();
}

kit::Error saveState(const std::string& data_dir, const std::vector<std::string>& allowed,
                     const std::vector<InboxItem>& inbox) {
  return SaveStateText(data_dir, EncodeState(allowed, inbox));
}

kit::Error SaveStateText(const std::string& data_dir, const std::string& text) {
  if (text.size() > kStateFileLimit) {
    return kit::NewError(
        kit::Sprintf("state of %d bytes is larger than the limit of %d bytes", text.size(), kStateFileLimit));
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; attempt++) {
    tmp = data_dir + "/state-" + std::to_string(kit::GlobalRng()->Uint32()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return ErrnoError("open", tmp, errno);
  }
  if (fd < 0) return ErrnoError("open", tmp, EEXIST);
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(op, tmp, err);
  };
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // The data reaches the disk before the name points at it, so a crash
  // leaves either the old file or the complete new one.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), statePath(data_dir).c_str()) != 0) return fail("rename", errno);
  int dfd = ::open(data_dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kit::Error();
}

}  // namespace chatrelay
