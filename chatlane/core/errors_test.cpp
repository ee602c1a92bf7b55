/*
 * Checks which errors match which under kit::Is, what each one prints, and how a reply stanza
 * becomes an IQError. The first three tests are tables walked by a loop, so a new case is a new
 * row; the last two go through single errors and read their fields back with kit::As. Replies are
 * built in memory and run through parseIQError, so the rows with a received code cover parsing as
 * well as comparison. The tests share nothing but the fixed error values, which they only read, so
 * their order doesn't matter.
 */
#include "chatlane/core/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/format.h"

namespace chatlane {
namespace {

// Each call allocates a new node, so two calls with equal content give different pointers. The
// tests rely on this to tell comparison by content from comparison by pointer.
NodePtr N(binary::Node n) { return std::make_shared<const binary::Node>(std::move(n)); }

// An "iq" reply of type "error" with an "error" child of these attributes.
NodePtr ErrorReply(binary::AttrMap error_attrs) {
  // parseIQError looks only at the tags of the children, so the attributes of the outer "iq" don't
  // affect the result; they just make the reply look complete.
  return N(binary::Node{"iq",
                        {{"id", "1.2-3"}, {"type", "error"}, {"from", "s.whatsapp.net"}},
                        binary::Nodes{binary::Node{"error", std::move(error_attrs), {}}}});
}

// The code travels as a string, as in a stanza: 404 is written as "404" and read back as a number.
// The result holds an error child and a raw reply, while ErrIQItemNotFound has null for both, so a
// match between the two can come only from code and text.
kit::Error Received(int64_t code, const std::string& text) {
  return parseIQError(ErrorReply({{"code", std::to_string(code)}, {"text", text}}));
}

// Every matching rule of the client's errors as one table: the tested error,
// the target, and whether kit::Is finds the target in the tested error.
TEST(ErrorsTest, MatchingRules) {
  // When a code is missing, IQError::Is compares the String() of the error nodes. The pair node_a
  // and node_a2 shows that the pointers don't matter, the pair node_a and node_b that the content
  // does.
  const NodePtr node_a = N(binary::Node{"error", {{"reason", "a"}}, {}});
  const NodePtr node_a2 = N(binary::Node{"error", {{"reason", "a"}}, {}});  // same text, other node
  const NodePtr node_b = N(binary::Node{"error", {{"reason", "b"}}, {}});
  // Kept in one variable because a plain error matches by identity: a second NewError("bad bytes")
  // would not be found in the pairing errors below.
  const kit::Error cause = kit::NewError("bad bytes");
  // Two routes lead to a match here. ErrGroupNotFound is found by wrappedIQError::Is, which asks
  // HumanError; ErrIQItemNotFound is found by unwrapping to the received IQError and comparing 404
  // and its text.
  const kit::Error group_not_found = NewWrappedIQError(ErrGroupNotFound, Received(404, "item-not-found"));
  // ElementMissingError has no Is method, so this value is used on both sides of one row and set
  // against an equal but separate error in the next.
  const kit::Error missing = NewElementMissingError("list", "group info");

  // The two errors are not interchangeable: err is the one whose chain is searched, target the one
  // looked for. An IQError wrapped by Errorf matches as err but not as target.
  struct Case {
    const char* name;
    kit::Error err;
    kit::Error target;
    bool match;
  };
  // Some rows look alike but take different paths. Code 404 against 0 skips the code check and
  // matches on equal nodes, while 404 against 403 stops at the codes although the nodes are equal.
  // A node passed as the fourth field is RawNode, which never takes part in matching, so two
  // errors sharing only that are unequal. A wrapped target succeeds for a download error, whose Is
  // searches the target's chain, and fails for an IQError, whose Is does not.
  const std::vector<Case> cases = {
      // IQError: codes and texts when both have a code.
      {"received 404 item-not-found is ErrIQItemNotFound", Received(404, "item-not-found"), ErrIQItemNotFound, true},
      {"received 404 gone is not ErrIQItemNotFound", Received(404, "gone"), ErrIQItemNotFound, false},
      {"received 403 forbidden is ErrIQForbidden", Received(403, "forbidden"), ErrIQForbidden, true},
      {"received 403 is not ErrIQItemNotFound", Received(403, "forbidden"), ErrIQItemNotFound, false},
      {"wrapped by Errorf it still matches",
       kit::Errorf("failed to get group info: %w", Received(404, "item-not-found")), ErrIQItemNotFound, true},
      // IQError: error nodes when a code is missing.
      {"no code, same error node text", NewIQError({0, "", node_a, nullptr}), NewIQError({0, "", node_a2, nullptr}),
       true},
      {"no code, different error node", NewIQError({0, "", node_a, nullptr}), NewIQError({0, "", node_b, nullptr}),
       false},
      {"one code, same error node", NewIQError({404, "x", node_a, nullptr}), NewIQError({0, "", node_a2, nullptr}),
       true},
      {"codes differ, nodes equal", NewIQError({404, "x", node_a, nullptr}), NewIQError({403, "x", node_a2, nullptr}),
       false},
      {"no code, no node on one side", NewIQError({0, "", node_a, nullptr}), NewIQError({0, "", nullptr, node_a}),
       false},
      {"neither code nor node", NewIQError({0, "", nullptr, node_a}), NewIQError({0, "", nullptr, node_a}), false},
      {"target must itself be an IQError", Received(404, "item-not-found"),
       kit::Errorf("wrapped: %w", ErrIQItemNotFound), false},
      {"IQError is not a plain error with its text", Received(404, "item-not-found"),
       kit::NewError("info query returned status 404: item-not-found"), false},
      // wrappedIQError: the readable error and the IQError both match.
      {"wrapped group error is ErrGroupNotFound", group_not_found, ErrGroupNotFound, true},
      {"wrapped group error is ErrIQItemNotFound", group_not_found, ErrIQItemNotFound, true},
      {"wrapped group error is not ErrIQForbidden", group_not_found, ErrIQForbidden, false},
      {"wrapped group error is not ErrGroupNotParticipating", group_not_found, ErrGroupNotParticipating, false},
      // DisconnectedError: by Action.
      {"info query disconnect", NewDisconnectedError("info query", node_a), ErrInfoQueryDisconnected, true},
      {"info query disconnect without node", NewDisconnectedError("info query", nullptr), ErrInfoQueryDisconnected,
       true},
      {"wrapped info query disconnect", kit::Errorf("failed to fetch: %w", NewDisconnectedError("info query", node_b)),
       ErrInfoQueryDisconnected, true},
      {"retry is another action", NewDisconnectedError(kit::Sprintf("%s (retry)", "info query"), node_a),
       ErrInfoQueryDisconnected, false},
      {"message send is another action", NewDisconnectedError("message send", node_a), ErrInfoQueryDisconnected, false},
      // DownloadHTTPError: by status, anywhere in the chain.
      {"404 download", NewDownloadHTTPError(404), ErrMediaDownloadFailedWith404, true},
      {"410 download", NewDownloadHTTPError(410), ErrMediaDownloadFailedWith410, true},
      {"403 is not 404", NewDownloadHTTPError(403), ErrMediaDownloadFailedWith404, false},
      {"wrapped 403 download", kit::Errorf("failed to download: %w", NewDownloadHTTPError(403)),
       ErrMediaDownloadFailedWith403, true},
      {"target wrapping a 404", NewDownloadHTTPError(404), kit::Errorf("x: %w", ErrMediaDownloadFailedWith404), true},
      // Identity only.
      {"element missing is itself", missing, missing, true},
      {"element missing with equal fields is not", missing, NewElementMissingError("list", "group info"), false},
      {"pair proto error unwraps to its cause", NewPairProtoError("failed to parse", cause), cause, true},
      {"pair proto error with equal fields is not", NewPairProtoError("failed to parse", cause),
       NewPairProtoError("failed to parse", cause), false},
      {"pair database error unwraps to its cause", NewPairDatabaseError("failed to store", cause), cause, true},
      {"plain sentinel by identity", kit::Errorf("x: %w", ErrIQTimedOut), ErrIQTimedOut, true},
      {"plain sentinel text is not identity", kit::NewError("info query timed out"), ErrIQTimedOut, false},
      {"different sentinels", ErrIQTimedOut, ErrMessageTimedOut, false},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's name with both texts tells
  // which one failed.
  for (const Case& tc : cases) {
    EXPECT_EQ(kit::Is(tc.err, tc.target), tc.match) << tc.name << ": " << tc.err.text() << " / " << tc.target.text();
  }
}

TEST(ErrorsTest, Texts) {
  // The node says 500 while the first row's Code is 404, so that row shows the text coming from
  // the fields and not from the node.
  const NodePtr err_node = N(binary::Node{"error", {{"code", "500"}}, {}});
  const NodePtr raw = N(binary::Node{"ack", {{"id", "9"}}, {}});
  struct Case {
    kit::Error err;
    std::string text;
    std::string type;
  };
  // The first four rows take away one source at a time, which walks IQError::Error() through its
  // cases in order: the code, then the error node, then the raw reply, then the fixed text. A
  // wrappedIQError prints only its readable half, so the 404 behind it doesn't show.
  const std::vector<Case> cases = {
      {NewIQError({404, "item-not-found", err_node, raw}), "info query returned status 404: item-not-found",
       "*chatlane.IQError"},
      {NewIQError({0, "", err_node, raw}), "info query returned unknown error: <error code=\"500\"/>",
       "*chatlane.IQError"},
      {NewIQError({0, "", nullptr, raw}), "info query returned unexpected response: <ack id=\"9\"/>",
       "*chatlane.IQError"},
      {NewIQError({}), "unknown info query error", "*chatlane.IQError"},
      {ErrIQForbidden, "info query returned status 403: forbidden", "*chatlane.IQError"},
      {ErrIQItemNotFound, "info query returned status 404: item-not-found", "*chatlane.IQError"},
      {NewWrappedIQError(ErrGroupNotFound, ErrIQItemNotFound), "that group does not exist", "*chatlane.wrappedIQError"},
      {NewElementMissingError("list", "group info"), "missing <list> element in group info",
       "*chatlane.ElementMissingError"},
      {ErrInfoQueryDisconnected, "websocket disconnected before info query returned response",
       "*chatlane.DisconnectedError"},
      {NewDisconnectedError("info query (retry)", nullptr),
       "websocket disconnected before info query (retry) returned response", "*chatlane.DisconnectedError"},
      {ErrMediaDownloadFailedWith403, "download failed with status code 403", "chatlane.DownloadHTTPError"},
      {ErrMediaDownloadFailedWith410, "download failed with status code 410", "chatlane.DownloadHTTPError"},
      {NewPairProtoError("failed to parse device identity", kit::NewError("proto: cannot parse")),
       "failed to parse device identity: proto: cannot parse", "*chatlane.PairProtoError"},
      {NewPairDatabaseError("failed to save device store", kit::NewError("disk full")),
       "failed to save device store: disk full", "*chatlane.PairDatabaseError"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.err.text(), tc.text);
    // The expected names repeat each struct's kTypeName literally, including the leading asterisk,
    // which DownloadHTTPError doesn't have.
    EXPECT_EQ(tc.err.type_name(), tc.type) << tc.text;
  }
}

TEST(ErrorsTest, FixedTexts) {
  // The wording is written out again here, so changing a message in the header fails this test
  // until the row is changed too. The fixed IQErrors, the info query disconnect and the 403 and
  // 410 downloads are covered in the Texts table instead.
  const std::vector<std::pair<kit::Error, std::string>> cases = {
      {ErrClientIsNil, "client is nil"},
      {ErrNoSession, "can't encrypt message for device: no signal session established"},
      {ErrIQTimedOut, "info query timed out"},
      {ErrWebsocketNotConnected, "websocket not connected"},
      {ErrNoDeviceJID, "the store doesn't contain a device JID"},
      {ErrMessageTimedOut, "timed out waiting for message send response"},
      {ErrAlreadyConnected, "websocket is already connected"},
      {ErrQRAfterConnect, "GetQRChannel must be called before connecting"},
      {ErrQRStoreContainsID, "GetQRChannel can only be called when there's no user ID in the client's Store"},
      {ErrNoPushName, "can't send presence without PushName set"},
      {ErrAppStateRateLimited, "app state fetch is rate limited by the server"},
      {ErrPairInvalidDeviceIdentityHMAC, "invalid device identity HMAC in pair success message"},
      {ErrPairInvalidDeviceSignature, "invalid device signature in pair success message"},
      {ErrPairRejectedLocally, "local PrePairCallback rejected pairing"},
      {ErrGroupNotParticipating, "you're not participating in that group"},
      {ErrGroupNotFound, "that group does not exist"},
      {ErrBroadcastListUnsupported, "sending to non-status broadcast lists is not yet supported"},
      {ErrUnknownServer, "can't send message to unknown server"},
      {ErrRecipientADJID, "message recipient must be a user JID with no device part"},
      {ErrServerReturnedError, "server returned error"},
      {ErrInvalidInlineBotID, "invalid inline bot ID"},
      {ErrGroupSendNotPermitted, "no permission to send that message in the group"},
      {ErrNotOnWhatsApp, "recipient is not on WhatsApp"},
      {ErrNoURLPresent, "no url present"},
      {ErrFileTooShort, "file too short"},
      {ErrInvalidMediaHMAC, "invalid media hmac"},
      {ErrInvalidMediaEncSHA256, "hash of media ciphertext doesn't match"},
      {ErrInvalidMediaSHA256, "hash of media plaintext doesn't match"},
      {ErrInvalidMediaUnencryptedSHA256, "hash of unencrypted media doesn't match"},
      {ErrUnknownMediaType, "unknown media type"},
      {ErrHandshakeTimedOut, "timed out waiting for handshake response"},
      {ErrEventAlreadyProcessed, "event was already processed"},
      {ErrMediaDownloadFailedWith404, "download failed with status code 404"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.text(), text);
}

TEST(ErrorsTest, ParseIQError) {
  // A reply without an "error" child: only the raw reply.
  NodePtr bare = N(binary::Node{"iq", {{"id", "1"}, {"type", "error"}}, {}});
  kit::Error e = parseIQError(bare);
  const IQError* iq = kit::As<IQError>(e);
  // ASSERT ends the test on null, as the lines after it dereference the pointer.
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 0);
  EXPECT_EQ(iq->ErrorNode, nullptr);
  // This compares pointers: RawNode shares the caller's reply, whereas ErrorNode is a fresh copy
  // of the child.
  EXPECT_EQ(iq->RawNode, bare);
  EXPECT_EQ(e.text(), "info query returned unexpected response: <iq id=\"1\" type=\"error\"/>");

  // A code that is not a number reads as 0: the error node's text.
  NodePtr odd = ErrorReply({{"code", "abc"}, {"text", "weird"}});
  e = parseIQError(odd);
  // The pointer is fetched again after each assignment to e, because the earlier one belongs to
  // the error just replaced.
  iq = kit::As<IQError>(e);
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 0);
  // The text is kept although the code was unreadable. With Code at 0 the message doesn't use it
  // directly; "weird" appears below only as an attribute of the printed node.
  EXPECT_EQ(iq->Text, "weird");
  ASSERT_NE(iq->ErrorNode, nullptr);
  EXPECT_EQ(e.text(), "info query returned unknown error: <error code=\"abc\" text=\"weird\"/>");

  // Code and text; the first "error" child counts.
  NodePtr two = N(binary::Node{"iq",
                               {{"id", "1"}, {"type", "error"}},
                               binary::Nodes{binary::Node{"other", {}, {}},
                                             binary::Node{"error", {{"code", "429"}, {"text", "rate-overlimit"}}, {}},
                                             binary::Node{"error", {{"code", "500"}}, {}}}});
  // The loop skips "other", takes 429 from the first "error" child and stops, so the 500 in the
  // second is never read.
  e = parseIQError(two);
  iq = kit::As<IQError>(e);
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 429);
  EXPECT_EQ(iq->Text, "rate-overlimit");
  EXPECT_EQ(iq->RawNode, two);
  EXPECT_EQ(e.text(), "info query returned status 429: rate-overlimit");

