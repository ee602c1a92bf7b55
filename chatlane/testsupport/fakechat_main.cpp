// fakechat: the fake chat service as a process, for tests that start a
// program (the gateway's) against it.
//
// Starts the service on 127.0.0.1 with a port of the system's choosing,
// writes one JSON line to standard output,
//   {"url":"ws://127.0.0.1:PORT/ws/chat","root_key":"<64 hex digits>"}
// and serves with the default script (a login payload is answered with
// success, pings and passive queries with a result) until its standard input
// closes; then it ends its connections and exits 0. The test passes the URL
// and the root key to the program under test.
//
// Test-only: built with the tests, never installed.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "chatlane/testsupport/fakechat.h"
#include "kit/encoding.h"

int main() {
  // A reader of our output that goes away must not kill us mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  auto fake = chatlane::testsupport::FakeChat::Start();
  if (!fake.ok()) {
    std::fprintf(stderr, "fakechat: %s\n", fake.error().text().c_str());
    return 1;
  }
  nlohmann::ordered_json line;
  line["url"] = (*fake)->URL();
  line["root_key"] = kit::HexEncode((*fake)->RootKey());
  std::string out = line.dump() + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
  // Serve until standard input ends (or fails).
  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return 0;
}
