/*
 * Checks the client payload a device builds when it connects, and how stores behave when nothing
 * is behind them. NewUnpaired supplies a device with fresh keys but no ID and no bound stores; the
 * payload tests take it through registration, then assign an ID to reach the login form. The
 * NoopStore tests compare a store built with an error to one built without, and the last test
 * checks that an unbound device refuses a write.
 */
#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/store/device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chatlane/store/noop.h"
#include "kit/encoding.h"

namespace chatlane::store {
namespace {

std::shared_ptr<Device> NewUnpaired() {
  auto d = std::make_shared<Device>();
  d->IdentityKey = keys::NewKeyPair();
  d->NoiseKey = keys::NewKeyPair();
  // Needs IdentityKey to be set already, since that key makes the signed pre-key. Its ID of 1
  // comes back as the bytes 00 00 01 in the registration test.
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  // Four different bytes, so a wrong byte order would show: the payload must carry 01 02 03 04.
  d->RegistrationID = 0x01020304;
  return d;
}

TEST(ClientPayload, VersionAndBuildHash) {
  // Pinned literals: a version bump must also change the hash text below and the tertiary number
  // in the registration test.
  EXPECT_EQ(ClientVersion.String(), "2.3000.1052556849");
  EXPECT_EQ(ClientBuildHash(), ClientVersion.Hash());
  EXPECT_EQ(ClientBuildHash().size(), 16u);
  // MD5 of exactly the 17 characters.
  EXPECT_EQ(kit::HexEncode(ClientBuildHash()), "697f267ddaf911401c994b5966ab14b3");
}

TEST(ClientPayload, RegistrationForANewDevice) {
  auto d = NewUnpaired();
  auto p = d->GetClientPayload();
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  EXPECT_EQ(reg.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(reg.ekeytype(), std::string("\x05", 1));
  // The length is passed explicitly because a plain C string would end at the first zero byte and
  // compare as empty.
  EXPECT_EQ(reg.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reg.eident(), std::string(reinterpret_cast<const char*>(d->IdentityKey.Pub.data()), 32));
  EXPECT_EQ(reg.eskeysig().size(), 64u);
  EXPECT_EQ(reg.buildhash(), ClientBuildHash());
  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "chatlane");
  EXPECT_TRUE(props.historysyncconfig().supporthatchhistory());
  EXPECT_FALSE(props.historysyncconfig().has_fullsyncdayslimit());
  // Presence is checked along with the value: an unset field would read as false too, but would
  // not be sent.
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  EXPECT_FALSE(p.has_username() || p.has_device() || p.has_lc() || p.has_liddbmigrated());
  EXPECT_EQ(p.useragent().appversion().tertiary(), 1052556849u);
  EXPECT_TRUE(p.useragent().has_manufacturer());
  EXPECT_FALSE(p.useragent().appversion().has_quaternary());
}

TEST(ClientPayload, LoginForAPairedDevice) {
  auto d = NewUnpaired();
  // The user part becomes the numeric username 55119876543 and the part after the colon becomes
  // device 7.
  d->ID = *types::ParseJID("55119876543:7@s.whatsapp.net");
  auto p = d->GetClientPayload();
  EXPECT_FALSE(p.has_devicepairingdata());
  EXPECT_EQ(p.username(), 55119876543u);
  EXPECT_EQ(p.device(), 7u);
  EXPECT_TRUE(p.passive() && p.pull() && p.liddbmigrated());
  EXPECT_EQ(p.lc(), 1);
  p.mutable_useragent()->set_device("changed");
  EXPECT_EQ(PayloadTemplate().useragent().device(), "Desktop");  // payloads never share state
  // The login payload above had a username; it must not have leaked into the template.
  EXPECT_FALSE(PayloadTemplate().has_username());

  // A user part that is not a number gives username 0 instead of an error.
  d->ID = types::NewJID("not-a-number", types::DefaultUserServer);
  EXPECT_EQ(d->GetClientPayload().username(), 0u);
  // An ID that is assigned but empty is not the same as one never assigned: it ends the process
  // instead of registering.
  d->ID = types::JID();
  EXPECT_DEATH(d->GetClientPayload(), "GetClientPayload called with empty JID");
}

TEST(NoopStore, WritesFailReadsAreEmptyBufferSucceeds) {
  NoopStore s(ErrDeletedDeviceUse);
  kit::Context ctx;
  EXPECT_EQ(s.PutSession(ctx, "a:0", "x"), ErrDeletedDeviceUse);
  EXPECT_EQ(s.GetSession(ctx, "a:0").error(), ErrDeletedDeviceUse);
  EXPECT_FALSE(s.PutBufferedEvent(ctx, std::string(32, 'h'), "p", kit::Time()));
  EXPECT_FALSE(s.AddOutgoingEvent(ctx, types::JID(), "id", "wa", "p"));
  int calls = 0;
  // The function's own error must come back, not the store's ErrDeletedDeviceUse, and the counter
  // shows it ran exactly once.
  EXPECT_EQ(s.DoDecryptionTxn(ctx,
                              [&](const kit::Context&) {
                                calls++;
                                return kit::NewError("inner");
                              })
                .text(),
            "inner");
  EXPECT_EQ(calls, 1);
  // Starts at 1 so that the reset to 0 is visible even though the call returns an error.
  uint64_t v = 1;
  std::string hash;
  EXPECT_EQ(s.GetAppStateVersion(ctx, "regular", &v, &hash), ErrDeletedDeviceUse);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(hash, std::string(128, '\0'));
  NoopStore quiet;
  EXPECT_FALSE(*quiet.HasSession(ctx, "a:0"));
}

// The no-op contact read leaves the caller's map empty and returns the
// store's error: an unbound device refuses, a quiet store reads nothing.
TEST(NoopStore, GetAllContactsClearsTheMapAndReturnsItsError) {
  struct Case {
    std::string name;
    std::shared_ptr<ContactStore> contacts;
    std::string want;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"unbound device", NewUnpaired()->Contacts(), "device store is not initialized"},
      {"deleted device", std::make_shared<NoopStore>(ErrDeletedDeviceUse), ErrDeletedDeviceUse.text()},
      {"quiet", std::make_shared<NoopStore>(), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NE(tc.contacts, nullptr);
    std::unordered_map<types::JID, types::ContactInfo> all;
    // Seeds the map so that a read which merely left it alone would fail the emptiness check.
    all[types::NewJID("1", types::DefaultUserServer)].FullName = "left over";
    kit::Error err = tc.contacts->GetAllContacts(kit::Context(), &all);
    EXPECT_EQ(err ? err.text() : "", tc.want);
    EXPECT_TRUE(all.empty());
  }
}

TEST(Device, UnboundRecord) {
  auto d = NewUnpaired();
  EXPECT_TRUE(d->GetJID().IsEmpty());
  EXPECT_TRUE(d->GetAltJID(kit::Context(), types::NewJID("g", types::GroupServer))->IsEmpty());
  // An Error tests true when it holds one, so this expects a failure.
  EXPECT_TRUE(d->Sessions()->PutSession(kit::Context(), "a:0", "x"));  // refused, not silently lost
}

}  // namespace
}  // namespace chatlane::store
