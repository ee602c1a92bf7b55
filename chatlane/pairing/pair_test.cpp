// Tests of QR pairing and the QR channel: a fake phone links the client
// over the in-memory connection onto a real SQLite store.
#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/pairing/pair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/pairing/qrchan.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/fakephone.h"
#include "kit/encoding.h"

namespace chatlane {
namespace {

using testsupport::ClientFixture;
using testsupport::Deadline;
using testsupport::FakePhone;
using testsupport::MemorySocket;
using testsupport::PairSuccessOptions;

// Six refs make six codes, and the count matters: the first of six is shown for 60 s, while
// FiveCodesAreTwentySecondsEach gets 20 s for the first of five.
const std::vector<std::string> kRefs = {"2@ref-one",  "2@ref-two",  "2@ref-three",
                                        "2@ref-four", "2@ref-five", "2@ref-six"};

// A directory for one test, removed at the end. It must be made while a test is running, because
// its path uses the current test's name. With process ID 42, PairDeviceRefsAndSenders gets
// "chatlane-pair-42-PairDeviceRefsAndSenders", so test processes running side by side do not meet
// in one database.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() / ("chatlane-pair-" + std::to_string(::getpid()) + "-" + info->name());
    // An earlier run that ended without its destructor may have left a directory under the same
    // process ID; a paired device in it would spoil the test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string db() const { return (dir / "session.db").string(); }
};

// A client on a new device of a real session.db, the phone, and the
// events the client dispatched.
struct PairHarness {
  // Declared first and so destroyed last: the directory goes after the container and the client
  // that use the file in it.
  TempDir tmp;
  std::shared_ptr<sqlstore::Container> container;
  std::unique_ptr<ClientFixture> f;
  std::shared_ptr<MemorySocket> sock;
  FakePhone phone;
  std::mutex mu;
  std::vector<events::Event> seen;

  PairHarness() {
    auto c = sqlstore::Container::New(kit::Background(), tmp.db(), nullptr);
    EXPECT_TRUE(c.ok());
    container = *c;
    f = std::make_unique<ClientFixture>(container->NewDevice());
    // The lock covers the push alone and is released before NoteChange, so a WaitEvent predicate
    // that runs in answer can take mu.
    f->cli->AddEventHandler([this](const events::Event& e) {
      {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(e);
      }
      testsupport::NoteChange();
    });
  }
  // Gives the client an in-memory connection. A test that wants a QR channel must ask for it
  // first, since GetQRChannel refuses a connected client. A second call puts a new socket in sock,
  // whose nodes the test then reads.
  void Connect() { sock = MemorySocket::Attach(f->cli); }

  // Waits until an event of type T has been seen and returns it. The loop runs to the end of the
  // list, so the latest of several wins. If the wait gives up, the result is null, which callers
  // must test before using it.
  template <class T>
  std::shared_ptr<const T> WaitEvent() {
    std::shared_ptr<const T> out;
    ClientFixture::WaitUntil([&] {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& e : seen) {
        if (auto* p = std::get_if<events::Ptr<T>>(&e)) out = *p;
      }
      return out != nullptr;
    });
    return out;
  }

  // Sends pair-device and returns the QR texts of the event.
  std::vector<std::string> ShowCodes() {
    // The acknowledgement is taken off the socket here, so the next NextNode in a test returns the
    // client's answer to pair-success.
    sock->DeliverNode(phone.PairDevice("pd-1", kRefs));
    auto ack = sock->NextNode(Deadline());
    EXPECT_TRUE(ack.ok());
    auto qr = WaitEvent<events::QR>();
    EXPECT_TRUE(qr);
    return qr ? qr->Codes : std::vector<std::string>{};
  }

  // Despite the name this is no row count: it gives 1 if the first device in the file has a JID,
  // else 0. It opens the file through a container of its own, so it sees what was written to disk
  // and not what the client holds in memory.
  int64_t DeviceRows() {
    auto c = sqlstore::Container::New(kit::Background(), tmp.db(), nullptr);
    auto dev = (*c)->GetFirstDevice(kit::Background());
    EXPECT_TRUE(dev.ok());
    return dev.ok() && !(*dev)->GetJID().IsEmpty() ? 1 : 0;
  }
};

