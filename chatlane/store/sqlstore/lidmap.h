// CachedLIDMap: the phone-number <-> LID pairs of every account of one
// session.db, in the shared table chatlane_lid_map and two in-memory maps in
// front of it.
//
// The table holds user parts only; results are built with the server of the
// other side ("lid" or the default user server). Repeated single lookups of a
// user outside transactions cost one query per process, known misses
// included; writes of pairs already cached cost nothing.
//
// The many-LID lookup of a send asks the table again for every phone number
// whose LID memory does not hold, one known to have no LID included, so a
// LID that arrives is seen at once; numbers without a row are neither in its
// result nor remembered.
//
// Cache changes made inside a transaction that the caller's context carries
// take effect only when that transaction commits, so a rolled-back write
// never leaves a pair in memory that the table does not hold. A lookup's
// cache change is dropped when a put applied a pair between the lookup's
// query and the moment its cache change is applied (after the commit): the
// put is newer than what the query read. Puts made inside a caller's
// transaction are ordered only within that transaction: beside a put on
// another thread, memory or the table may end with a pair other than the
// last one put.
//
// PutManyLIDMappings drops the pairs whose servers are wrong and logs each
// at debug level: as a record with the fields "entry_lid" and "entry_pn" to
// the record logger the context carries, else as a line to the logger the
// map was given (the container's).
//
// Thread-safe: one reader/writer lock guards the maps and serialises every
// write of mappings, held across the database work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chatlane/store/records.h"
#include "chatlane/store/store.h"
#include "chatlane/store/sqlstore/db.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/mutex.h"
#include "kit/result.h"

namespace chatlane::sqlstore {

using store::LIDMapping;

class CachedLIDMap : public store::LIDStore {
 public:
  // With no logger, the dropped entries' lines are discarded.
  explicit CachedLIDMap(std::shared_ptr<DB> db, std::shared_ptr<waLog::Logger> log = nullptr)
      : db_(std::move(db)), log_(log ? std::move(log) : waLog::DiscardLogger()) {}

  kit::Result<types::JID> GetLIDForPN(const kit::Context& ctx, const types::JID& pn) EXCLUDES(mu_) override;
  kit::Result<types::JID> GetPNForLID(const kit::Context& ctx, const types::JID& lid) EXCLUDES(mu_) override;
  // Fills `out` with each asked phone number whose LID is known; on an error
  // `out` keeps what was found before it.
  kit::Error GetManyLIDsForPNs(const kit::Context& ctx, const std::vector<types::JID>& pns,
                               std::unordered_map<types::JID, types::JID>* out) EXCLUDES(mu_) override;
  kit::Error PutLIDMapping(const kit::Context& ctx, const types::JID& lid, const types::JID& pn) EXCLUDES(mu_) override;
  kit::Error PutManyLIDMappings(const kit::Context& ctx, const std::vector<LIDMapping>& mappings)
      EXCLUDES(mu_) override;

 private:
  using Cache = std::unordered_map<std::string, std::string>;
  using Staged = std::vector<std::pair<std::string, std::string>>;
  kit::Result<types::JID> getLIDMapping(const kit::Context& ctx, std::string_view result_server, const char* query,
                                        bool pn_to_lid, const types::JID& jid) EXCLUDES(mu_);
  // The writes of one mapping; the caller holds mu_ for writing. The cache
  // change is returned in `staged` to be applied once the write commits.
  kit::Error unlockedPutLIDMapping(const kit::Context& ctx, const types::JID& lid, const types::JID& pn, Staged* staged)
      REQUIRES(mu_);
  void ApplyPair(const std::string& l, const std::string& p) REQUIRES(mu_);
  // Runs `apply` now (mu_ held) or, inside a carried transaction, after it
  // commits (taking mu_ then); `apply` runs with mu_ held for writing.
  void AfterCommit(const kit::Context& ctx, std::function<void()> apply) REQUIRES(mu_);

  // Logs an entry that PutManyLIDMappings drops.
  void LogInvalidEntry(const kit::Context& ctx, const LIDMapping& m);

  std::shared_ptr<DB> db_;
  std::shared_ptr<waLog::Logger> log_;
  kit::SharedMutex mu_;  // lidCacheLock
  Cache pn_to_lid_ GUARDED_BY(mu_);
  Cache lid_to_pn_ GUARDED_BY(mu_);
  // The number of pairs applied by puts so far; a lookup's cache change is
  // made only if no put applied one since its query.
  uint64_t applied_ GUARDED_BY(mu_) = 0;
};

}  // namespace chatlane::sqlstore
