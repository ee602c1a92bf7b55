/*
 * Fetches the joined groups through the current client, keeps the raw list under mu_ for name
 * lookups, and returns a separate copy flagged from the inbox's allowed list. A failed Load
 * returns before the swap, so the previous list stays usable. Chats filters a fresh Load and so
 * makes a network call too, while groupName reads only the kept list.
 */
#include "chatrelay/joined_groups.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace chatrelay {

namespace {

// Lower-cases every character by its Unicode simple case mapping, whatever
// the process's locale; bytes that are not UTF-8 stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved i past the ill-formed bytes, so start to i covers just them.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    // The mapping can change the byte length (the three-byte Kelvin sign U+212A becomes a one-byte
    // "k"), so the character is encoded afresh.
    U8_APPEND_UNSAFE(encoded, n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(encoded), n);
  }
  return out;
}

}  // namespace

kit::Result<std::vector<Group>> JoinedGroups::Load() {
  std::shared_ptr<LinkClient> client = link_.Current();
  if (!client || client->AccountJID().IsEmpty()) return errNotConnected;
  auto [ctx, cancel] = kit::WithTimeout(ctx_, kNetworkDeadline);
  auto joined = client->GetJoinedGroups(ctx);
  cancel();
  if (!joined.ok()) return joined.error();
  {
    kit::MutexLock lk(mu_);
    groups_ = *joined;
  }
  const std::vector<std::string> allowed = inbox_.AllowedGroups();
  std::vector<Group> out;
  for (const LinkedGroup& g : *joined) {
    Group group;
    group.ID = g.JID.String();
    group.Name = g.Name;
    // Binary search relies on AllowedGroups returning the IDs in ascending order.
    group.Allowed = std::binary_search(allowed.begin(), allowed.end(), group.ID);
    group.Participants = static_cast<int64_t>(g.Participants);
    out.push_back(std::move(group));
  }
  std::vector<std::pair<std::string, Group>> keyed;
  keyed.reserve(out.size());
  // std::move is only a cast until the pair is built, so Lower still sees the name. Groups with
  // equal keys end up in no fixed order.
  for (Group& g : out) keyed.emplace_back(Lower(g.Name), std::move(g));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, g] : keyed) out.push_back(std::move(g));
  return out;
}

kit::Result<std::vector<Group>> JoinedGroups::Chats() {
  std::shared_ptr<LinkClient> client = link_.Current();
  if (!client || client->AccountJID().IsEmpty()) return errNotConnected;
  auto groups = TRY(Load());
  std::vector<Group> out;
  for (Group& g : groups) {
    if (g.Allowed) out.push_back(std::move(g));
  }
  return out;
}

std::string JoinedGroups::groupName(const std::string& jid) {
  kit::MutexLock lk(mu_);
  for (const LinkedGroup& g : groups_) {
    if (g.JID.String() == jid) return g.Name;
  }
  return "";
}

void JoinedGroups::Clear() {
  kit::MutexLock lk(mu_);
  groups_.clear();
}

}  // namespace chatrelay
