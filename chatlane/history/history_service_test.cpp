// History sync end to end: a logged-in client against the fake chat service
// over a real loopback websocket (on a FakeClock) and the loopback HTTPS
// media host, whose address the service hands out in its media connection
// answer. Notifications enter where the receive path hands over a protocol
// message from the own phone; the blobs are real encrypted uploads on the
// media host, downloaded, inflated, decoded, dispatched, deleted and stored
// into a real session.db.
#include <gtest/gtest.h>
#include <zlib.h>

#include <iostream>

#include "chatlane/client/client.h"
#include "chatlane/history/historysync.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/media_service_fixture.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/testsupport/jid.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane {
namespace {

namespace hs = ::WAWebProtobufsHistorySync;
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

using testsupport::J;

std::string Compress(const std::string& raw) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  out.resize(n);
  return out;
}

// Waits in real time (bounded) for `cond`; the media host and the client's
// log announce what they take in.
bool Eventually(const std::function<bool()>& cond) { return testsupport::WaitUntil(kit::testing::Deadline(), cond); }

class HistoryServiceTest : public testsupport::MediaServiceFixture {
 protected:
  HistoryServiceTest() : MediaServiceFixture("chatlane-history-service", 90 * kit::kSecond) {}

  void SetUp() override { StartService("3000"); }

  void TearDown() override { StopService(); }

  // Uploads `blob` compressed, as the phone does, and returns its
  // notification.
  WAWebProtobufsE2E::HistorySyncNotification Upload(const hs::HistorySync& blob) {
    auto [up, err] = cli_->Upload(deadline_, Compress(blob.SerializeAsString()), media::MediaTypeHistory);
    EXPECT_FALSE(err) << err.text();
    WAWebProtobufsE2E::HistorySyncNotification n;
    n.set_directpath(up.DirectPath);
    n.set_mediakey(up.MediaKey);
    n.set_fileencsha256(up.FileEncSHA256);
    n.set_filesha256(up.FileSHA256);
    n.set_filelength(up.FileLength);
    n.set_synctype(WAWebProtobufsE2E::HistorySyncType(blob.synctype()));
    n.set_chunkorder(blob.chunkorder());
    return n;
  }

  // Hands `notif` to the receive path as a protocol message of the own
  // phone (or of someone else).
  void Receive(const WAWebProtobufsE2E::HistorySyncNotification& notif, bool fromMe = true) {
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = notif;
    types::MessageInfo info;
    info.Chat = own_jid_.ToNonAD();
    info.Sender = fromMe ? JID{own_jid_.User, 0, 0, 0, own_jid_.Server} : J("5511900000001@s.whatsapp.net");
    info.IsFromMe = fromMe;
    info.ID = "3EB0" + std::to_string(next_id_++);
    // No event handler fails here: what the history loop does is checked.
    (void)testsupport::ClientTestPeer(cli_).receiver().handleProtocolMessage(deadline_, info, msg);
  }

  int next_id_ = 1;
};

