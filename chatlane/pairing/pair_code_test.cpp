// Tests of phone-code and passkey pairing against the fake phone, with an
// injected pending linking (nothing in this system starts one).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/pairing/linking.h"
#include "chatlane/pairing/pair_code.h"
#include "chatlane/pairing/pair_passkey.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/fakephone.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"

namespace chatlane {
namespace {

using pairing::AesCTR;
using pairing::LinkCodeKey;
using pairing::parsePasskeyContinuationNotification;
using pairing::PasskeyBase32;
using pairing::PasskeyConfirmationCode;
using pairing::passkeyLinkingCache;
using pairing::phoneLinkingCache;
using testsupport::ClientFixture;
using testsupport::Deadline;
using testsupport::FakePhone;
using testsupport::MemorySocket;

const types::JID kAccount{"5511999990000", 0, 0, 0, "s.whatsapp.net"};

NodePtr N(binary::Node n) { return std::make_shared<const binary::Node>(std::move(n)); }

// Answers the next info query the client sends with an empty result.
binary::Node AnswerNext(MemorySocket& sock) {
  auto q = sock.NextNode(Deadline());
  EXPECT_TRUE(q.ok());
  // ASSERT_TRUE needs a function returning void, so a timeout is recorded with EXPECT_TRUE and an
  // empty node goes back to the caller.
  if (!q.ok()) return {};
  // The reply repeats the id of the query, which is how the waiting sender recognises its answer.
  sock.DeliverNode(binary::Node{
      "iq",
      {{"id", testsupport::NodeID(*q)}, {"type", "result"}, {"from", types::JID{"", 0, 0, 0, "s.whatsapp.net"}}},
      {}});
  return *q;
}

// The identity and noise keys are fresh for each device, while the ADV secret starts as a fixed
// 32-byte value that the tests expect to see replaced or kept.
std::shared_ptr<store::Device> NewDevice() {
  auto d = std::make_shared<store::Device>();
  d->IdentityKey = keys::NewKeyPair();
  d->NoiseKey = keys::NewKeyPair();
  d->AdvSecretKey = std::string(32, 'a');
  return d;
}

// A logged-in client, its socket and a fake phone for one linking by code. Members are initialised
// in declaration order, so f must stay ahead of sock, which is made from it. The public half of
// eph goes to the phone and the whole pair into the pending linking; both sides must use the same
// pair to agree on a secret.
struct CodeHarness {
  ClientFixture f{NewDevice()};
  std::shared_ptr<MemorySocket> sock = f.Login();
  FakePhone phone;
  keys::KeyPair eph = keys::NewKeyPair();
  // Injects the pending linking directly into the client. The defaults match the code and
  // reference that the tests hand to the phone; a test that wants a mismatch changes the phone's
  // side.
  void Pending(const std::string& code = "ABCD1234", const std::string& ref = "link-ref-1") {
    testsupport::ClientTestPeer(*f.cli).linking().phone_linking.Store(std::make_shared<phoneLinkingCache>(
        phoneLinkingCache{kAccount, std::make_shared<keys::KeyPair>(eph), code, ref}));
  }
};

// Runs the whole exchange twice on one client. The second pass needs no new Pending call because
// the handler leaves the pending linking in place.
TEST(PhoneCodePairing, DerivesTheSameADVSecretAsThePhone) {
  CodeHarness h;
  h.Pending();
  // Set so that the reset by the handler is visible; in the second pass the flag is already false.
  testsupport::ClientTestPeer(*h.f.cli).paired() = true;
  for (size_t extra : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(extra);
    auto notif = N(h.phone.CodePairNotification("ABCD1234", "link-ref-1", h.eph.Pub, extra));
    kit::Error err;
    // The handler blocks until its query is answered, so it runs on its own thread while this one
    // plays the service. The join comes before err is read.
    std::thread t([&] {
      err = testsupport::ClientTestPeer(*h.f.cli).linking().handleCodePairNotification(kit::Background(), notif);
    });
    binary::Node iq = AnswerNext(*h.sock);
    t.join();
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(testsupport::ClientTestPeer(*h.f.cli).paired().load());
    auto [reg, ok] = iq.GetOptionalChildByTag("link_code_companion_reg");
    ASSERT_TRUE(ok);
    EXPECT_EQ(reg->AttrGetter().OptionalString("stage"), "companion_finish");
    EXPECT_EQ(reg->AttrGetter().OptionalJIDOrEmpty("jid"), kAccount);
    // Child 0 is the key bundle: salt, nonce, two public keys plus the random part of the secret,
    // and the GCM tag, 156 bytes in all.
    EXPECT_EQ(reg->GetChildren()[0].Content.ByteContent()->data.view().size(), 32u + 12 + (64 + 32) + 16);
    auto adv = h.phone.FinishCodePair(iq, h.f.cli->Store->IdentityKey.Pub);
    ASSERT_TRUE(adv.ok()) << adv.error().text();
    // The phone works out its secret from the query just sent, so a change to the order of the key
    // material or to a derivation label on the client alone shows up here.
    EXPECT_EQ(*adv, testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret());
  }
}

// The two primitives of the unwrap, pinned to bytes computed apart from this
// code base, so that the client and the fake phone (which share them) cannot
// drift together.
TEST(PhoneCodePairing, LinkKeyAndUnwrapAreFixedBytes) {
  std::string wrapped;
  // Counting bytes make each slice distinct: the salt is 00 to 1f, the IV 20 to 2f and the
  // ciphertext 30 to 4f. A shifted offset would therefore change the expected output.
  for (int i = 0; i < 80; i++) wrapped.push_back(static_cast<char>(i));
  const std::string key = LinkCodeKey("ABCD1234", wrapped.substr(0, 32));
  EXPECT_EQ(kit::HexEncode(key), "b04d4d0e43ffa6d1a3b2226d4ee58ba2900a470c09bcf39fb5257512a55c08bc");
  auto eph = AesCTR(key, wrapped.substr(32, 16), wrapped.substr(48, 32));
  ASSERT_TRUE(eph.ok()) << eph.error().text();
  EXPECT_EQ(kit::HexEncode(*eph), "24cb51d68933ff3b3c2fa85c6d9fcac7a349b092fe354a20fc7ab8ac1bd7b365");
  // The same call with the same key and IV undoes the first, since counter mode XORs the data with
  // one keystream both ways.
  auto back = AesCTR(key, wrapped.substr(32, 16), *eph);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, wrapped.substr(48, 32));
  // A 12-byte IV, the usual GCM nonce length, must be refused and not padded to 16.
  EXPECT_TRUE(kit::Is(AesCTR(key, wrapped.substr(32, 12), *eph).error(), kit::crypto::ErrInvalidCtrIvSize));
}

// Each block builds its own harness, so flags, secrets and log counts do not carry over from one
// case to the next.
TEST(PhoneCodePairing, Failures) {
  {
    CodeHarness h;  // no pending linking: nothing changes
    testsupport::ClientTestPeer(*h.f.cli).paired() = true;
    const std::string adv = testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret();
    // Goes through the wrapper, not the handler itself, because the log line is the only trace
    // this failure leaves.
    testsupport::ClientTestPeer(*h.f.cli).linking().tryHandleCodePairNotification(
        kit::Background(), N(h.phone.CodePairNotification("ABCD1234", "link-ref-1", h.eph.Pub)));
    EXPECT_EQ(h.f.Count("Failed to handle code pair notification: received code pair notification without a "
                        "pending pairing"),
              1u);
    EXPECT_TRUE(testsupport::ClientTestPeer(*h.f.cli).paired().load());
    EXPECT_EQ(testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret(), adv);
  }
  {
    CodeHarness h;
    h.Pending();
    binary::Node n = h.phone.CodePairNotification("ABCD1234", "link-ref-1", h.eph.Pub);
    binary::Nodes kids = n.GetChildren()[0].GetChildren();
    // Child 1 is the wrapped ephemeral key, and 79 is one byte below the minimum of 80.
    kids[1].Content = binary::Bytes{binary::Str(std::string(79, 'w'))};
    // The element is rebuilt around the changed copy of its children. Its attributes can be left
    // empty because the handler looks only at child elements.
    n.Content = binary::Nodes{binary::Node{"link_code_companion_reg", {}, kids}};
    EXPECT_EQ(
        testsupport::ClientTestPeer(*h.f.cli).linking().handleCodePairNotification(kit::Background(), N(n)).text(),
        "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79");
  }
  {
    CodeHarness h;
    h.Pending();
    testsupport::ClientTestPeer(*h.f.cli).paired() = true;
    const std::string adv = testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret();
    EXPECT_EQ(testsupport::ClientTestPeer(*h.f.cli)
                  .linking()
                  .handleCodePairNotification(kit::Background(),
                                              N(h.phone.CodePairNotification("ABCD1234", "link-ref-2", h.eph.Pub)))
                  .text(),
              "pairing ref mismatch in code pair notification");
    // Unlike the case without a pending linking, the flag is cleared here: the handler resets it
    // before it compares the references. The secret and the socket stay untouched because the swap
    // and the send come much later.
    EXPECT_FALSE(testsupport::ClientTestPeer(*h.f.cli).paired().load());
    EXPECT_EQ(testsupport::ClientTestPeer(*h.f.cli).linking().GetAdvSecret(), adv);
    EXPECT_TRUE(h.sock->Sent().empty());
  }
}

// ---- Passkey ---------------------------------------------------------------

std::string Options(const std::string& challenge) {
  // The challenge is pasted in without JSON escaping, so callers must pass text that needs none,
  // such as the base64 strings used below.
  return R"({"challenge":")" + challenge + R"(","timeout":60000,"rpId":"whatsapp.com","allowCredentials":[],)" +
         R"("userVerification":"required","extensions":{}})";
}

// Carries no id attribute; a test that delivers it over the connection and expects an ack sets one
// first.
binary::Node RequestNotification(const std::string& json) {
  return binary::Node{"notification",
                      {{"from", types::JID{"", 0, 0, 0, "s.whatsapp.net"}}, {"type", "passkey_prologue_request"}},
                      binary::Nodes{binary::Node{"passkey_request_options", {}, binary::Bytes{binary::Str(json)}}}};
}

// Covers both sources of the options. Usable JSON in the notification is handled before any login,
// so it needs no query; unusable JSON makes the client ask the service, which needs the socket.
TEST(PasskeyPairing, RequestDerivesTheHandoffKeyAndRotatesTheSecret) {
  ClientFixture f{NewDevice()};
  std::vector<std::string> challenges;
  f.cli->AddEventHandler([&](const events::Event& e) {
    if (auto* r = events::Get<events::PairPasskeyRequest>(e)) challenges.push_back(r->PublicKey->Challenge);
  });
  // Read before the notification, because the hand-off key is derived from the old secret and the
  // handler then replaces it.
  const std::string before = testsupport::ClientTestPeer(*f.cli).linking().GetAdvSecret();
  testsupport::ClientTestPeer(*f.cli).linking().handlePasskeyNotification(
      kit::Background(), N(RequestNotification(Options("Y2hhbGxlbmdl"))));
  ASSERT_EQ(challenges, std::vector<std::string>{"challenge"});
  EXPECT_NE(testsupport::ClientTestPeer(*f.cli).linking().GetAdvSecret(), before);
  // Expecting the key from the earlier secret pins the order: derive first, rotate second. With
  // the steps reversed, the value would come from the new secret and differ.
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).linking().passkey_handoff.Load()->hmac,
            hkdfutil::SHA256(before, "", "shortcake-passkey-handoff-v1", 32));

  // Invalid JSON: the options are fetched instead.
  auto sock = f.Login();
  // Fetching the options waits for a reply, so the handler needs a thread of its own while the
  // query is answered here.
  std::thread t([&] {
    testsupport::ClientTestPeer(*f.cli).linking().handlePasskeyNotification(kit::Background(),
                                                                            N(RequestNotification("{nope")));
  });
  auto q = sock->NextNode(Deadline());
  ASSERT_TRUE(q.ok());
  sock->DeliverNode(binary::Node{
      "iq",
      {{"id", testsupport::NodeID(*q)}, {"type", "result"}},
      binary::Nodes{binary::Node{"passkey_request_options", {}, binary::Bytes{binary::Str(Options("ZmV0Y2hlZA"))}}}});
  t.join();
  // The challenge can only come from the reply, since the notification held no valid options. The
  // join makes it certain that the event has been handled.
  EXPECT_EQ(challenges.back(), "fetched");
}

