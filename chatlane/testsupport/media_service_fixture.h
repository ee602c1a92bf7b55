// A test fixture for the client end to end with media: a paired device in a
// real session.db, the loopback HTTPS media host, and the fake chat service
// (on a FakeClock) whose media connection answer names that host; the
// client is logged in over a real loopback websocket before the test runs.
//
// A test class derives from it and calls `StartService` in its SetUp (after
// anything it must store first, through the `before_connect` hook) and
// `StopService` in its TearDown. On a failure the client's log is printed.
//
// Thread-safety: as a gtest fixture, used by the test's thread; the client
// and the services run their own tasks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "chatlane/client/client.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::testsupport {

class MediaServiceFixture : public ::testing::Test {
 protected:
  explicit MediaServiceFixture(const std::string& dir_prefix, kit::Duration deadline = 60 * kit::kSecond)
      : deadline_(kit::testing::Deadline(deadline)), dir_(dir_prefix) {}

  // `media_ttl`: the media connection's "ttl" in seconds; `before_connect`
  // runs on the stored device before the client is made.
  void StartService(const std::string& media_ttl = "300",
                    const std::function<void(store::Device&)>& before_connect = {}) {
    auto h = MediaHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().text();
    host_ = std::move(*h);

    auto c = sqlstore::Container::New(deadline_, dir_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
    auto stored = SavePairedDevice(deadline_, *container_, own_jid_);
    ASSERT_TRUE(stored.ok() && *stored);
    device_ = *stored;
    if (before_connect) before_connect(*device_);

    FakeChatOptions opts;
    opts.clock = clock_;
    opts.script = Script::Default();
    // The service's media connection answer names the media host.
    IQRule media_conn;
    media_conn.content = binary::Nodes{
        binary::Node{"media_conn",
                     {{"auth", host_->Auth()}, {"ttl", media_ttl}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
                     binary::Nodes{binary::Node{"host", {{"hostname", host_->Hostname()}}, {}}}}};
    opts.script.iq["w:m"] = media_conn;
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);

    ServiceSettings service;
    service.ChatURL = fake_->URL();
    service.ServerCertRootKey = fake_->RootKey();
    service.ChatRootCAsPEM = "";
    service.MediaRootCAsPEM = host_->CAPEM();
    cli_ = NewClient(device_, log_, ClientOptions{clock_, nullptr, nullptr}, service);
    cli_->AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    ASSERT_FALSE(cli_->Connect());
    auto conn = fake_->NextConn(deadline_);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = *conn;
    ASSERT_TRUE(events_->Wait<events::Connected>(deadline_));
  }

  void StopService() {
    if (HasFailure()) {
      for (const auto& l : log_->Lines()) std::cerr << l << "\n";
    }
    if (cli_) cli_->Disconnect();
    cli_.reset();
    conn_.reset();
    fake_.reset();
    device_.reset();
    if (container_) (void)container_->Close();
  }

  types::JID own_jid_ = *types::ParseJID("5511987654321:7@s.whatsapp.net");
  kit::Context deadline_;
  kit::testing::TempDir dir_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<MediaHost> host_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<FakeChat> fake_;
  std::shared_ptr<Client> cli_;
  std::shared_ptr<FakeChatConn> conn_;
};

}  // namespace chatlane::testsupport
