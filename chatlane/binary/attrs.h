// AttrUtility: typed reads of a node's attributes that collect failures.
//
// A stanza handler reads every attribute it needs through one AttrUtility and
// checks once at the end (`OK` or `Error`), so one bad attribute never hides
// the others. Each failed read records an error and yields the zero value.
//
// Thread safety: an AttrUtility belongs to one reading pass on one thread. It
// points into the node's attributes, so the node must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/types/jid.h"
#include "kit/error.h"
#include "kit/time.h"

namespace chatlane::binary {

// A list of errors that is itself an error: "[first second ...]". The listed
// errors are its causes, so kit::Is finds any of them.
struct ErrorList {
  std::vector<kit::Error> errors;

  static constexpr std::string_view kTypeName = "binary.ErrorList";
  std::string Text() const;
};
kit::Error MakeErrorList(std::vector<kit::Error> errors);

class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : attrs_(&attrs) {}

  // Primitive getters: the value and whether it was found and read.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  // 0 is the zero Time (unset), not the Unix epoch.
  std::pair<kit::Time, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<kit::Time, bool> GetUnixMilli(std::string_view key, bool require);

  // Wrappers that drop the found flag.
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  kit::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  kit::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  kit::Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  // True when no read has failed.
  bool OK() const { return errors_.empty(); }
  // Nothing when no read has failed, else an ErrorList of the failures in the
  // order they were recorded.
  kit::Error Error() const;
  const std::vector<kit::Error>& Errors() const { return errors_; }

 private:
  const AttrMap* attrs_;
  std::vector<kit::Error> errors_;
};

}  // namespace chatlane::binary