// The pairing notifications that arrive on the connection reach the
// linking part through the receive area's notification handlers: a QR
// rotation replaces the ADV secret, a passkey prologue request derives the
// hand-off key and asks the application; each is acked.
TEST(PasskeyPairing, NotificationsOnTheConnectionReachTheLinkingPart) {
  ClientFixture f{NewDevice()};
  std::vector<std::string> challenges;
  std::mutex mu;
  f.cli->AddEventHandler([&](const events::Event& e) {
    {
      // Events arrive on a thread of the client here, unlike in the test above, so the list needs
      // a lock. The block ends before NoteChange because the wait condition below takes the same
      // mutex.
      std::lock_guard<std::mutex> lock(mu);
      if (auto* r = events::Get<events::PairPasskeyRequest>(e)) challenges.push_back(r->PublicKey->Challenge);
    }
    testsupport::NoteChange();
  });
  auto sock = f.Login();
  pairing::Linking& linking = testsupport::ClientTestPeer(*f.cli).linking();
  // Looks at just the next node sent, so an ack must come before any other traffic; a different
  // node in its place fails the check.
  const auto acked = [&](const std::string& type) {
    auto ack = sock->NextNode(Deadline());
    return ack.ok() && ack->Tag == "ack" && ack->AttrGetter().OptionalString("type") == type;
  };

  const std::string first = linking.GetAdvSecret();
  sock->DeliverNode(binary::Node{
      "notification",
      {{"id", "n1"}, {"from", types::JID{"", 0, 0, 0, "s.whatsapp.net"}}, {"type", "companion_reg_refresh"}},
      binary::Nodes{binary::Node{"pair-device-rotate-qr", {}, {}}}});
  EXPECT_TRUE(acked("companion_reg_refresh"));
  // An ack does not prove that the handler has finished, so the change of the secret itself is
  // awaited.
  ASSERT_TRUE(ClientFixture::WaitUntil([&] { return linking.GetAdvSecret() != first; }));
  const std::string second = linking.GetAdvSecret();

  binary::Node request = RequestNotification(Options("Y2hhbGxlbmdl"));
  request.Attrs.Set("id", "n2");
  sock->DeliverNode(request);
  EXPECT_TRUE(acked("passkey_prologue_request"));
  ASSERT_TRUE(ClientFixture::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !challenges.empty();
  }));
  EXPECT_EQ(challenges, std::vector<std::string>{"challenge"});
  EXPECT_NE(linking.GetAdvSecret(), second);
  ASSERT_NE(linking.passkey_handoff.Load(), nullptr);
  // The key must come from the secret as left by the QR rotation, not from the initial one, which
  // shows that the two notifications work on the same state.
  EXPECT_EQ(linking.passkey_handoff.Load()->hmac, hkdfutil::SHA256(second, "", "shortcake-passkey-handoff-v1", 32));
}