  // No text: empty.
  e = parseIQError(ErrorReply({{"code", "500"}}));
  // The format puts a colon and a space before the text, so an empty text leaves both at the end
  // of the message.
  EXPECT_EQ(e.text(), "info query returned status 500: ");
}

TEST(ErrorsTest, TypedFieldsAreReachableThroughWraps) {
  kit::Error inner = NewPairProtoError("failed to parse", kit::NewError("truncated"));
  kit::Error outer = kit::Errorf("pairing failed: %w", inner);
  // The outer error comes from Errorf and isn't a PairProtoError itself, so As has to go one wrap
  // down to find it.
  const PairProtoError* p = kit::As<PairProtoError>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Message, "failed to parse");
  // The builder puts the cause both in this field and in the chain; this checks that the field
  // still holds it.
  EXPECT_EQ(p->ProtoErr.text(), "truncated");

  // A node is attached here, unlike in ErrInfoQueryDisconnected, and the action is still read back
  // unchanged through the wrap.
  kit::Error disc = kit::Errorf("x: %w", NewDisconnectedError("info query", N(binary::Node{"xmlstreamend", {}, {}})));
  const DisconnectedError* d = kit::As<DisconnectedError>(disc);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Action, "info query");
}

}  // namespace
}  // namespace chatlane