TEST_F(HistoryServiceTest, BlobsDownloadedDispatchedDeletedAndStoredInOrder) {
  std::vector<WAWebProtobufsE2E::HistorySyncNotification> notifs;
  for (uint32_t chunk = 1; chunk <= 3; chunk++) {
    hs::HistorySync blob;
    blob.set_synctype(chunk == 1 ? hs::HistorySync::INITIAL_BOOTSTRAP : hs::HistorySync::RECENT);
    blob.set_chunkorder(chunk);
    blob.set_progress(chunk * 33);
    for (int c = 0; c < 20; c++) {
      auto* conv = blob.add_conversations();
      conv->set_id(std::to_string(1000 * chunk + c) + "@lid");
      conv->set_tctoken("token-" + std::to_string(chunk));
      conv->set_tctokentimestamp(1700000000 + chunk);
      auto* msg = conv->add_messages()->mutable_message();
      msg->mutable_key()->set_id("M" + std::to_string(chunk) + "-" + std::to_string(c));
      msg->mutable_key()->set_fromme(false);
      msg->set_messagesecret(std::string(32, static_cast<char>('a' + chunk)));
    }
    if (chunk == 3) blob.set_nctsalt("salt-3");
    notifs.push_back(Upload(blob));
  }
  // One from someone else is not the phone's: ignored.
  Receive(notifs[0], false);
  for (const auto& n : notifs) Receive(n);

  for (size_t i = 1; i <= 3; i++) {
    const auto* evt = events_->Wait<events::HistorySync>(deadline_, i);
    ASSERT_NE(evt, nullptr) << i;
    EXPECT_EQ(evt->Data->chunkorder(), i);
    EXPECT_EQ(evt->Notification->directpath(), notifs[i - 1].directpath());
    EXPECT_EQ(evt->Data->conversations_size(), 20);
  }
  // Each blob was deleted from the media host once dispatched.
  // (The host counts a request as it arrives, before it has answered it.)
  ASSERT_TRUE(Eventually([&] { return host_->CountRequests("DELETE") == 3; }));
  for (const auto& n : notifs) {
    EXPECT_TRUE(Eventually([&] { return !host_->Blob(n.directpath()).has_value(); })) << n.directpath();
  }
  // Stored: 60 secrets, 60 tokens, the salt.
  ASSERT_FALSE(log_->WaitFor(deadline_, "Stored 20 message secret keys from history sync"));
  ASSERT_TRUE(Eventually([&] { return device_->NCTSalt()->GetNCTSalt(deadline_).value_or("") == "salt-3"; }));
  for (uint32_t chunk = 1; chunk <= 3; chunk++) {
    JID chat = J((std::to_string(1000 * chunk + 19) + "@lid").c_str());
    ASSERT_TRUE(Eventually([&] {
      auto s = device_->MsgSecrets()->GetMessageSecret(deadline_, chat, chat, "M" + std::to_string(chunk) + "-19");
      return s.ok() && s->Secret == std::string(32, static_cast<char>('a' + chunk));
    })) << chunk;
    // The tokens are stored after the secrets, by the same storage task.
    ASSERT_TRUE(Eventually([&] {
      auto t = device_->PrivacyTokens()->GetPrivacyToken(deadline_, chat);
      return t.ok() && t->has_value() && (*t)->Token == "token-" + std::to_string(chunk);
    })) << chunk;
  }
  EXPECT_EQ(events_->Count<events::HistorySync>(), 3u);

  // Idle for 60 s of the client's clock: the loop ends; the next
  // notification starts another.
  history::Syncer& syncer = testsupport::ClientTestPeer(*cli_).history();
  EXPECT_TRUE(syncer.LoopRunning());
  ASSERT_TRUE(Eventually([&] { return syncer.LoopWaiting(); }));
  clock_->Advance(60 * kit::kSecond);
  ASSERT_TRUE(Eventually([&] { return !syncer.LoopRunning(); }));
  hs::HistorySync push;
  push.set_synctype(hs::HistorySync::PUSH_NAME);
  push.set_chunkorder(4);
  auto* p = push.add_pushnames();
  p->set_id("5511911111111@s.whatsapp.net");
  p->set_pushname("Ana");
  Receive(Upload(push));
  const auto* evt = events_->Wait<events::HistorySync>(deadline_, 4);
  ASSERT_NE(evt, nullptr);
  EXPECT_EQ(evt->Data->synctype(), hs::HistorySync::PUSH_NAME);
  ASSERT_TRUE(Eventually([&] {
    auto contact = device_->Contacts()->GetContact(deadline_, J("5511911111111@s.whatsapp.net"));
    return contact.ok() && contact->PushName == "Ana";
  }));
}

TEST_F(HistoryServiceTest, TamperedBlobIsNotDispatchedNorDeleted) {
  hs::HistorySync blob;
  blob.set_synctype(hs::HistorySync::RECENT);
  auto n = Upload(blob);
  std::string stored = *host_->Blob(n.directpath());
  stored[stored.size() / 2] ^= 0x01;
  host_->PutBlob(n.directpath(), stored);
  Receive(n);
  ASSERT_FALSE(log_->WaitFor(deadline_, "ERROR Failed to download history sync: failed to download: "));
  EXPECT_EQ(events_->Count<events::HistorySync>(), 0u);
  EXPECT_EQ(host_->CountRequests("DELETE"), 0u);
  EXPECT_TRUE(host_->Blob(n.directpath()).has_value());
}

TEST_F(HistoryServiceTest, ManualDownloadQueuesNothingAndTheApplicationDownloads) {
  cli_->ManualHistorySyncDownload = true;
  hs::HistorySync blob;
  blob.set_synctype(hs::HistorySync::FULL);
  blob.set_companionmetanonce("nonce-manual");
  auto n = Upload(blob);
  Receive(n);
  EXPECT_FALSE(testsupport::ClientTestPeer(*cli_).history().LoopRunning());
  EXPECT_EQ(testsupport::ClientTestPeer(*cli_).history().Queued(), 0u);
  auto got = cli_->DownloadHistorySync(deadline_, n, true);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)->synctype(), hs::HistorySync::FULL);
  auto stored = container_->GetFirstDevice(deadline_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->CompanionMetaNonce, "nonce-manual");
  EXPECT_EQ(events_->Count<events::HistorySync>(), 0u);
}

}  // namespace
}  // namespace chatlane
