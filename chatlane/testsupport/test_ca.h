// A throw-away certificate authority for TLS tests.
//
// `NewTestCA` makes a self-signed CA and a server certificate it signs for
// "localhost", 127.0.0.1 and ::1, all in memory (EC P-256, valid for a
// day). Clients trust `ca_pem`; the loopback server serves `cert_pem` with
// `key_pem`.
//
// Thread-safe (no shared state).
#pragma once

#include <string>

#include "kit/result.h"

namespace chatlane::testsupport {

struct TestCA {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

kit::Result<TestCA> NewTestCA();

}  // namespace chatlane::testsupport
