// The program's LinkClient (chatlane's Client) against the fake chat
// service in this process: destroying it ends the client's work on the
// spot, also while a socket's disconnect callback still holds the client.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatrelay/link.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

using chatlane::testsupport::FakeChat;

// A logger that holds the thread writing a line with `hold_on` until
// Release, and tells whether such a thread is still held.
class HoldingLogger : public chatlane::waLog::Logger, public std::enable_shared_from_this<HoldingLogger> {
 public:
  explicit HoldingLogger(std::string hold_on) : hold_on_(std::move(hold_on)) {}
  std::shared_ptr<chatlane::waLog::Logger> Sub(std::string_view) override { return shared_from_this(); }
  void Write(chatlane::waLog::Level, std::string_view text) override {
    if (text.find(hold_on_) == std::string_view::npos) return;
    std::unique_lock<std::mutex> lk(m_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    holding_ = false;
  }
  // Whether a thread is held now; waits for one until `ctx` ends.
  bool WaitHolding(const kit::Context& ctx) {
    std::unique_lock<std::mutex> lk(m_);
    while (!holding_ && !ctx.IsDone()) cv_.wait_for(lk, std::chrono::milliseconds(5));
    return holding_;
  }
  bool Holding() {
    std::lock_guard<std::mutex> lk(m_);
    return holding_;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string hold_on_;
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

TEST(ChatClientTest, DestroyingItWaitsForADisconnectCallbackUnderWay) {
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir;
  auto clock = std::make_shared<kit::FakeClock>();
  chatlane::testsupport::FakeChatOptions opts;
  opts.clock = clock;
  auto fake = FakeChat::Start(std::move(opts));
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  auto container = chatlane::sqlstore::Container::New(deadline, dir.path() + "/session.db", nullptr);
  ASSERT_TRUE(container.ok()) << container.error().text();
  {
    auto device = *(*container)->GetFirstDevice(deadline);
    device->ID = *chatlane::types::ParseJID("100:1@s.whatsapp.net");
    device->Account.emplace();
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    ASSERT_FALSE(device->Save(deadline));
    ASSERT_FALSE((*fake)->service().AddStoreDevice(*device));
  }
  ClientSettings settings;
  settings.endpoint = (*fake)->URL();
  settings.root_key = (*fake)->RootKey();
  // The callback of a connection the service ended holds the client
  // while it logs this line.
  auto log = std::make_shared<HoldingLogger>("Emitting Disconnected event");
  auto made = ChatClientMaker(settings)(kit::WithClock(deadline, clock), *container, log);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<LinkClient> client = std::move(*made);
  ASSERT_FALSE(client->Connect());
  std::shared_ptr<chatlane::testsupport::FakeChatConn> conn;
  for (;;) {
    auto c = (*fake)->NextConn(deadline);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->WaitHandshake(deadline));
    if ((*c)->IsLogin()) {
      conn = *c;
      break;
    }
  }
  while (!client->IsConnected() && !deadline.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(client->IsConnected());
  ASSERT_FALSE(conn->Drop());
  ASSERT_TRUE(log->WaitHolding(deadline));

  // The client goes while the callback is held: its work (the callback's
  // included) is over once the destruction returns.
  std::atomic<bool> gone{false};
  std::atomic<bool> held_when_gone{false};
  std::thread owner([&] {
    client.reset();
    held_when_gone = log->Holding();
    gone = true;
  });
  // The callback is let go once the owner returned, or after a while when
  // the owner waits for it.
  auto wait = kit::testing::Deadline(300 * kit::kMillisecond);
  while (!gone && !wait.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log->Release();
  owner.join();
  EXPECT_FALSE(held_when_gone) << "the client's destruction returned while its disconnect callback still ran";
  (void)(*container)->Close();
}

}  // namespace
}  // namespace chatrelay
