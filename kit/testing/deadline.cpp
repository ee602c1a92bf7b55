/*
 * Keeps the context WithTimeout returns and drops its cancel function.
 */
#include "kit/testing/deadline.h"

namespace kit::testing {

Context Deadline(Duration timeout) { return WithTimeout(Background(), timeout).first; }

}  // namespace kit::testing
