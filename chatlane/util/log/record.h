// RecordLogger: structured records (a message and named fields) that a few
// client paths write to a logger carried by the request context: each
// app-state mutation's debug record, the results of history-sync storage,
// stored bot root secrets, the entries the LID map drops. A context that
// carries none gets no records (the LID map then writes a line to its own
// logger instead), so the embedding program opts in per call with
// WithRecordLogger.
//
// Thread safety: a RecordLogger may be called from several threads at once;
// implementations must allow it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/context.h"

namespace chatlane::waLog {

enum class RecordLevel { kTrace, kDebug, kInfo, kWarn, kError };

// One named value of a record.
struct Field {
  std::string Key;
  std::variant<std::string, int64_t, uint64_t, std::vector<std::string>> Value;
};

class RecordLogger {
 public:
  virtual ~RecordLogger() = default;
  // Whether records at `level` are written; callers skip building the
  // fields of a record that would be dropped.
  virtual bool Enabled(RecordLevel level) const = 0;
  virtual void Record(RecordLevel level, std::string_view message, std::vector<Field> fields) = 0;
};

struct RecordLoggerKey {
  using Type = std::shared_ptr<RecordLogger>;
};

// The record logger `ctx` carries, or null.
inline RecordLogger* RecordLoggerOf(const kit::Context& ctx) {
  const auto* logger = ctx.Value<RecordLoggerKey>();
  return logger != nullptr ? logger->get() : nullptr;
}

inline kit::Context WithRecordLogger(const kit::Context& ctx, std::shared_ptr<RecordLogger> logger) {
  return kit::WithValue<RecordLoggerKey>(ctx, std::move(logger));
}

}  // namespace chatlane::waLog