// The code and text of the node's error child, or two empty strings if it has none, so a
// comparison with an expected pair fails plainly.
std::pair<std::string, std::string> ErrorOf(const binary::Node& n) {
  auto [e, ok] = n.GetOptionalChildByTag("error");
  if (!ok) return {};
  auto ag = e->AttrGetter();
  return {ag.OptionalString("code"), ag.OptionalString("text")};
}

// Follows one linking from the first code to the disk: the codes, the scan, the signed
// confirmation, the telemetry, the events, the flags in the client, and at last the record read
// back through a second container.
TEST(QRPairing, FullLinkStoresTheDeviceAndReopensAsPaired) {
  PairHarness h;
  // A rate-limited telemetry send would be skipped now; the one after a
  // pairing is not rate-limited.
  h.f->cli->UnifiedSessionInterval = kit::kHour;
  testsupport::ClientTestPeer(*h.f->cli).connection().SetLastUnifiedSessionSend(h.f->clock->Now());
  // The channel is requested before Connect, as GetQRChannel requires, and its handler is then in
  // place when pair-device arrives.
  auto ch = h.f->cli->GetQRChannel(kit::Background());
  ASSERT_TRUE(ch.ok());
  h.Connect();
  std::vector<std::string> codes = h.ShowCodes();
  ASSERT_EQ(codes.size(), 6u);
  // The last field is the client type; PairDeviceRefsAndSenders sets QRClientType to "x" and finds
  // ",x" here instead.
  for (const auto& c : codes) EXPECT_TRUE(c.ends_with(",9")) << c;
  EXPECT_TRUE(codes[0].starts_with("https://wa.me/settings/linked_devices#2@ref-one,"));

  auto first = (*ch)->Recv(Deadline());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Event, "code");
  EXPECT_EQ(first->Code, codes[0]);
  EXPECT_EQ(first->Timeout, 60 * kit::kSecond);

  ASSERT_TRUE(h.phone.Scan(first->Code).ok());
  // The scanned code must hold the client's current ADV secret. The same value is expected in the
  // stored record at the end.
  EXPECT_EQ(h.phone.Scanned->AdvSecret, testsupport::ClientTestPeer(*h.f->cli).linking().GetAdvSecret());
  // The client's nodes are read in the order sent: the confirmation has to come first, and the
  // telemetry after it.
  h.sock->DeliverNode(h.phone.PairSuccess("ps-1"));
  auto confirm = h.sock->NextNode(Deadline());
  ASSERT_TRUE(confirm.ok());
  EXPECT_FALSE(h.phone.CheckPairDeviceSign(*confirm, "ps-1")) << confirm->String();
  // Then the new session's telemetry, whatever the post-login interval.
  auto us = h.sock->NextNode(Deadline());
  ASSERT_TRUE(us.ok());
  EXPECT_EQ(us->Tag, "ib");
  EXPECT_TRUE(us->Attrs.empty());
  ASSERT_EQ(us->GetChildren().size(), 1u);
  EXPECT_EQ(us->GetChildren()[0].Tag, "unified_session");
  EXPECT_EQ(us->GetChildren()[0].AttrGetter().OptionalString("id"),
            testsupport::ClientTestPeer(*h.f->cli).connection().getUnifiedSessionID());

  auto ok = h.WaitEvent<events::PairSuccess>();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, h.phone.DeviceJID);
  EXPECT_EQ(ok->LID, h.phone.DeviceLID);
  EXPECT_EQ(ok->BusinessName, "Padaria Central");
  EXPECT_EQ(ok->Platform, "android");
  EXPECT_TRUE(ok->Props->ischatdblidmigrated());
  auto done = (*ch)->Recv(Deadline());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Event, "success");
  EXPECT_FALSE((*ch)->Recv(Deadline()).ok());  // closed after the final item
  // Pairing marks the coming disconnect as expected, before the service has closed anything in
  // this test.
  EXPECT_TRUE(testsupport::ClientTestPeer(*h.f->cli).paired().load());
  EXPECT_TRUE(testsupport::ClientTestPeer(*h.f->cli).isExpectedDisconnect());
  EXPECT_EQ(testsupport::ClientTestPeer(*h.f->cli).serverTimeOffset().load(), 100);

  // The record on disk is the paired device: reopened, it logs in as it.
  auto c2 = sqlstore::Container::New(kit::Background(), h.tmp.db(), nullptr);
  ASSERT_TRUE(c2.ok());
  auto dev = (*c2)->GetFirstDevice(kit::Background());
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->GetJID(), h.phone.DeviceJID);
  EXPECT_EQ((*dev)->GetLID(), h.phone.DeviceLID);
  ASSERT_TRUE((*dev)->Account.has_value());
  EXPECT_EQ((*dev)->Account->accountsignaturekey().size(), 32u);
  EXPECT_EQ((*dev)->Account->devicesignature().size(), 64u);
  EXPECT_EQ((*dev)->AdvSecretKey, h.phone.Scanned->AdvSecret);
  // A username in the payload means a login; a device that is still to be registered sends pairing
  // data without one.
  EXPECT_TRUE((*dev)->GetClientPayload().has_username());
  // The account's main device has the linked device's LID with device number 0. A made-up key of
  // 32 'z' characters is offered for that address, and the store must refuse it because it holds
  // another.
  types::JID main = h.phone.DeviceLID;
  main.Device = 0;
  auto trusted =
      (*dev)->Identities()->IsTrustedIdentity(kit::Background(), main.SignalAddress().String(), std::string(32, 'z'));
  ASSERT_TRUE(trusted.ok());
  EXPECT_FALSE(*trusted);  // the account key is stored as the main device's identity
}

