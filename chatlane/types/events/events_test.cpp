/*
 * Exercises the event records from outside: the texts of failure and ban reasons, the peeling of
 * wrapper messages, the sharing of records through Event, and the JSON forms. The UnwrapRaw tests
 * build a raw protobuf, call UnwrapRaw on a fresh Message, then compare the flags, the peeled
 * Message and the kept RawMessage. Image() supplies the innermost content, so has_imagemessage()
 * on the result shows that peeling reached the centre.
 */
#include "chatlane/types/events/events.h"

#include <gtest/gtest.h>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/types/json.h"

namespace chatlane::events {
namespace {

using E2E = WAWebProtobufsE2E::Message;

TEST(Reasons, Texts) {
  EXPECT_EQ(ConnectFailureTempBanned.String(), "402: account temporarily banned");
  // A code without a text of its own still prints its number, so the log keeps the value the
  // server sent.
  EXPECT_EQ(ConnectFailureReason{999}.String(), "999: unknown error");
  EXPECT_EQ(ConnectFailureReason{414}.NumberString(), "414");
  // 402 is also an account-level failure, yet it does not count as logged out; these three codes
  // do.
  for (int code : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason{code}.IsLoggedOut()) << code;
  for (int code : {402, 405, 409, 500}) EXPECT_FALSE(ConnectFailureReason{code}.IsLoggedOut()) << code;
  EXPECT_EQ(TempBanReason{105}.String(), "105: you may have violated the terms of service (unknown error)");
  // A zero duration drops the sentence about expiry instead of printing a ban of 0s.
  EXPECT_EQ(TemporaryBan({TempBanReason{101}, {}}).String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in "
            "their address books");
  EXPECT_EQ(TemporaryBan({TempBanReason{102}, kit::kHour}).String(),
            "You've been temporarily banned: 102: too many people blocked you. The ban expires in 1h0m0s");
  // 90 seconds print as 1m30s, while the full hour above prints as 1h0m0s: smaller units stay even
  // when they are zero.
  EXPECT_EQ(TemporaryBan({TempBanReason{104}, 90 * kit::kSecond}).String(),
            "You've been temporarily banned: 104: you sent the same message to too many people. The ban expires in "
            "1m30s");
}

// Calling the mutable accessor is enough to mark the submessage as present, so has_imagemessage()
// is true although no field is filled.
std::shared_ptr<E2E> Image() {
  auto m = std::make_shared<E2E>();
  m->mutable_imagemessage();
  return m;
}

TEST(UnwrapRaw, NoRawMessage) {
  Message m;
  // A null raw message is accepted: Message stays null and the flags stay false.
  m.UnwrapRaw(nullptr);
  EXPECT_EQ(m.Message, nullptr);
  EXPECT_FALSE(m.IsEphemeral || m.IsViewOnce || m.IsEdit || m.IsBotInvoke);
}

TEST(UnwrapRaw, EphemeralAroundViewOnce) {
  auto raw = std::make_shared<E2E>();
  *raw->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessage()->mutable_message() = *Image();
  Message m;
  m.UnwrapRaw(raw);
  ASSERT_NE(m.Message, nullptr);
  EXPECT_TRUE(m.Message->has_imagemessage());
  EXPECT_TRUE(m.IsEphemeral);
  EXPECT_TRUE(m.IsViewOnce);
  // This compares pointers: RawMessage still refers to the caller's object with both wrappers in
  // place.
  EXPECT_EQ(m.RawMessage, raw);
}

// Peeling follows a fixed order and does not start over. The ephemeral step comes before the
// view-once step, so an ephemeral wrapper found inside a view-once one stays in Message and its
// flag stays false.
TEST(UnwrapRaw, ViewOnceAroundEphemeralStopsAtEphemeral) {
  auto raw = std::make_shared<E2E>();
  *raw->mutable_viewoncemessage()->mutable_message()->mutable_ephemeralmessage()->mutable_message() = *Image();
  Message m;
  m.UnwrapRaw(raw);
  EXPECT_TRUE(m.Message->has_ephemeralmessage());
  EXPECT_TRUE(m.IsViewOnce);
  EXPECT_FALSE(m.IsEphemeral);
}

// The flags add up: the V2 wrapper also sets IsViewOnce, and the extension sets all three, so code
// that tests IsViewOnce alone catches every row here.
TEST(UnwrapRaw, ViewOnceFlags) {
  struct Case {
    // Pointer to the accessor that creates the wrapper, so one loop body can build each of the
    // three variants.
    WAWebProtobufsE2E::FutureProofMessage* (E2E::*wrap)();
    bool v1, v2, ext;
  } cases[] = {
      {&E2E::mutable_viewoncemessage, true, false, false},
      {&E2E::mutable_viewoncemessagev2, true, true, false},
      {&E2E::mutable_viewoncemessagev2extension, true, true, true},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<E2E>();
    *((*raw).*c.wrap)()->mutable_message() = *Image();
    Message m;
    m.UnwrapRaw(raw);
    EXPECT_TRUE(m.Message->has_imagemessage());
    EXPECT_EQ(m.IsViewOnce, c.v1);
    EXPECT_EQ(m.IsViewOnceV2, c.v2);
    EXPECT_EQ(m.IsViewOnceV2Extension, c.ext);
  }
}

TEST(UnwrapRaw, DeviceSent) {
  auto without = std::make_shared<E2E>();
  // The wrapper has a destination but no inner message, so it is not peeled: no DeviceSentMeta
  // appears and Message remains the very object passed in.
  without->mutable_devicesentmessage()->set_destinationjid("1@lid");
  Message a;
  a.UnwrapRaw(without);
  EXPECT_EQ(a.Info.DeviceSentMeta, nullptr);
  EXPECT_EQ(a.Message.get(), without.get());

  auto with = std::make_shared<E2E>();
  *with->mutable_devicesentmessage()->mutable_message() = *Image();
  Message b;
  b.UnwrapRaw(with);
  ASSERT_NE(b.Info.DeviceSentMeta, nullptr);
  // Unset protobuf strings read as empty, so the metadata exists with empty fields once there is
  // an inner message.
  EXPECT_EQ(b.Info.DeviceSentMeta->DestinationJID, "");
  EXPECT_EQ(b.Info.DeviceSentMeta->Phash, "");
  EXPECT_TRUE(b.Message->has_imagemessage());

  with->mutable_devicesentmessage()->set_destinationjid("5@s.whatsapp.net");
  with->mutable_devicesentmessage()->set_phash("2:abc");
  Message c;
  c.UnwrapRaw(with);
  EXPECT_EQ(c.Info.DeviceSentMeta->DestinationJID, "5@s.whatsapp.net");
  EXPECT_EQ(c.Info.DeviceSentMeta->Phash, "2:abc");
}

// Two rules: a wrapper without an inner message is left alone and sets no flag, and an edit hands
// the outer context info to the message inside it.
TEST(UnwrapRaw, EmptyWrapperStaysAndEditTakesContext) {
  auto raw = std::make_shared<E2E>();
  raw->mutable_ephemeralmessage();  // no inner message
  Message a;
  a.UnwrapRaw(raw);
  EXPECT_FALSE(a.IsEphemeral);
  EXPECT_TRUE(a.Message->has_ephemeralmessage());

  auto edited = std::make_shared<E2E>();
  // The secret sits on the outer message; the edited one inside starts without any context info.
  edited->mutable_messagecontextinfo()->set_messagesecret("secret");
  edited->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  Message b;
  b.UnwrapRaw(edited);
  EXPECT_TRUE(b.IsEdit);
  EXPECT_TRUE(b.Message->has_protocolmessage());
  EXPECT_EQ(b.Message->messagecontextinfo().messagesecret(), "secret");
  // The context also shows up inside RawMessage, so a reader who walks the raw edit finds the
  // secret on the inner message too.
  EXPECT_EQ(b.RawMessage->editedmessage().message().messagecontextinfo().messagesecret(), "secret");
}

TEST(Event, ClosedSetAndSharedRecords) {
  Event e = MakeEvent(LoggedOut{false, ConnectFailureLoggedOut});
  ASSERT_NE(Get<LoggedOut>(e), nullptr);
  EXPECT_EQ(Get<LoggedOut>(e)->Reason.Code, 401);
  EXPECT_EQ(Get<Connected>(e), nullptr);
  Event copy = e;
  // Equal addresses show that copying an Event shares the record and does not duplicate it.
  EXPECT_EQ(Get<LoggedOut>(copy), Get<LoggedOut>(e));
  auto msg = std::make_shared<Message>();
  msg->Info.ID = "ABC";
  // MakeEvent takes a shared pointer as well as a plain record, and Get still looks it up by the
  // record type.
  Event m = MakeEvent(msg);
  EXPECT_EQ(Get<Message>(m)->Info.ID, "ABC");
}

TEST(JSON, NewsletterAndReachoutRecords) {
  auto milestone = types::UnmarshalJSON<NewsletterMilestone>(
      R"({"newsletter_id":"1@newsletter","message_server_id":"77","type":"t","value":5,"reaction_code":"x"})");
  ASSERT_TRUE(milestone.ok()) << milestone.error().text();
  EXPECT_EQ(milestone->ID, types::NewJID("1", "newsletter"));
  // The server id arrives as the JSON string "77" and is read into a number, unlike value, which
  // is a JSON number.
  EXPECT_EQ(milestone->MessageServerID, 77);
  EXPECT_EQ(milestone->Value, 5);
  auto leave = types::UnmarshalJSON<NewsletterLeave>(R"({"id":"1@newsletter","role":"OWNER"})");
  // Role and state words are lowered on reading, so comparisons use "owner" and "active" whatever
  // case the service sends.
  EXPECT_EQ(leave->Role, "owner");
  auto join = types::UnmarshalJSON<NewsletterJoin>(R"({"id":"2@newsletter","state":{"type":"Active"}})");
  EXPECT_EQ(join->ID, types::NewJID("2", "newsletter"));
  EXPECT_EQ(join->State.Type, "active");

  NotifyAccountReachoutTimelock empty;
  // Fields at their defaults are left out, so a default record becomes an empty object.
  EXPECT_EQ(nlohmann::json(empty).dump(), "{}");
  NotifyAccountReachoutTimelock full{{}, "type", true, kit::Time::Unix(1700000000)};
  // The end time is written as Unix seconds inside a string, and the round trip below must read
  // that form back.
  EXPECT_EQ(nlohmann::json(full).dump(),
            R"({"enforcement_type":"type","is_active":true,"time_enforcement_ends":"1700000000"})");
  auto back = types::UnmarshalJSON<NotifyAccountReachoutTimelock>(nlohmann::json(full).dump());
  EXPECT_EQ(back->TimeEnforcementEnds.Unix(), 1700000000);
  EXPECT_TRUE(back->IsActive);
}

}  // namespace
}  // namespace chatlane::events
