// MultiError collects several errors; its text is that of the first.
//
// Not safe for concurrent mutation; one task fills it, then hands it on.
#pragma once

#include <vector>

#include "kit/error.h"

namespace signal_protocol::errorhelper {

class MultiError {
 public:
  // Appends `err`; a success is ignored.
  void Add(const kit::Error& err) {
    if (err) errors_.push_back(err);
  }
  bool HasErrors() const { return !errors_.empty(); }
  const std::vector<kit::Error>& Errors() const { return errors_; }
  // The first error's text, or empty.
  std::string Error() const { return errors_.empty() ? std::string() : errors_.front().text(); }
  // One error carrying the first one's text, with every collected error as a
  // cause so each stays testable by identity; success when empty.
  kit::Error ToError() const { return errors_.empty() ? kit::Error() : kit::WrapErrors(Error(), errors_); }

 private:
  std::vector<kit::Error> errors_;
};

inline MultiError NewMultiError() { return MultiError(); }

}  // namespace signal_protocol::errorhelper
