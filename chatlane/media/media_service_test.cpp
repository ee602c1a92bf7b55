// Media end to end: a logged-in client against the fake chat service over
// a real loopback websocket with the Noise transport (on a FakeClock), and
// the loopback HTTPS media host, whose address the service hands out in
// its media connection answer. The client's façade (Upload, Download,
// DownloadMediaWithPath, DeleteMedia) runs the whole road: the "w:m" query,
// encryption, the upload, the download and its checks, the deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane {
namespace {

using binary::Node;
using binary::Nodes;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::IQRule;
using testsupport::LogCapture;
using testsupport::MediaHost;
using testsupport::Script;
using types::JID;

const JID kOwnJID = *types::ParseJID("5511987654321:7@s.whatsapp.net");

class MediaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = MediaHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().text();
    host_ = std::move(*h);

    auto c = sqlstore::Container::New(deadline_, dir_.File("session.db"), waLog::DiscardLogger());
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
    auto stored = testsupport::SavePairedDevice(deadline_, *container_, kOwnJID);
    ASSERT_TRUE(stored.ok() && *stored);
    device_ = *stored;

    FakeChatOptions opts;
    opts.clock = clock_;
    opts.script = Script::Default();
    // The service's media connection answer names the media host.
    IQRule mediaConn;
    mediaConn.content =
        Nodes{Node{"media_conn",
                   {{"auth", host_->Auth()}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
                   Nodes{Node{"host", {{"hostname", host_->Hostname()}}, {}}}}};
    opts.script.iq["w:m"] = mediaConn;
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

  void TearDown() override {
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

  size_t MediaConnQueries() {
    size_t n = 0;
    for (const Node& node : conn_->Received()) n += testsupport::IQNamespace(node) == "w:m";
    return n;
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  kit::testing::TempDir dir_{"chatlane-media-service"};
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

TEST_F(MediaServiceTest, UploadDownloadDeleteThroughTheClient) {
  // Eight callers at once with an empty cache: one media connection query.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] { ok += cli_->refreshMediaConn(deadline_, false).ok(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(MediaConnQueries(), 1u);
  // The query as the service decoded it.
  for (const Node& node : conn_->Received()) {
    if (testsupport::IQNamespace(node) != "w:m") continue;
    Node shaped = node;
    shaped.Attrs.Set("id", binary::Value("ID"));
    EXPECT_EQ(shaped.String(), "<iq id=\"ID\" to=\"s.whatsapp.net\" type=\"set\" xmlns=\"w:m\"><media_conn/></iq>");
  }

  std::string doc(3 << 20, '\0');
  for (size_t i = 0; i < doc.size(); i++) doc[i] = static_cast<char>(i * 31 + (i >> 11));
  auto up = cli_->Upload(deadline_, doc, media::MediaTypeDocument);
  ASSERT_TRUE(up.ok()) << up.error().text();

  WAWebProtobufsE2E::DocumentMessage msg;
  msg.set_directpath(up->DirectPath);
  msg.set_fileencsha256(up->FileEncSHA256);
  msg.set_filesha256(up->FileSHA256);
  msg.set_mediakey(up->MediaKey);
  msg.set_filelength(up->FileLength);
  std::string got;
  ASSERT_FALSE(cli_->Download(deadline_, media::ProtoDownloadable(msg), &got));
  EXPECT_TRUE(got == doc);

  ASSERT_FALSE(cli_->DeleteMedia(deadline_, media::MediaTypeDocument, up->DirectPath, "", up->FileEncSHA256));
  kit::Error err = cli_->Download(deadline_, media::ProtoDownloadable(msg), &got);
  EXPECT_TRUE(kit::Is(err, ErrMediaDownloadFailedWith404)) << err.text();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(MediaConnQueries(), 1u);

  // The auth token reaches no log line, not even the node log.
  bool redacted = false;
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.find(host_->Auth()), std::string::npos) << line;
    redacted = redacted || line.find("<media_conn auth=\"[redacted]\"") != std::string::npos;
  }
  EXPECT_TRUE(redacted);

  // Expired: the next operation asks again.
  clock_->Advance(301 * kit::kSecond);
  ASSERT_TRUE(cli_->refreshMediaConn(deadline_, false).ok());
  EXPECT_EQ(MediaConnQueries(), 2u);
}

TEST_F(MediaServiceTest, MediaRetryNotificationDispatched) {
  auto node = std::make_shared<const Node>(Node{
      "notification",
      {{"type", "mediaretry"}, {"t", "1700000100"}, {"id", "3EB0CC"}},
      Nodes{
          Node{"rmr", {{"jid", *types::ParseJID("5511999999999@s.whatsapp.net")}, {"from_me", "true"}}, {}},
          Node{
              "encrypt", {}, Nodes{Node{"enc_p", {}, binary::Bytes{"ct"}}, Node{"enc_iv", {}, binary::Bytes{"iv"}}}}}});
  cli_->handleMediaRetryNotification(deadline_, node);
  auto evt = events_->Wait<events::MediaRetry>(deadline_);
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->MessageID, "3EB0CC");
  EXPECT_EQ(evt->Ciphertext, "ct");
  EXPECT_TRUE(evt->FromMe);
}

}  // namespace
}  // namespace chatlane
