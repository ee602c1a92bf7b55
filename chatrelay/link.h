// LinkClient: the one seam between the Gateway and the chat client.
//
// The Gateway never touches the chat client directly; it calls this small
// interface, whose production implementation wraps chatlane's Client around
// the device taken from the session store. Each operation mirrors one client
// operation the gateway needs:
//
//   AccountJID/AccountLID/PushName  the device record's account fields
//   IsConnected                     the client's socket is up
//   Connect                         ConnectContext with BackgroundEventCtx
//   Disconnect                      an expected disconnect
//   Logout                          remove-companion-device, disconnect, delete
//   DeleteDevice                    Delete of the Device (safe twice)
//   GetQRChannel                    the pairing QR channel (see QRChannelItem)
//   GetJoinedGroups                 the joined groups with their participants
//   AddEventHandler                 registers the gateway's event handler,
//                                   which gets a receipt ticket with each
//                                   event (see EventHandler)
//   SendMessage                     SendMessage with no extra options; the
//                                   sent message's ID
//   UploadDocument                  Upload as a document
//   SendPresence/SendChatPresence   presence and chat state
//   BuildReaction                   BuildReaction of the client
//   AlternateJID                    the other address (phone number or LID)
//                                   that the store maps a user to
//
// Thread safety: implementations accept calls from any thread at once, and
// call the registered handler from several client tasks at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/media/upload.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/receipt_ticket.h"
#include "chatlane/util/log/log.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatrelay {

// One item of the pairing QR channel. Event is "code" (Code valid for
// Timeout), "success", "timeout", "error" (with Error), or another event
// name that the gateway ignores.
struct QRChannelItem {
  std::string Event;
  kit::Error Error;
  std::string Code;
  kit::Duration Timeout;
};

// What the gateway reads of one joined group.
struct LinkedGroup {
  chatlane::types::JID JID;
  std::string Name;
  size_t Participants = 0;
};

// Returns false when the event could not be taken in (for a message: its
// inbox item was not written to disk), so that the client withholds the
// message's receipt and the service delivers it again.
//
// `receipt` is the message's delivery receipt, under the contract of
// chatlane/types/receipt_ticket.h: it holds one only for a message the
// client decrypted on its stanza runner, and is empty otherwise. Left where
// it is, the handler's return value decides; taken (moved out during the
// call), the receipt also waits until the taker releases it: Release(true)
// once the item is on disk, Release(false) (or the ticket's destruction)
// when the write failed or the taker closes, and the receipt is then
// withheld. Every ticket taken must be released or destroyed: the
// client's end waits for it.
using EventHandler = std::function<bool(const chatlane::events::Event& event, chatlane::types::ReceiptTicket& receipt)>;

class LinkClient {
 public:
  virtual ~LinkClient() = default;

  // The account JID (with device number); the empty JID while unlinked.
  virtual chatlane::types::JID AccountJID() = 0;
  virtual chatlane::types::JID AccountLID() = 0;
  virtual std::string PushName() = 0;
  virtual bool IsConnected() = 0;
  virtual kit::Error Connect() = 0;
  virtual void Disconnect() = 0;
  virtual kit::Error Logout(const kit::Context& ctx) = 0;
  virtual kit::Error DeleteDevice(const kit::Context& ctx) = 0;
  // The channel holds up to 8 items and is closed after the last one; when
  // `ctx` ends it is closed and the client disconnected.
  virtual kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<LinkedGroup>> GetJoinedGroups(const kit::Context& ctx) = 0;
  virtual void AddEventHandler(EventHandler handler) = 0;
  // Encrypts and sends `message` to a user or group; the sent message's ID.
  virtual kit::Result<std::string> SendMessage(const kit::Context& ctx, const chatlane::types::JID& to,
                                               const WAWebProtobufsE2E::Message& message) = 0;
  // Encrypts and uploads a document's bytes, taking them over (they are
  // encrypted in their own buffer).
  virtual kit::Result<chatlane::media::UploadResponse> UploadDocument(const kit::Context& ctx, std::string data) = 0;
  virtual kit::Error SendPresence(const kit::Context& ctx, const std::string& state) = 0;
  virtual kit::Error SendChatPresence(const kit::Context& ctx, const chatlane::types::JID& chat,
                                      const std::string& state, const std::string& media) = 0;
  virtual WAWebProtobufsE2E::Message BuildReaction(const chatlane::types::JID& chat, const chatlane::types::JID& sender,
                                                   const std::string& id, const std::string& reaction) = 0;
  // The LID the store maps a phone-number user to, or the phone number it
  // maps a LID user to; the empty JID when it knows none (or the lookup
  // failed).
  virtual chatlane::types::JID AlternateJID(const chatlane::types::JID& user) = 0;
};

// Settings of the chat connection that only tests change; empty values keep
// the service's defaults.
struct ClientSettings {
  std::string endpoint;  // the chat websocket URL (ws:// allowed)
  std::string root_key;  // the server certificate root key, 32 bytes
  std::string ca_file;   // PEM file trusted for the chat endpoint and media hosts
  // The bound on dialling the endpoint; zero: the client's default.
  kit::Duration dial_timeout;
};

// Builds a client around the first device of the store (a new unlinked one
// when none is stored). Errors of reading the store are returned unchanged.
using ClientMaker = std::function<kit::Result<std::shared_ptr<LinkClient>>(
    const kit::Context& ctx, const std::shared_ptr<chatlane::sqlstore::Container>& container,
    const std::shared_ptr<chatlane::waLog::Logger>& log)>;

// The maker of the program: chatlane's Client around the first device of
// the store, with the gateway's logger, the clock of the maker's context,
// and `settings` applied to the client's service settings (a CA file that
// cannot be read is an error).
ClientMaker ChatClientMaker(ClientSettings settings);

}  // namespace chatrelay