// Plays the two query rounds of a passkey linking: the continuation sends the companion's nonce
// and yields the code to show, then the confirmation sends the encrypted pairing request and ends
// the linking.
TEST(PasskeyPairing, ContinuationCodeAndConfirmationAgainstThePhone) {
  ClientFixture f{NewDevice()};
  auto sock = f.Login();
  FakePhone phone;
  // The test keeps its own reference, so the nonce and key pair can still be compared after the
  // client has dropped its pointer.
  auto linking = std::make_shared<passkeyLinkingCache>();
  linking->keyPair = std::make_shared<keys::KeyPair>(keys::NewKeyPair());
  linking->companionNonce = std::string(32, 'c');
  linking->pairingRef = "pk-ref";
  linking->deviceType = WACompanionReg::DeviceProps_PlatformType_CHROME;
  testsupport::ClientTestPeer(*f.cli).linking().passkey_linking.Store(linking);
  std::string code;
  f.cli->AddEventHandler([&](const events::Event& e) {
    if (auto* c = events::Get<events::PairPasskeyConfirmation>(e)) code = c->Code;
  });
  const std::string nonce(32, 'n');
  std::thread t([&] {
    testsupport::ClientTestPeer(*f.cli).linking().tryHandlePasskeyContinuationNotification(
        kit::Background(), N(phone.PasskeyContinuation(nonce)));
  });
  binary::Node sent = AnswerNext(*sock);
  t.join();
  // The nonce sent to the phone must be the stored one: both sides compute the code from it, so a
  // new nonce would make the codes differ.
  EXPECT_EQ(sent.GetChildByTag("companion_nonce").Content.ByteContent()->data.view(), linking->companionNonce);
  std::string pub(reinterpret_cast<const char*>(phone.Ephemeral.Pub.data()), 32);
  EXPECT_EQ(code, PasskeyConfirmationCode(linking->companionNonce, pub, nonce));
  // Four characters, a hyphen at index 4 and four more characters make nine.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');

  kit::Error err;
  std::thread c([&] { err = f.cli->SendPasskeyConfirmation(kit::Background()); });
  binary::Node confirm = AnswerNext(*sock);
  c.join();
  EXPECT_FALSE(err);
  auto req = phone.OpenPairingRequest(confirm, linking->keyPair->Pub, 1, "pk-ref");
  ASSERT_TRUE(req.ok()) << req.error().text();
  // The request hands the phone the client's current secret, so both ends hold the same value
  // afterwards.
  EXPECT_EQ(req->advsecret(), testsupport::ClientTestPeer(*f.cli).linking().GetAdvSecret());
  EXPECT_EQ(req->companionidentitykey().size(), 32u);
  // A successful confirmation uses up the linking; another one would find no linking cache.
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).linking().passkey_linking.Load(), nullptr);
}