// One altered pair-success and the answer expected. A null code marks a variant that must be
// accepted; text and want are then not used.
struct RefusalCase {
  const char* name;
  PairSuccessOptions opts;
  const char* code;
  const char* text;
  kit::Error want;
};

// Four of the six rows are refused and two, the hosted ones, are accepted. Each row builds its own
// harness, because an accepted pairing changes the device and the file. The previous harness is
// gone by then, so the directory they share by name is free again.
TEST(QRPairing, RefusedIdentitiesAnswerThePhoneAndStoreNothing) {
  const RefusalCase cases[] = {
      {"hmac", {.BadHMAC = true}, "401", "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC},
      {"short hmac", {.ShortHMAC = true}, "401", "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC},
      {"hosted hmac without hosted account", {.HostedAccount = true}, nullptr, nullptr, {}},
      {"signature", {.BadSignature = true}, "401", "signature-mismatch", ErrPairInvalidDeviceSignature},
      {"33-byte key", {.LongSignatureKey = true}, "401", "signature-mismatch", ErrPairInvalidDeviceSignature},
      {"hosted device signature", {.HostedDevice = true}, nullptr, nullptr, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PairHarness h;
    h.Connect();
    auto codes = h.ShowCodes();
    ASSERT_TRUE(h.phone.Scan(codes[0]).ok());
    h.sock->DeliverNode(h.phone.PairSuccess("ps-9", tc.opts));
    auto reply = h.sock->NextNode(Deadline());
    ASSERT_TRUE(reply.ok());
    // An accepted variant has to bring a confirmation that the phone can verify, as well as the
    // success event.
    if (tc.code == nullptr) {  // accepted variants
      EXPECT_FALSE(h.phone.CheckPairDeviceSign(*reply, "ps-9"));
      EXPECT_TRUE(h.WaitEvent<events::PairSuccess>());
      continue;
    }
    // The refusal carries the ID of the request, by which the phone's side can match it to its
    // pair-success.
    EXPECT_EQ(testsupport::NodeID(*reply), "ps-9");
    EXPECT_EQ(reply->AttrGetter().OptionalString("type"), "error");
    EXPECT_EQ(ErrorOf(*reply), std::make_pair(std::string(tc.code), std::string(tc.text)));
    // The event is waited for before the state is checked. After it, the disk, the client's own
    // ID, the account and the paired flag must all look as they did before the scan.
    auto pe = h.WaitEvent<events::PairError>();
    ASSERT_TRUE(pe);
    EXPECT_TRUE(kit::Is(pe->Error, tc.want)) << pe->Error.text();
    EXPECT_EQ(h.DeviceRows(), 0);
    EXPECT_TRUE(testsupport::ClientTestPeer(*h.f->cli).core().OwnID().IsEmpty());
    EXPECT_FALSE(h.f->cli->Store->Account.has_value());
    EXPECT_FALSE(testsupport::ClientTestPeer(*h.f->cli).paired().load());
  }
}

// The application's veto comes after the identity checks: the phone gets
// an internal error, and nothing is stored or marked paired.
TEST(QRPairing, ALocalVetoAnswersAnInternalErrorAndStoresNothing) {
  PairHarness h;
  std::vector<std::string> asked;
  // Set before Connect so that it is in place when pair-success comes. Returning false refuses the
  // pairing, and the strings collected show what the application was asked.
  h.f->cli->PrePairCallback = [&](const types::JID& device, const std::string& platform,
                                  const std::string& business_name) {
    asked.push_back(device.String() + " " + platform + " " + business_name);
    return false;
  };
  h.Connect();
  auto codes = h.ShowCodes();
  ASSERT_TRUE(h.phone.Scan(codes[0]).ok());
  h.sock->DeliverNode(h.phone.PairSuccess("ps-5"));
  auto reply = h.sock->NextNode(Deadline());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(testsupport::NodeID(*reply), "ps-5");
  // A veto is told apart from a failed identity check, which answers 401 in the table above.
  EXPECT_EQ(ErrorOf(*reply), std::make_pair(std::string("500"), std::string("internal-error")));
  auto pe = h.WaitEvent<events::PairError>();
  ASSERT_TRUE(pe);
  EXPECT_TRUE(kit::Is(pe->Error, ErrPairRejectedLocally)) << pe->Error.text();
  // Comparing the whole vector also proves that the callback ran exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{h.phone.DeviceJID.String() + " android Padaria Central"});
  EXPECT_EQ(h.DeviceRows(), 0);
  EXPECT_FALSE(h.f->cli->Store->Account.has_value());
  EXPECT_FALSE(testsupport::ClientTestPeer(*h.f->cli).paired().load());
}

// The confirmation can't be sent, so the phone does not learn of the link. The client must then be
// as unpaired as before, in memory and on disk, and the same device must be able to link on a new
// connection.
TEST(QRPairing, FailedConfirmationRestoresAnUnpairedDeviceThatCanPairAgain) {
  PairHarness h;
  h.Connect();
  auto codes = h.ShowCodes();
  ASSERT_TRUE(h.phone.Scan(codes[0]).ok());
  // Sends fail from here on. Set any earlier, this would also stop the pair-device acknowledgement
  // that ShowCodes waits for.
  h.sock->FailSends(kit::NewError("link down"));
  h.sock->DeliverNode(h.phone.PairSuccess("ps-1"));
  auto pe = h.WaitEvent<events::PairError>();
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->Error.text(), "failed to send pairing confirmation: link down");
  EXPECT_EQ(h.DeviceRows(), 0);
  EXPECT_TRUE(testsupport::ClientTestPeer(*h.f->cli).core().OwnID().IsEmpty());
  EXPECT_FALSE(h.f->cli->Store->Account.has_value());
  // The same device object pairs again below, so undoing the first attempt must not leave it
  // marked as deleted.
  EXPECT_FALSE(h.f->cli->Store->Deleted);
  EXPECT_FALSE(testsupport::ClientTestPeer(*h.f->cli).paired().load());

  // A later pairing on a new connection succeeds and is stored.
  testsupport::ClientTestPeer(*h.f->cli).connection_state().ResetExpectedDisconnect();
  // Without this, WaitEvent would find the QR event of the first attempt at once, and ShowCodes
  // would not wait for the new one.
  h.seen.clear();
  h.Connect();
  codes = h.ShowCodes();
  ASSERT_TRUE(h.phone.Scan(codes[0]).ok());
  h.sock->DeliverNode(h.phone.PairSuccess("ps-2"));
  auto confirm = h.sock->NextNode(Deadline());
  ASSERT_TRUE(confirm.ok());
  EXPECT_FALSE(h.phone.CheckPairDeviceSign(*confirm, "ps-2"));
  ASSERT_TRUE(h.WaitEvent<events::PairSuccess>());
  EXPECT_EQ(h.DeviceRows(), 1);
}

TEST(QRPairing, PairSuccessWithoutIDIsIgnored) {
  PairHarness h;
  h.Connect();
  auto codes = h.ShowCodes();
  ASSERT_TRUE(h.phone.Scan(codes[0]).ok());
  h.sock->DeliverNode(h.phone.PairSuccess("", {.NoID = true}));
  // The log line shows that the node has been handled. The checks below expect that nothing
  // happened, and before this point they would pass even if an answer were still to come.
  EXPECT_TRUE(h.f->WaitCount("Ignoring pair-success without a request ID", 1));
  EXPECT_EQ(h.sock->Sent().size(), 1u);  // only the pair-device ack
  EXPECT_EQ(h.DeviceRows(), 0);
}

TEST(QRPairing, PairDeviceRefsAndSenders) {
  PairHarness h;
  h.f->cli->QRClientType = "x";
  h.Connect();
  // A text ref is skipped; an iq from another sender or with two children
  // gets no answer.
  binary::Node pd = h.phone.PairDevice("pd-2", {"2@a", "2@b"});
  // The children become 2@a, text-ref, 2@b and other, at indexes 0 to 3. Two usable refs remain,
  // hence two codes, and the warnings must name indexes 1 and 3.
  binary::Nodes refs = pd.GetChildren()[0].GetChildren();
  refs.insert(refs.begin() + 1, binary::Node{"ref", {}, "text-ref"});
  refs.push_back(binary::Node{"other", {}, {}});
  pd.Content = binary::Nodes{binary::Node{"pair-device", {}, refs}};
  binary::Node stranger = pd;
  // The same content from a user's address instead of the server's.
  stranger.Attrs.Set("from", types::JID{"123", 0, 0, 0, "s.whatsapp.net"});
  h.sock->DeliverNode(stranger);
  binary::Node two = pd;
  two.Content = binary::Nodes{pd.GetChildren()[0], pd.GetChildren()[0]};
  h.sock->DeliverNode(two);
  // Decoded content is always bytes, so the text ref is handed over as a
  // node, the way the frame path hands it to the handler.
  testsupport::ClientTestPeer(*h.f->cli).pairing().handleIQ(kit::Background(),
                                                            std::make_shared<const binary::Node>(pd));
  auto ack = h.sock->NextNode(Deadline());
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(testsupport::NodeID(*ack), "pd-2");
  EXPECT_EQ(ack->AttrGetter().OptionalString("type"), "result");
  auto qr = h.WaitEvent<events::QR>();
  ASSERT_TRUE(qr);
  ASSERT_EQ(qr->Codes.size(), 2u);
  EXPECT_TRUE(qr->Codes[0].find("#2@a,") != std::string::npos);
  EXPECT_TRUE(qr->Codes[1].ends_with(",x"));
  EXPECT_EQ(h.f->Count("pair-device node contains unexpected child content type string at index 1"), 1u);
  // The two refused iqs hold the same "other" child, so a count above one would mean that their
  // refs had been read too.
  EXPECT_EQ(h.f->Count("pair-device node contains unexpected child tag other at index 3"), 1u);
  // One node sent in all: the acknowledgement of "pd-2", with no answer to the other two iqs.
  EXPECT_EQ(h.sock->Sent().size(), 1u);
}

// ---- QR channel ----------------------------------------------------------

struct ChannelHarness {
  ClientFixture f;
  std::shared_ptr<kit::Chan<QRChannelItem>> ch;
  ChannelHarness() {
    // The secret is fixed before the channel is made, so the codes built in QR contain a known
    // value that the emitter can find and replace.
    f.cli->Store->AdvSecretKey = std::string(32, 's');
    auto r = f.cli->GetQRChannel(kit::Background());
    EXPECT_TRUE(r.ok());
    ch = *r;
  }
  // Dispatches a QR event directly, with no pair-device and no phone. Its codes are
  // "code0,<secret>", "code1,<secret>" and so on, where the secret is the current one in Base64;
  // RotationRewritesTheRemainingCodes depends on this form.
  void QR(size_t n) {
    std::vector<std::string> codes;
    std::string adv = kit::Base64Encode(testsupport::ClientTestPeer(*f.cli).linking().GetAdvSecret());
    for (size_t i = 0; i < n; i++) codes.push_back("code" + std::to_string(i) + "," + adv);
    (void)testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(events::MakeEvent(events::QR{codes}));
  }
  QRChannelItem Next() {
    auto r = ch->Recv(Deadline());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : QRChannelItem{};
  }
  // Advances the clock once the emitter waits on its timer.
  void Advance(kit::Duration d) {
    // If the clock moved before the emitter had set its timer, the timer would count from the
    // later time and the step would be lost.
    EXPECT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(d);
  }
};

// Lets all codes run out unread by a phone: 60 s for the first and 20 s for the other five, 60 + 5
// * 20 = 160 s. Then come the timeout item, the closed channel, the disconnect and the removal of
// the channel's event handler.
TEST(QRChannel, SixCodesThenTimeoutAndDisconnect) {
  ChannelHarness h;
  auto sock = MemorySocket::Attach(h.f.cli);
  h.QR(6);
  kit::Duration total;
  for (int i = 0; i < 6; i++) {
    QRChannelItem it = h.Next();
    EXPECT_EQ(it.Event, "code");
    EXPECT_TRUE(it.Code.starts_with("code" + std::to_string(i)));
    EXPECT_EQ(it.Timeout, i == 0 ? 60 * kit::kSecond : 20 * kit::kSecond);
    total = total + it.Timeout;
    // Moves on by exactly the time the item announced, so the next code also proves that the
    // announced time is the one the emitter keeps.
    h.Advance(it.Timeout);
  }
  EXPECT_EQ(total, 160 * kit::kSecond);
  EXPECT_EQ(h.Next().Event, "timeout");
  EXPECT_FALSE(h.ch->Recv(Deadline()).ok());
  EXPECT_TRUE(ClientFixture::WaitUntil([&] { return !h.f.cli->IsConnected(); }));
  EXPECT_TRUE(ClientFixture::WaitUntil(
      [&] { return testsupport::ClientTestPeer(*h.f.cli).eventHandlers().Snapshot()->empty(); }));
}

// The longer first display depends on six codes being there; with five the whole run takes 100 s.
TEST(QRChannel, FiveCodesAreTwentySecondsEach) {
  ChannelHarness h;
  h.QR(5);
  for (int i = 0; i < 5; i++) {
    QRChannelItem it = h.Next();
    EXPECT_EQ(it.Timeout, 20 * kit::kSecond);
    h.Advance(it.Timeout);
  }
  EXPECT_EQ(h.Next().Event, "timeout");
}

// The secret changes while code 0 or code 1 is on show. The emitter must issue the same code again
// with the new secret and its full time, then go on with the next code, also rewritten.
TEST(QRChannel, RotationRewritesTheRemainingCodes) {
  for (int at : {0, 1}) {
    SCOPED_TRACE(at);
    ChannelHarness h;
    const std::string old_secret = kit::Base64Encode(testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret());
    h.QR(6);
    QRChannelItem it = h.Next();
    if (at == 1) {
      h.Advance(it.Timeout);
      it = h.Next();
    }
    // The emitter must be waiting on the timer of the current code, so that the rotation
    // interrupts its display and not the step between two codes.
    EXPECT_TRUE(h.f.clock->WaitForTimers(1));
    testsupport::ClientTestPeer(*h.f.cli).linking().rotateADVSecret(kit::Background());
    const std::string new_secret = kit::Base64Encode(testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret());
    // With equal secrets the comparisons below would pass without any rewriting.
    ASSERT_NE(old_secret, new_secret);
    QRChannelItem again = h.Next();
    EXPECT_EQ(again.Code, "code" + std::to_string(at) + "," + new_secret);
    // The time starts afresh after a rotation: code 0 gets its 60 s again and code 1 its 20 s.
    EXPECT_EQ(again.Timeout, at == 0 ? 60 * kit::kSecond : 20 * kit::kSecond);
    h.Advance(again.Timeout);
    EXPECT_EQ(h.Next().Code, "code" + std::to_string(at + 1) + "," + new_secret);
  }
}

// Maps each event that ends the channel to its last item. Both an unexpected login and a logout
// give "err-unexpected-state", and a lost connection reads as "timeout".
TEST(QRChannel, FinalEvents) {
  struct Case {
    events::Event evt;
    std::string want;
  } cases[] = {
      {events::MakeEvent(events::PairSuccess{}), "success"},
      {events::MakeEvent(events::PairError{{}, {}, {}, {}, {}, kit::NewError("boom")}), "error"},
      {events::MakeEvent(events::Connected{}), "err-unexpected-state"},
      {events::MakeEvent(events::LoggedOut{}), "err-unexpected-state"},
      {events::MakeEvent(events::ClientOutdated{}), "err-client-outdated"},
      {events::MakeEvent(events::Disconnected{}), "timeout"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    ChannelHarness h;
    h.QR(6);
    EXPECT_EQ(h.Next().Event, "code");
    // With the emitter waiting on its timer, the event has to wake it; the clock does not move
    // again in this test.
    EXPECT_TRUE(h.f.clock->WaitForTimers(1));
    (void)testsupport::ClientTestPeer(*h.f.cli).core().DispatchEvent(tc.evt);
    (void)testsupport::ClientTestPeer(*h.f.cli).core().DispatchEvent(tc.evt);  // a second final event changes nothing
    QRChannelItem it = h.Next();
    EXPECT_EQ(it.Event, tc.want);
    if (tc.want == "error") {
      EXPECT_EQ(it.Error.text(), "boom");
    }
    // The channel is closed straight after the one item, so the repeated event has added nothing.
    EXPECT_FALSE(h.ch->Recv(Deadline()).ok());
    EXPECT_TRUE(h.f.WaitCount("Got signal to stop QR emitter", 1));
  }
}

TEST(QRChannel, AnApplicationThatReadsNothingCannotWedgeTheClient) {
  ChannelHarness h;
  auto sock = MemorySocket::Attach(h.f.cli);
  h.QR(6);
  for (int i = 0; i < 6; i++) {
    h.Advance(i == 0 ? 60 * kit::kSecond : 20 * kit::kSecond);
  }
  // Six codes and the timeout item make seven, which fit in the queue of eight without a reader.
  EXPECT_TRUE(ClientFixture::WaitUntil([&] { return h.ch->Size() == 7; }));
  EXPECT_TRUE(ClientFixture::WaitUntil([&] { return !h.f.cli->IsConnected(); }));

  // A channel whose queue is full: a non-final item waits at most the bound
  // on the client's clock, then is dropped; the dispatch returns.
  ChannelHarness h2;
  // Eight items that nobody reads fill the queue. No QR event is sent to this harness, so no
  // emitter sets a timer on its clock.
  for (int i = 0; i < 8; i++)
    (void)testsupport::ClientTestPeer(*h2.f.cli).core().DispatchEvent(
        events::MakeEvent(events::QRScannedWithoutMultidevice{}));
  // The dispatch blocks on the full queue until the clock moves, and the clock is moved by this
  // thread, so it needs a thread of its own.
  std::thread late([&] {
    (void)testsupport::ClientTestPeer(*h2.f.cli).core().DispatchEvent(events::MakeEvent(events::PairSuccess{}));
  });
  // The timer awaited is the one that bounds the blocked dispatch. Moving the clock before it
  // exists would leave join waiting.
  EXPECT_TRUE(h2.f.clock->WaitForTimers(1));
  h2.f.clock->Advance(kQRFinalItemBound);
  late.join();
  EXPECT_EQ(h2.f.Count("Dropping QR channel item success"), 1u);
  // Still eight: the late item was dropped and did not push out an older one.
  EXPECT_EQ(h2.ch->Size(), 8u);
}

TEST(QRChannel, AFullOutputClosesTheChannelAndDisconnects) {
  ChannelHarness h;
  auto sock = MemorySocket::Attach(h.f.cli);
  // The queue is full before the first code comes, so the emitter has no room for any of the six.
  for (int i = 0; i < 8; i++)
    (void)testsupport::ClientTestPeer(*h.f.cli).core().DispatchEvent(
        events::MakeEvent(events::QRScannedWithoutMultidevice{}));
  h.QR(6);
  // The clock is not moved here: the emitter gives up on a full queue at once, unlike the final
  // item above, which waits for its bound.
  EXPECT_TRUE(h.f.WaitCount("Output channel didn't accept code, exiting QR emitter", 1));
  EXPECT_TRUE(ClientFixture::WaitUntil([&] { return !h.f.cli->IsConnected(); }));
  EXPECT_TRUE(h.ch->IsClosed());
}

// Two clients, so that each refusal has one cause: the first is connected, the second is not
// connected but its store already has an ID.
TEST(QRChannel, Preconditions) {
  ClientFixture f;
  auto sock = MemorySocket::Attach(f.cli);
  EXPECT_EQ(f.cli->GetQRChannel(kit::Background()).error(), ErrQRAfterConnect);
  ClientFixture g;
  g.cli->Store->ID = types::JID{"1", 0, 1, 0, "s.whatsapp.net"};
  EXPECT_EQ(g.cli->GetQRChannel(kit::Background()).error(), ErrQRStoreContainsID);
}

}  // namespace
}  // namespace chatlane
