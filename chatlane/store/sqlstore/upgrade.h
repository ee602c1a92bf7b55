// Brings session.db to the current schema version, one numbered step at a
// time, each in its own transaction; refuses a database written by a program
// whose schema this one cannot use.
#pragma once

#include "chatlane/store/sqlstore/db.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::sqlstore {

inline const kit::Error ErrUnsupportedDatabaseVersion = kit::NewError("unsupported database schema version");

inline constexpr const char* kVersionTable = "chatlane_version";

// Runs the schema upgrade on `db`.
kit::Error UpgradeSchema(const kit::Context& ctx, DB& db);

// The version and compat stored in the version table (0, 0 when empty).
kit::Error GetVersion(const kit::Context& ctx, DB& db, int* version, int* compat);

}  // namespace chatlane::sqlstore