TEST(PasskeyPairing, WithoutALinkingAndBadContinuations) {
  ClientFixture f;
  FakePhone phone;
  std::vector<std::pair<std::string, bool>> errs;
  f.cli->AddEventHandler([&](const events::Event& e) {
    if (auto* p = events::Get<events::PairPasskeyError>(e)) errs.push_back({p->Error.text(), p->Continuation});
  });
  // The failure reaches the application as an event whose Continuation flag is set, not as a
  // return value.
  testsupport::ClientTestPeer(*f.cli).linking().tryHandlePasskeyContinuationNotification(
      kit::Background(), N(phone.PasskeyContinuation(std::string(32, 'n'))));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "received passkey continuation notification without a linking cache");
  EXPECT_TRUE(errs[0].second);
  EXPECT_EQ(f.cli->SendPasskeyConfirmation(kit::Background()).text(), "no passkey linking cache available");

  // The nonce is one byte short of the required 32.
  EXPECT_EQ(parsePasskeyContinuationNotification(phone.PasskeyContinuation(std::string(31, 'n'))).error().text(),
            "unexpected nonce length 31 primary ephemeral identity");
  binary::Node stranger = phone.PasskeyContinuation(std::string(32, 'n'));
  stranger.Attrs.Set("from", types::JID{"1", 0, 0, 0, "s.whatsapp.net"});
  testsupport::ClientTestPeer(*f.cli).linking().tryHandlePasskeyContinuationNotification(kit::Background(),
                                                                                         N(stranger));
  // Still one error: a sender with a user part is ignored silently. No linking is pending, so the
  // sender check must come before the cache lookup, which would have added a second event.
  EXPECT_EQ(errs.size(), 1u);
}

