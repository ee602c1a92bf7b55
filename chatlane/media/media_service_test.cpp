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

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/media_service_fixture.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/crypto/crypto.h"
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

class MediaServiceTest : public testsupport::MediaServiceFixture {
 protected:
  MediaServiceTest() : MediaServiceFixture("chatlane-media-service") {}

  void SetUp() override { StartService("300"); }

  void TearDown() override { StopService(); }

  size_t MediaConnQueries() {
    size_t n = 0;
    for (const Node& node : conn_->Received()) n += testsupport::IQNamespace(node) == "w:m";
    return n;
  }
};

TEST_F(MediaServiceTest, UploadDownloadDeleteThroughTheClient) {
  // Eight callers at once with an empty cache: one media connection query.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] { ok += testsupport::ClientTestPeer(*cli_).refreshMediaConn(deadline_, false).ok(); });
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
  auto [uploaded, upErr] = cli_->Upload(deadline_, doc, media::MediaTypeDocument);
  ASSERT_FALSE(upErr) << upErr.text();
  const media::UploadResponse* up = &uploaded;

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
  ASSERT_TRUE(testsupport::ClientTestPeer(*cli_).refreshMediaConn(deadline_, false).ok());
  EXPECT_EQ(MediaConnQueries(), 2u);
}

// A failed upload hands back the fields it filled so far with its error.
TEST_F(MediaServiceTest, AFailedUploadComesBackWithWhatItFilled) {
  host_->SetHook(
      [](const testsupport::MediaRequest& req, const std::string&) -> std::optional<testsupport::MediaReply> {
        if (req.method == "POST") return testsupport::MediaReply{500, {}, "down"};
        return std::nullopt;
      });
  const std::string doc = "um documento";
  auto [resp, err] = cli_->Upload(deadline_, doc, media::MediaTypeDocument);
  ASSERT_TRUE(err);
  EXPECT_EQ(resp.FileLength, doc.size());
  EXPECT_EQ(resp.MediaKey.size(), 32u);
  const auto sum = kit::crypto::Sha256({doc});
  EXPECT_EQ(resp.FileSHA256, std::string(kit::crypto::View(sum)));
  EXPECT_EQ(resp.FileEncSHA256.size(), 32u);
  EXPECT_TRUE(resp.DirectPath.empty());
}

TEST_F(MediaServiceTest, MediaRetryNotificationDispatched) {
  auto node = std::make_shared<const Node>(Node{
      "notification",
      {{"type", "mediaretry"}, {"t", "1700000100"}, {"id", "3EB0CC"}},
      Nodes{
          Node{"rmr", {{"jid", *types::ParseJID("5511999999999@s.whatsapp.net")}, {"from_me", "true"}}, {}},
          Node{
              "encrypt", {}, Nodes{Node{"enc_p", {}, binary::Bytes{"ct"}}, Node{"enc_iv", {}, binary::Bytes{"iv"}}}}}});
  testsupport::ClientTestPeer(*cli_).handleMediaRetryNotification(deadline_, node);
  auto evt = events_->Wait<events::MediaRetry>(deadline_);
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->MessageID, "3EB0CC");
  EXPECT_EQ(evt->Ciphertext, "ct");
  EXPECT_TRUE(evt->FromMe);
}

}  // namespace
}  // namespace chatlane
