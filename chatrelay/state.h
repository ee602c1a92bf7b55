// The gateway's persistent state: the allowed groups and the inbox, kept in
// memory by the gateway's Inbox and written to "state.json" after every
// change. The file format is described in state_format.md.
//
// State and InboxItem are plain values; the Inbox guards its State with its
// `mu_`. LoadState and SaveState touch only the files of the data directory;
// concurrent SaveState calls on one directory must be serialised by the
// caller (the Inbox's `write_mu_`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chatrelay/jsonout.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatrelay {

// One incoming message or button/approval answer waiting for the host.
struct InboxItem {
  std::string ID;
  std::string ChatID;
  std::string ChatName;
  std::string SenderID;
  std::string SenderName;
  std::string Text;
  bool IsGroup = false;
  std::string QuotedID;
  std::string QuotedText;
  std::string QuotedSender;
  std::string Kind;
  std::string ApprovalID;
  bool Approved = false;
  bool IsSelf = false;
  kit::Time CreatedAt;
  kit::Time ClaimedUntil;  // the zero time when unclaimed

  bool operator==(const InboxItem&) const = default;
};

inline constexpr size_t kInboxLimit = 200;

// What the intake takes into an item: a message text of at most 65,536
// bytes, a quoted text of at most 4,000 and a quoted author of at most 200.
inline constexpr size_t kMaxMessageText = 65536;
inline constexpr size_t kMaxQuotedText = 4000;
inline constexpr size_t kMaxQuotedSender = 200;
// The allowed list the gateway is given: at most 500 groups, whose texts
// arrive in a request body of at most 1 MiB.
inline constexpr size_t kMaxAllowedGroups = 500;
inline constexpr size_t kMaxAllowedGroupsText = 1 << 20;

// The most bytes one byte of text takes in the file: "<", ">", "&" and
// control characters are written as six-byte \uXXXX escapes.
inline constexpr size_t kMaxEscapedBytes = 6;
// The most bytes one inbox item may take in "state.json"
// (InboxItemFileSize); the intake leaves out an item that would take more.
// Room for the intake's texts at their longest escapes and 64 KiB for the
// rest of the record (IDs, JIDs, names, times, keys, indentation).
inline constexpr size_t kInboxItemFileLimit = 512 << 10;
static_assert(kMaxEscapedBytes * (kMaxMessageText + kMaxQuotedText + kMaxQuotedSender) + (64 << 10) <=
              kInboxItemFileLimit);
// The most bytes the allowed list takes in the file: its texts at their
// longest escapes, and for each entry its indentation, quotes, comma and
// newline.
inline constexpr size_t kAllowedGroupsFileLimit = kMaxEscapedBytes * kMaxAllowedGroupsText + kMaxAllowedGroups * 8;
// The largest "state.json" read or written: a full inbox of items at their
// limit, the allowed list at its limit, and 1 KiB for the frame (braces,
// keys, nulls). Every state the gateway can hold fits, so the state the
// intake takes in is always written.
inline constexpr size_t kStateFileLimit = kInboxLimit * kInboxItemFileLimit + kAllowedGroupsFileLimit + 1024;
static_assert(kStateFileLimit == 111154080);
// The deepest nesting of JSON values a state file may have (it needs 3).
inline constexpr int kStateDepthLimit = 16;

struct State {
  std::vector<std::string> AllowedGroups;  // sorted, unique
  std::vector<InboxItem> Inbox;            // oldest first

  // Replaces the allowed list: empty texts and repetitions skipped, sorted.
  void setAllowed(const std::vector<std::string>& groups);
  // Leases up to `max` claimable items (unclaimed, or lease ended by `now`),
  // oldest first, until now + lease; returns copies of them.
  std::vector<InboxItem> claim(kit::Time now, kit::Duration lease, size_t max);
  // Appends and keeps the newest kInboxLimit items; returns the items the
  // limit dropped (oldest first), claimed ones included.
  std::vector<InboxItem> addInbox(InboxItem item);
  // Clears the lease of the first item with `id`; its chat ID, or nothing.
  bool releaseInbox(std::string_view id, std::string* chat_id = nullptr);
  // Removes the first item with `id`, keeping the others' order.
  bool removeInbox(std::string_view id);
};

OrderedJson InboxItemJSON(const InboxItem& item);
// The bytes `item` takes in "state.json": its record with the file's
// indentation, and the comma and newline after it.
size_t InboxItemFileSize(const InboxItem& item);
// The item's record as it sits in the file, two levels deep (each line
// indented by four more blanks), without the comma and newline after it:
// InboxItemFileSize(item) is its size plus 2.
std::string InboxItemFileRecord(const InboxItem& item);
// The whole file's text (two-blank indentation, empty lists as null).
std::string EncodeState(const std::vector<std::string>& allowed, const std::vector<InboxItem>& inbox);

