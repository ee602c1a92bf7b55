// The client's error types and its fixed error values.
//
// The client reports every failure as a returned kit::Error. Fixed values
// (ErrClientIsNil, ErrIQTimedOut, ...) are compared by identity with
// kit::Is, through any number of "%w" wraps. The typed errors carry fields
// that callers read with kit::As<T>:
//
//   IQError              a failed info query: the service's code and text,
//                        the error child and the raw reply;
//   wrappedIQError       a readable error in front of an IQError, matching both;
//   ElementMissingError  a reply without an expected child;
//   DisconnectedError    a request or send cut off by a disconnect;
//   DownloadHTTPError    a media download refused with an HTTP status;
//   PairProtoError, PairDatabaseError
//                        a pairing step that failed in decoding or storing.
//
// Some typed values match by their own rule rather than by identity: every
// DisconnectedError of the action "info query" matches
// ErrInfoQueryDisconnected, and an IQError with the code 404 and the text
// "item-not-found" matches ErrIQItemNotFound.
//
// Library: chatlane_errors.
//
// Thread safety: errors are immutable values; the constants are built before
// main() and only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "kit/error.h"

namespace chatlane {

// A reference to one stanza, shared between the frame path, the request
// waiters and the stanza handlers. Nodes are not changed once shared.
using NodePtr = std::shared_ptr<const binary::Node>;

// A failed info query. Its text, by the first case that applies: the code
// and text of the service; the error child; the unexpected reply; a fixed
// text. It matches another IQError (the other error itself, not one it
// wraps) when both codes are non-zero and the codes and texts are equal,
// or else when both have an error child and the text forms of the two are
// equal.
struct IQError {
  static constexpr std::string_view kTypeName = "*chatlane.IQError";
  int64_t Code = 0;
  std::string Text;
  NodePtr ErrorNode;
  NodePtr RawNode;

  std::string Error() const;
  bool Is(const kit::Error& target) const;
};

// A readable error put in front of an IQError: prints as HumanError,
// matches whatever HumanError matches, and unwraps to the IQError.
struct wrappedIQError {
  static constexpr std::string_view kTypeName = "*chatlane.wrappedIQError";
  kit::Error HumanError;
  kit::Error IQError;

  std::string Text() const { return HumanError.text(); }
  bool Is(const kit::Error& target) const { return kit::Is(HumanError, target); }
};

// A reply without a child element that the caller needs.
struct ElementMissingError {
  static constexpr std::string_view kTypeName = "*chatlane.ElementMissingError";
  std::string Tag;
  std::string In;

  std::string Text() const;
};

// A request or send that a disconnect cut off. Matches any
// DisconnectedError with the same Action; the node is not compared.
struct DisconnectedError {
  static constexpr std::string_view kTypeName = "*chatlane.DisconnectedError";
  std::string Action;
  NodePtr Node;  // the node that ended the connection

  std::string Text() const;
  bool Is(const kit::Error& target) const;
};

// A media download refused by the host. Matches a tested error that holds
// a DownloadHTTPError with the same status anywhere in its chain.
struct DownloadHTTPError {
  static constexpr std::string_view kTypeName = "chatlane.DownloadHTTPError";
  int StatusCode = 0;      // of the host's response
  std::string RetryAfter;  // the response's Retry-After header; empty when it had none

  std::string Text() const;
  bool Is(const kit::Error& target) const;
};

// A pairing message that did not decode; unwraps to the decoding error.
struct PairProtoError {
  static constexpr std::string_view kTypeName = "*chatlane.PairProtoError";
  std::string Message;
  kit::Error ProtoErr;

  std::string Text() const;
};

// A pairing result that could not be stored; unwraps to the store's error.
struct PairDatabaseError {
  static constexpr std::string_view kTypeName = "*chatlane.PairDatabaseError";
  std::string Message;
  kit::Error DBErr;

