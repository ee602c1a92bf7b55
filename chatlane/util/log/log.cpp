/*
 * Provides the logger that drops its lines: one shared instance, made on the first call, that also
 * serves as its own child logger.
 */
#include "chatlane/util/log/log.h"

namespace chatlane::waLog {

namespace {

class NoopLogger : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return DiscardLogger(); }

 protected:
  void Write(Level, std::string_view) override {}
  // True at each level, so Emit returns before formatting.
  bool Discards(Level) const override { return true; }
};

}  // namespace

std::shared_ptr<Logger> DiscardLogger() {
  static const std::shared_ptr<Logger> kLogger = std::make_shared<NoopLogger>();
  return kLogger;
}

}  // namespace chatlane::waLog
