// Query helpers shared by the files of SQLStore, one per table family.
// Internal to the store; not for other users.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chatlane/store/sqlstore/db.h"
#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

// The pattern of every address of `user`: "user:%", escaped.
inline std::string UserPattern(std::string_view user) { return EscapeLike(user) + ":%"; }

// Reads one value with `scan`; a missing row is success with nothing read.
inline kit::Error QueryOptional(DB& db, const kit::Context& ctx, std::string_view sql, const Args& args,
                                const std::function<kit::Error(const Row&)>& scan, bool* found = nullptr) {
  kit::Error err = db.QueryRow(ctx, sql, args, scan);
  if (found != nullptr) *found = !err;
  if (kit::Is(err, ErrNoRows)) return {};
  return err;
}

inline std::optional<std::string> DBForm(const types::JID& j) { return j.Value(); }

// SQL for "the column equals the JID text $N or its counterpart through the
// LID map": a text ending in "@lid" maps to its phone number, one on the
// default user server to its LID.
inline std::string EqualsOrCounterpart(const char* column, int param, std::string_view server) {
  std::string n = std::to_string(param);
  std::string s(server);
  return kit::Sprintf(
      "(%s = $%s OR %s = (SELECT CASE "
      "WHEN $%s LIKE '%%@lid' THEN (SELECT pn || '@%s' FROM chatlane_lid_map WHERE lid = substr($%s, 1, length($%s) - "
      "4)) "
      "WHEN $%s LIKE '%%@%s' THEN (SELECT lid || '@lid' FROM chatlane_lid_map "
      "WHERE pn = substr($%s, 1, length($%s) - %d)) END))",
      column, n, column, n, s, n, n, n, s, n, n, static_cast<int64_t>(s.size() + 1));
}

}  // namespace chatlane::sqlstore