// Makes the text of "state.json" from records kept between writes: each
// inbox item is encoded once, and its record is used again while the item
// is the same in every field (a claim's new lease encodes it again). The
// text is EncodeState's, byte for byte. The records of items no longer in
// the inbox are dropped at each write. Not thread-safe (the Inbox calls
// it under its `write_mu_`).
//
// A write has two steps, so that the state's lock is held only for the
// first: Stage, while `inbox` cannot change, compares each item with its
// kept record and copies only the items that are new or changed; Finish,
// after the lock is released, encodes those and makes the text. Encode
// does both.
class StateEncoder {
 public:
  std::string Encode(const std::vector<std::string>& allowed, const std::vector<InboxItem>& inbox);
  void Stage(const std::vector<InboxItem>& inbox) { Stage(inbox, nullptr); }
  // Stage with what the caller knows of the inbox: every item whose ID is
  // not in `changed` (sorted) is, in every field, what it was at the last
  // Stage or at its Adopt, and its kept record is used without comparing
  // the two. Null compares every item. Where an ID's record may belong to
  // another item than the first one with that ID (the last Stage met an ID
  // twice, or an Adopt replaced a kept record), every item is compared.
  void Stage(const std::vector<InboxItem>& inbox, const std::vector<std::string>* changed);
  std::string Finish(const std::vector<std::string>& allowed);
  // Keeps `record` (InboxItemFileRecord's of `item`, made before the item
  // reached the inbox) for the next Stage, which uses it while the inbox
  // holds the same item, and drops it otherwise.
  void Adopt(InboxItem item, std::string record);
  // Records encoded so far (a test view).
  size_t encodings() const { return encodings_; }

 private:
  struct Record {
    InboxItem item;
    std::string text;    // as it sits in the file, indented, without the comma
    uint64_t write = 0;  // the last write whose inbox held the item
  };
  // One item of the staged inbox: a kept record, or one of `unkept_`.
  struct Slot {
    const Record* record;
    size_t unkept;
  };
  std::unordered_map<std::string, Record> records_;  // by item ID
  uint64_t write_ = 0;                               // writes staged so far
  std::vector<Slot> slots_;                          // the staged inbox, in order
  std::vector<Record*> to_encode_;                   // kept records staged without text
  // Items sharing an ID with an earlier, different one of the staged inbox
  // (a file written by hand may hold such): encoded each time, not kept.
  std::vector<Record> unkept_;
  // The next Stage compares every item, told changes or not: the last
  // Stage met an ID twice (if the first of the two leaves, the other would
  // take its record), or an Adopt replaced a record.
  bool compare_all_ = false;
  size_t encodings_ = 0;
};

// Reads a file's text; unknown keys are ignored, null or missing lists give
// empty lists, keys match without regard to letter case. An inbox longer
// than kInboxLimit keeps its newest (last) kInboxLimit items, as addInbox
// would have; nesting deeper than kStateDepthLimit is an error.
kit::Result<State> DecodeState(std::string_view text);

// True when arrays and objects in `text` nest deeper than `limit`. Brackets
// inside strings do not count; text that is not JSON may be misjudged, but
// the parser refuses it anyway.
bool NestsDeeperThan(std::string_view text, int limit);

// True when `text` holds an ASCII control character (below 0x20, or 0x7F),
// which no JID text has.
bool HasControlCharacter(std::string_view text);

std::string statePath(const std::string& data_dir);

// Loads "state.json" at start-up, first removing the temporary files
// ("state-<digits>.tmp") that an interrupted write left behind. A missing
// file gives the empty state. A file that is not a regular file (a symbolic
// link is not followed, a FIFO is not waited on), is larger than
// kStateFileLimit, or cannot be read or decoded is moved aside (to
// "state.json.unreadable-<unix seconds>") and reported on standard error,
// and the empty state is returned.
State loadState(const std::string& data_dir, kit::Time now);

// Writes "state.json" atomically: a fresh owner-only temporary file in the
// data directory, written and flushed to the disk, then renamed over the old
// file, and the directory flushed. On failure the temporary file is removed
// and the old file stays as it was. A state whose text exceeds
// kStateFileLimit is not written (loadState would refuse it).
kit::Error saveState(const std::string& data_dir, const std::vector<std::string>& allowed,
                     const std::vector<InboxItem>& inbox);
// The same with the file's text made already (EncodeState's or a
// StateEncoder's).
kit::Error SaveStateText(const std::string& data_dir, const std::string& text);

}  // namespace chatrelay
