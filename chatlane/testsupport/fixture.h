// A client on a FakeClock with a log capture, for tests of the client core.
//
// Time-outs of the client read the fake clock; the waits of the test itself
// are bounded in real time by Deadline(), so a broken test fails instead of
// hanging.
//
// Library target: chatlane_core_testing (tests only).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chatlane/client/client.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/memorysocket.h"
#include "chatlane/testsupport/log_capture.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/testing/deadline.h"

namespace chatlane::testsupport {

// The bound of a test's waits.
using kit::testing::Deadline;

struct ClientFixture {
  std::shared_ptr<kit::FakeClock> clock = std::make_shared<kit::FakeClock>();
  std::shared_ptr<testsupport::LogCapture> log = testsupport::LogCapture::New();
  std::shared_ptr<Client> cli;

  explicit ClientFixture(std::shared_ptr<store::Device> device = std::make_shared<store::Device>(),
                         std::shared_ptr<kit::RandomSource> random = nullptr) {
    cli = NewClient(std::move(device), log, ClientOptions{clock, std::move(random), nullptr});
  }

  // Attaches a connection and marks the client logged in, as a completed
  // login does.
  std::shared_ptr<MemorySocket> Login() {
    auto sock = MemorySocket::Attach(cli);
    testsupport::ClientTestPeer(*cli).isLoggedIn() = true;
    testsupport::ClientTestPeer(*cli).connection().closeSocketWaitChan();
    return sock;
  }

  // Lines of the capture that contain `part`.
  size_t Count(const std::string& part) { return log->Count(part); }

  // Waits (in real time) until `n` lines contain `part`.
  bool WaitCount(const std::string& part, size_t n, kit::Duration d = 20 * kit::kSecond) {
    return !log->WaitFor(Deadline(d), part, n);
  }

  // Waits (in real time, at most `d`) until `cond` holds; checks it again
  // whenever a fake takes something in (changes.h).
  static bool WaitUntil(const std::function<bool()>& cond, kit::Duration d = 20 * kit::kSecond) {
    return testsupport::WaitUntil(Deadline(d), cond);
  }
};

}  // namespace chatlane::testsupport