TEST(PasskeyPairing, ConfirmationCodeAlphabetAndForm) {
  EXPECT_EQ(PasskeyBase32(std::string(5, '\0')), "11111111");
  EXPECT_EQ(PasskeyBase32(std::string(5, '\xff')), "ZZZZZZZZ");
  // The 40 bits split into the five-bit values 0 to 7, so 0 maps to 1 and 7 to 8. The explicit
  // length is needed because the first byte is zero and would end a C string.
  EXPECT_EQ(PasskeyBase32(std::string("\x00\x44\x32\x14\xc7", 5)), "12345678");
  // 0x61 is 01100 001; the last group is filled with zeros to 00100. The values 12 and 4 give D
  // and 5, and six padding signs complete the group of eight.
  EXPECT_EQ(PasskeyBase32("a"), "D5======");
  // Bytes equal to the hash make all five bytes zero, and all ones.
  std::string cn(32, 'c'), pub(32, 'p');
  // Serves as the phone's nonce. XOR of equal bytes gives 00 and XOR with the complement gives ff,
  // so the two nonces reach both ends of the alphabet without a fixed hash value in the test.
  std::string zero(kit::crypto::View(kit::crypto::Sha256({cn, pub})));
  std::string ones = zero;
  for (auto& ch : ones) ch = static_cast<char>(~ch);
  EXPECT_EQ(PasskeyConfirmationCode(cn, pub, zero), "1111-1111");
  EXPECT_EQ(PasskeyConfirmationCode(cn, pub, ones), "ZZZZ-ZZZZ");
}

}  // namespace
}  // namespace chatlane
