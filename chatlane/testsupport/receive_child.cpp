// A receiving device as a process, for the receive area's kill tests: it
// opens the account in RECV_DB (a session.db), connects to RECV_URL
// trusting RECV_ROOTKEY (hex), with the decrypted-event buffer on, and
// writes one line per step to standard output:
//   "connected"      after the login;
//   "begin <id>"     when a Message event reaches the handler;
//   "done <id>"      when the handler returns.
// When the message ID equals RECV_BLOCK_ON, the handler never returns (the
// test kills the process there). It ends at the end of standard input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "chatlane/client/client.h"
#include "chatlane/store/sqlstore/container.h"
#include "kit/encoding.h"

namespace {

std::mutex out_mu;

void Line(const std::string& s) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::cout << s << std::endl;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main() {
  using namespace chatlane;
  kit::Context ctx;
  auto container = sqlstore::Container::New(ctx, Env("RECV_DB"), waLog::DiscardLogger());
  if (!container.ok()) {
    std::cerr << "open: " << container.error().text() << "\n";
    return 1;
  }
  auto device = (*container)->GetFirstDevice(ctx);
  if (!device.ok() || !(*device)->ID) {
    std::cerr << "no device\n";
    return 1;
  }
  auto rootKey = kit::HexDecode(Env("RECV_ROOTKEY"));
  if (!rootKey.ok()) return 1;
  const std::string block_on = Env("RECV_BLOCK_ON");

  auto cli = NewClient(*device, nullptr);
  cli->EnableDecryptedEventBuffer = true;
  cli->Service.ChatURL = Env("RECV_URL");
  cli->Service.ServerCertRootKey = *rootKey;
  cli->Service.ChatRootCAsPEM = "";
  cli->AddEventHandler([&](const events::Event& evt) {
    if (events::Get<events::Connected>(evt) != nullptr) Line("connected");
    const auto* msg = events::Get<events::Message>(evt);
    if (msg == nullptr) return;
    Line("begin " + msg->Info.ID);
    if (msg->Info.ID == block_on) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Line("done " + msg->Info.ID);
  });
  if (kit::Error err = cli->Connect()) {
    std::cerr << "connect: " << err.text() << "\n";
    return 1;
  }
  char c;
  while (::read(0, &c, 1) == 1) {}
  cli->Disconnect();
  return 0;
}
