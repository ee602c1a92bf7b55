/*
 * Walks a database from its stored version to the newest one by following the step list, where the
 * current version is the index of the next step. The version table is made ready first, because
 * GetVersion selects a compat column that older tables lack. The stored compat value then decides
 * whether this program may use the database at all, before any step runs.
 */
#include "chatlane/store/sqlstore/upgrade.h"

#include "chatlane/store/sqlstore/upgrades/upgrades.h"
#include "kit/format.h"

namespace chatlane::sqlstore {

namespace {

kit::Error EnsureVersionTable(const kit::Context& ctx, DB& db) {
  bool has_compat = false;
  kit::Error err =
      db.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('chatlane_version') WHERE name='compat')", Args(),
                  [&](const Row& r) {
                    has_compat = r.Bool(0);
                    return kit::Error();
                  });
  if (err) return kit::Errorf("failed to check if version table is up to date: %w", err);
  if (has_compat) return {};
  bool exists = false;
  err = db.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)",
                    Args(kVersionTable), [&](const Row& r) {
                      exists = r.Bool(0);
                      return kit::Error();
                    });
  if (err) return kit::Errorf("failed to check if version table exists: %w", err);
  if (exists) {
    if (auto r = db.Exec(ctx, "ALTER TABLE chatlane_version ADD COLUMN compat INTEGER"); !r.ok()) {
      return kit::Errorf("failed to add compat column to version table: %w", r.error());
    }
  } else if (auto r = db.Exec(ctx, "CREATE TABLE chatlane_version (version INTEGER, compat INTEGER)"); !r.ok()) {
    return kit::Errorf("failed to create version table: %w", r.error());
  }
  return {};
}

}  // namespace

kit::Error GetVersion(const kit::Context& ctx, DB& db, int* version, int* compat) {
  *version = 0;
  *compat = 0;
  kit::Error err = db.QueryRow(ctx, "SELECT version, compat FROM chatlane_version LIMIT 1", Args(), [&](const Row& r) {
    *version = static_cast<int>(r.Int(0));
    *compat = r.IsNull(1) ? 0 : static_cast<int>(r.Int(1));
    return kit::Error();
  });
  // A table just created has no row; that counts as version 0, so the upgrade starts at slot 0.
  if (kit::Is(err, ErrNoRows)) err = {};
  if (err) return err;
  // A NULL or 0 compat means only the same version will do: 16/NULL reads as 16/16.
  if (*compat == 0) *compat = *version;
  return {};
}

kit::Error UpgradeSchema(const kit::Context& ctx, DB& db) {
  TRY(EnsureVersionTable(ctx, db));
  int version = 0, compat = 0;
  TRY(GetVersion(ctx, db, &version, &compat));
  const auto& steps = upgrades::Steps();
  const int latest = static_cast<int>(steps.size());
  // Compares compat, not version: with latest 16, a 17/9 database passes and skips the loop, while
  // 17/17 is refused.
  if (compat > latest) {
    return kit::Errorf("%w: currently on v%d (compatible down to v%d), latest known: v%d",
                       ErrUnsupportedDatabaseVersion, version, compat, latest);
  }
  while (version < latest) {
    const auto& step = steps[static_cast<size_t>(version)];
    if (step.to == 0) {
      version++;  // an empty slot: nothing to run
      continue;
    }
    // The script and its version row commit together, so the stored version never runs ahead of
    // the tables and a later run resumes at the failed step.
    kit::Error err = db.DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(db.ExecScript(tx, step.sql));
      TRY(db.Exec(tx, "DELETE FROM chatlane_version"));
      TRY(db.Exec(tx, "INSERT INTO chatlane_version (version, compat) VALUES ($1, $2)", Args(step.to, step.compat)));
      return {};
    });
    if (err) return kit::Errorf("failed to run upgrade v%d->v%d: %w", version, step.to, err);
    version = step.to;
  }
  return {};
}

}  // namespace chatlane::sqlstore
