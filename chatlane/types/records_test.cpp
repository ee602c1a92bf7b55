/*
 * Checks how the record types turn into text and how they are read from JSON. The JSON tests feed
 * literal text to UnmarshalJSON and compare single fields of the result, so key names,
 * lower-casing, base64 decoding and time units are all fixed here. The sticker test also writes a
 * record and reads it back, and the group test needs no JSON: it looks at one record through its
 * base types. Each test builds its own values, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "chatlane/types/call.h"
#include "chatlane/types/group.h"
#include "chatlane/types/json.h"
#include "chatlane/types/message.h"
#include "chatlane/types/newsletter.h"
#include "chatlane/types/passkey.h"

namespace chatlane::types {
namespace {

TEST(MessageSource, SourceString) {
  MessageSource direct;
  direct.Chat = NewJID("1", "lid");
  direct.Sender = NewJID("1", "lid");
  EXPECT_EQ(direct.SourceString(), "1@lid");
  MessageSource group;
  group.Chat = NewJID("g1", GroupServer);
  group.Sender = NewJID("1", "lid");
  EXPECT_EQ(group.SourceString(), "1@lid in g1@g.us");
  // Only the sender gets device 2; the chat keeps the same user without a device. The two JIDs
  // therefore differ, and the longer "sender in chat" form is expected even though the user is the
  // same.
  MessageSource device = direct;
  device.Sender.Device = 2;
  EXPECT_EQ(device.SourceString(), "1:2@lid in 1@lid");
}

TEST(ReceiptType, GoString) {
  EXPECT_EQ(ReceiptTypeDelivered.GoString(), "types.ReceiptTypeDelivered");
  EXPECT_EQ(ReceiptTypeRead.GoString(), "types.ReceiptTypeRead");
  EXPECT_EQ(ReceiptTypeReadSelf.GoString(), "types.ReceiptTypeReadSelf");
  EXPECT_EQ(ReceiptTypePlayed.GoString(), "types.ReceiptTypePlayed");
  // A value without a constant name in the output is printed as a conversion of the quoted text.
  // The next case shows that a quote inside the value is escaped, so the result remains a valid
  // literal.
  EXPECT_EQ(ReceiptTypeSender.GoString(), R"(types.ReceiptType("sender"))");
  EXPECT_EQ(ReceiptType("a\"b").GoString(), R"(types.ReceiptType("a\"b"))");
}

TEST(Newsletter, MetadataJSON) {
  // Times and the subscriber count arrive as strings. The two times differ in unit: creation_time
  // is in seconds, update_time in microseconds.
  auto meta = UnmarshalJSON<NewsletterMetadata>(R"({
    "id": "123@newsletter",
    "state": {"type": "ACTIVE"},
    "thread_metadata": {
      "creation_time": "1700000000", "invite": "inv",
      "name": {"text": "Name", "id": "n1", "update_time": "1700000000123456"},
      "description": {"text": "", "update_time": ""},
      "subscribers_count": "42", "verification": "Verified",
      "picture": {"url": "u", "id": "p", "type": "image", "direct_path": "/d", "hash": "aGk="},
      "preview": {"id": "pv"},
      "settings": {"reaction_codes": {"value": "ALL"}}
    },
    "viewer_metadata": {"mute": "ON", "role": "Subscriber"}
  })");
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(meta->ID, NewJID("123", "newsletter"));
  // Upper or mixed case input is expected in lower case for the state, verification, mute and
  // role. The reaction codes value below stays "ALL", so lower-casing belongs to the single value
  // set.
  EXPECT_EQ(meta->State.Type, "active");
  EXPECT_EQ(meta->ThreadMeta.CreationTime.Unix(), 1700000000);
  EXPECT_EQ(meta->ThreadMeta.Name.UpdateTime.UnixMicro(), 1700000000123456);
  // An empty time text is an unset time, not a parse error.
  EXPECT_TRUE(meta->ThreadMeta.Description.UpdateTime.IsZero());
  EXPECT_EQ(meta->ThreadMeta.SubscriberCount, 42);
  EXPECT_EQ(meta->ThreadMeta.VerificationState, "verified");
  ASSERT_NE(meta->ThreadMeta.Picture, nullptr);
  // The hash is base64 in the JSON and raw bytes in the record: "aGk=" decodes to the two bytes
  // "hi".
  EXPECT_EQ(meta->ThreadMeta.Picture->Hash, "hi");
  EXPECT_EQ(meta->ThreadMeta.Preview.ID, "pv");
  EXPECT_EQ(meta->ThreadMeta.Settings.ReactionCodes.Value, "ALL");
  ASSERT_NE(meta->ViewerMeta, nullptr);
  EXPECT_EQ(meta->ViewerMeta->Mute, "on");
  EXPECT_EQ(meta->ViewerMeta->Role, "subscriber");
}

TEST(Newsletter, TimeTexts) {
  // "0" and "" both give the zero time, while the bare number 0 below is refused because the field
  // must be a JSON string.
  EXPECT_TRUE(UnmarshalJSON<NewsletterThreadMetadata>(R"({"creation_time":"0"})")->CreationTime.IsZero());
  EXPECT_TRUE(UnmarshalJSON<NewsletterThreadMetadata>(R"({"creation_time":""})")->CreationTime.IsZero());
  auto number = UnmarshalJSON<NewsletterThreadMetadata>(R"({"creation_time":0})");
  ASSERT_FALSE(number.ok());
  EXPECT_NE(number.error().text().find("type must be string"), std::string::npos) << number.error().text();
  auto bad = ParseUnixSecondsText("12x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "jsontime: parsing \"12x\": invalid syntax");
  // The cause stays reachable through kit::Is, so callers need not compare the message text.
  EXPECT_TRUE(kit::Is(bad.error(), ErrNumberSyntax));
  // The zero time is written as "0", which reads back as the zero time.
  EXPECT_EQ(FormatUnixSecondsText(kit::Time()), "0");
  EXPECT_EQ(FormatUnixSecondsText(kit::Time::Unix(5)), "5");
}

TEST(Passkey, WebAuthnJSON) {
  // The challenge "aGk" comes without base64 padding and must still decode to "hi"; "AQID" gives
  // the bytes 1, 2, 3.
  auto key = UnmarshalJSON<WebAuthnPublicKey>(R"({"challenge":"aGk","timeout":60000,"rpId":"example",
      "allowCredentials":[{"id":"AQID","type":"public-key","transports":["usb","nfc"]}],
      "userVerification":"preferred","extensions":{"x":{"a":1},"y":true}})");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->Challenge, "hi");
  EXPECT_EQ(key->Timeout, 60000);
  EXPECT_EQ(key->RelyingPartID, "example");
  ASSERT_EQ(key->AllowCredentials.size(), 1u);
  EXPECT_EQ(key->AllowCredentials[0].ID, std::string("\x01\x02\x03"));
  EXPECT_EQ(key->AllowCredentials[0].Transports, (std::vector<std::string>{"usb", "nfc"}));
  // Extension values are kept as JSON text, whatever their type: an object stays an object's text
  // and a boolean becomes "true".
  EXPECT_EQ(key->Extensions.at("x"), R"({"a":1})");
  EXPECT_EQ(key->Extensions.at("y"), "true");
}

TEST(Sticker, JSONRoundTrip) {
  StickerPackItem item;
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty. The bytes 00 01 encode to "AAE=".
  item.MediaKey = std::string("\x00\x01", 2);
  item.FileSize = 1234;
  item.Emojis = {"x"};
  item.MimeType = "image/webp";
  nlohmann::json j = item;
  EXPECT_EQ(j["media-key"], "AAE=");
  auto back = UnmarshalJSON<StickerPackItem>(j.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->MediaKey, item.MediaKey);
  EXPECT_EQ(back->FileSize, 1234);
  EXPECT_EQ(back->Emojis, item.Emojis);
}

TEST(Records, GroupInfoEmbedsItsParts) {
  GroupInfo g;
  g.JID = NewJID("g1", GroupServer);
  g.Name = "subject";
  g.IsAnnounce = true;
  g.DisappearingTimer = 86400;
  // Binding without a cast compiles only while GroupName is an accessible, unambiguous base of
  // GroupInfo. Code that takes just one part can then be handed the whole record.
  const GroupName& name = g;
  EXPECT_EQ(name.Name, "subject");
  EXPECT_TRUE(static_cast<const GroupAnnounce&>(g).IsAnnounce);
}

}  // namespace
}  // namespace chatlane::types