  std::string Text() const;
};

// Builders of the typed errors as kit::Error values.
kit::Error NewIQError(IQError e);
kit::Error NewWrappedIQError(kit::Error human, kit::Error iq);
kit::Error NewElementMissingError(std::string tag, std::string in);
kit::Error NewDisconnectedError(std::string action, NodePtr node);
kit::Error NewDownloadHTTPError(int status_code);
kit::Error NewPairProtoError(std::string message, kit::Error cause);
kit::Error NewPairDatabaseError(std::string message, kit::Error cause);

// The IQError of an "iq" reply of type "error": the reply is RawNode; its
// first child "error", when there is one, is ErrorNode with its "code"
// (0 when absent or not a number) and "text" (empty when absent).
kit::Error parseIQError(const NodePtr& reply);

inline const kit::Error ErrClientIsNil = kit::NewError("client is nil");
inline const kit::Error ErrNoSession = kit::NewError("can't encrypt message for device: no signal session established");
inline const kit::Error ErrIQTimedOut = kit::NewError("info query timed out");
inline const kit::Error ErrWebsocketNotConnected = kit::NewError("websocket not connected");
inline const kit::Error ErrNoDeviceJID = kit::NewError("the store doesn't contain a device JID");
inline const kit::Error ErrMessageTimedOut = kit::NewError("timed out waiting for message send response");
inline const kit::Error ErrAlreadyConnected = kit::NewError("websocket is already connected");
inline const kit::Error ErrQRAfterConnect = kit::NewError("GetQRChannel must be called before connecting");
inline const kit::Error ErrQRStoreContainsID =
    kit::NewError("GetQRChannel can only be called when there's no user ID in the client's Store");
inline const kit::Error ErrNoPushName = kit::NewError("can't send presence without PushName set");
inline const kit::Error ErrAppStateRateLimited = kit::NewError("app state fetch is rate limited by the server");
inline const kit::Error ErrPairInvalidDeviceIdentityHMAC =
    kit::NewError("invalid device identity HMAC in pair success message");
inline const kit::Error ErrPairInvalidDeviceSignature =
    kit::NewError("invalid device signature in pair success message");
inline const kit::Error ErrPairRejectedLocally = kit::NewError("local PrePairCallback rejected pairing");
inline const kit::Error ErrGroupNotParticipating = kit::NewError("you're not participating in that group");
inline const kit::Error ErrGroupNotFound = kit::NewError("that group does not exist");
inline const kit::Error ErrBroadcastListUnsupported =
    kit::NewError("sending to non-status broadcast lists is not yet supported");
inline const kit::Error ErrUnknownServer = kit::NewError("can't send message to unknown server");
inline const kit::Error ErrRecipientADJID = kit::NewError("message recipient must be a user JID with no device part");
inline const kit::Error ErrServerReturnedError = kit::NewError("server returned error");
inline const kit::Error ErrInvalidInlineBotID = kit::NewError("invalid inline bot ID");
inline const kit::Error ErrGroupSendNotPermitted = kit::NewError("no permission to send that message in the group");
inline const kit::Error ErrNotOnWhatsApp = kit::NewError("recipient is not on WhatsApp");
inline const kit::Error ErrNoURLPresent = kit::NewError("no url present");
inline const kit::Error ErrFileTooShort = kit::NewError("file too short");
inline const kit::Error ErrInvalidMediaHMAC = kit::NewError("invalid media hmac");
inline const kit::Error ErrInvalidMediaEncSHA256 = kit::NewError("hash of media ciphertext doesn't match");
inline const kit::Error ErrInvalidMediaSHA256 = kit::NewError("hash of media plaintext doesn't match");
inline const kit::Error ErrInvalidMediaUnencryptedSHA256 = kit::NewError("hash of unencrypted media doesn't match");
inline const kit::Error ErrUnknownMediaType = kit::NewError("unknown media type");
inline const kit::Error ErrIQForbidden = NewIQError(IQError{403, "forbidden", nullptr, nullptr});
inline const kit::Error ErrIQItemNotFound = NewIQError(IQError{404, "item-not-found", nullptr, nullptr});
inline const kit::Error ErrHandshakeTimedOut = kit::NewError("timed out waiting for handshake response");
inline const kit::Error ErrEventAlreadyProcessed = kit::NewError("event was already processed");
inline const kit::Error ErrInfoQueryDisconnected = NewDisconnectedError("info query", nullptr);
inline const kit::Error ErrMediaDownloadFailedWith403 = NewDownloadHTTPError(403);
inline const kit::Error ErrMediaDownloadFailedWith404 = NewDownloadHTTPError(404);
inline const kit::Error ErrMediaDownloadFailedWith410 = NewDownloadHTTPError(410);

}  // namespace chatlane
