// Client: one linked device on the chat service.
//
// The application builds one Client with NewClient, sets configuration
// fields before connecting, registers event handlers and then connects.
// Its operations delegate to the core and the areas' components behind one
// private pointer (client_state.h): pairing's, the media's and the queries'
// in client.cpp, the other areas' in client_<area>.cpp. Its configuration
// records are in settings.h.
//
// Ownership and threads: a Client is held by std::shared_ptr; the owner
// calls Close before dropping it. Its tasks, who may block on what and the
// lock order are written down in chatlane/core/concurrency.md and
// chatlane/client/concurrency.md.
//
// Thread safety: the operations may be called from any task. The public
// configuration fields are set before connecting and only read afterwards;
// the status fields (LastSuccessfulConnect, AutoReconnectErrors,
// PreKeysUploaded) are written by the client's tasks and may be read from
// any task.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chatlane/client/settings.h"
#include "chatlane/types/client_status.h"
#include "chatlane/types/event_handler.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/media.h"
#include "chatlane/types/patch_name.h"
#include "chatlane/types/send.h"
#include "chatlane/types/user.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/http_header.h"
#include "kit/result.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
class Message;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync
namespace WACommon {
class MessageKey;
}  // namespace WACommon

namespace chatlane {
namespace store {
struct Device;
}  // namespace store
namespace testsupport {
class ClientTestPeer;
}  // namespace testsupport
namespace waLog {
class Logger;
}  // namespace waLog
class Client;
struct QRChannelItem;

// Builds a client for `device` (may be an unpaired one). A null `log` logs
// nothing. `service` becomes the client's Service; its trust anchors build
// the HTTP transport.
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                  ClientOptions options = {}, ServiceSettings service = {});

class Client : public std::enable_shared_from_this<Client>, public ClientSettings, public ClientStatus {
 public:
  // The core and the areas' components (client_state.h), made by NewClient;
  // only the client's own files and testsupport::ClientTestPeer see inside.
  struct State;

 private:
  // Declared first, so that it is made before Store and Log, which name
  // the core's pointers.
  std::unique_ptr<State> state_;

 public:
  // Closes the client (Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Configuration ----------------------------------------------------
  // The settings and the application's hooks are the fields of
  // ClientSettings (types/client_settings.h), the login's bookkeeping
  // those of ClientStatus (types/client_status.h); the device and the
  // logger follow.

  // The device record and the logger given to NewClient (a logger that
  // logs nothing when none was given). Read-only views: the core owns them
  // and these name its pointers, which do not change for the client's life
  // (an application cannot assign them; give NewClient the ones to use).
  const std::shared_ptr<store::Device>& Store;
  const std::shared_ptr<waLog::Logger>& Log;

  // ---- Application interface --------------------------------------------

  // Registers a handler that always reports success; returns its id.
  uint32_t AddEventHandler(types::EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(types::EventHandlerWithSuccessStatus handler);
  // Registers a handler that may hold a message's delivery receipt until
  // its work is durable (types/receipt_ticket.h); returns its id.
  uint32_t AddEventHandlerWithReceiptTicket(types::EventHandlerWithReceiptTicket handler);
  // True when a handler with that id was registered and is now removed.
  bool RemoveEventHandler(uint32_t id);

  // Pairing: delegations to the pairing component (chatlane/pairing/pairing.h).
  // The items of a QR pairing; call before connecting an unpaired device.
  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context& ctx);
  // Sends the device's keys to the phone of a passkey linking once the user
  // confirmed the code.
  kit::Error SendPasskeyConfirmation(const kit::Context& ctx);

  // A socket exists and its websocket is open. Never waits for the network:
  // a connect in flight does not hold the lock this reads under.
  bool IsConnected();
  bool IsLoggedIn() const;
  // True once a socket is connected and the client is logged in; false
  // after `timeout` on the client's clock or as soon as a disconnect is
  // expected.
  bool WaitForConnection(kit::Duration timeout);
  // Ends the connection for good: no Disconnected event, no reconnect. A
  // connect in flight (dial or handshake) is cancelled and fails.
  void Disconnect();
  // Ends the client for good, on the caller's thread: the disconnect is
  // marked as expected, the socket stopped, a disconnect callback of a
  // socket under way (which holds the client meanwhile) waited for, and
  // every task joined. A socket's callback after it does nothing. The
  // owner calls it before dropping the client, so that nothing of the
  // client runs after (dropping the last reference alone may leave that to
  // a callback's thread). Later calls do nothing more.
  void Close();
  // Dials the service, runs the handshake and sends the login or
  // registration payload; the outcome arrives later as an event. Connect
  // uses BackgroundEventCtx, which also becomes the context of every stanza
  // handler and reconnect of the connection.
  kit::Error Connect();
  kit::Error ConnectContext(const kit::Context& ctx);
  // Unlinks this device from the account, disconnects and deletes the
  // device's stored state.
  kit::Error Logout(const kit::Context& ctx);
  // Asks the service to treat this device as passive (no offline delivery)
  // or active.
  kit::Error SetPassive(const kit::Context& ctx, bool passive);

  // ---- Media: façade of the media component (chatlane/media/media.h).
  // The upload's response and its error; on failure the fields filled so
  // far come back with the error and are not to be used.
  std::pair<types::UploadResponse, kit::Error> Upload(const kit::Context& ctx, std::string_view plaintext,
                                                      const types::MediaType& app_info);
  // As Upload, encrypting in the buffer handed over (one copy of the file).
  kit::Result<types::UploadResponse> UploadOwned(const kit::Context& ctx, std::string plaintext,
                                                 const types::MediaType& app_info);
  kit::Error DeleteMedia(const kit::Context& ctx, const types::MediaType& app_info, std::string_view direct_path,
                         std::string_view enc_handle, std::string_view file_enc_sha256);
  // The plaintext goes to *data; only a hash mismatch of the plaintext
  // comes with data (see media.h), any other error leaves *data empty.
  kit::Error Download(const kit::Context& ctx, const types::DownloadableMessage& msg, std::string* data);
  kit::Error DownloadMediaWithPath(const kit::Context& ctx, std::string_view direct_path,
                                   std::optional<std::string_view> enc_file_hash, bool keep_missing_hash,
                                   std::optional<std::string_view> file_hash, std::string_view media_key,
                                   const types::MediaType& media_type, std::string_view mms_type, std::string* data);

  // ---- History sync: façade of the history component
  // (chatlane/client/client_history.cpp).
  // Downloads (or takes inline), inflates and decodes the blob of a
  // history-sync notification and stores what the client keeps of it:
  // before returning when `synchronous_storage`, else on a task of its own.
  kit::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const kit::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronous_storage);

  // ---- Send area (chatlane/client/client_send.cpp): sending, message IDs
  // and builders.
  // Sends an end-to-end message (changed in place: message secret, bot
  // metadata) and waits for the server's ack; at most one SendOptions. The
  // result is filled as far as the send got, also beside an error.
  std::pair<types::SendResult, kit::Error> SendMessage(const kit::Context& ctx, const types::JID& to,
                                                       WAWebProtobufsE2E::Message* message,
                                                       const std::vector<types::SendOptions>& extra = {});
  // Sends a protocol message to the account's own devices.
  std::pair<types::SendResult, kit::Error> SendPeerMessage(const kit::Context& ctx,
                                                           WAWebProtobufsE2E::Message* message);
  // A new message ID.
  std::string GenerateMessageID() const;
  // The key of a message in `chat` written by `sender` (empty: this account).
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  WAWebProtobufsE2E::Message BuildReaction(const types::JID& chat, const types::JID& sender, const std::string& id,
                                           const std::string& reaction) const;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;

  // ---- Queries (chatlane/queries/): users and devices, groups, status
  // privacy, presence and privacy settings.
  kit::Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const kit::Context& ctx,
                                                                           const std::vector<types::JID>& jids);
  kit::Result<std::vector<types::JID>> GetUserDevices(const kit::Context& ctx, const std::vector<types::JID>& jids);
  kit::Result<std::vector<types::GroupInfo>> GetJoinedGroups(const kit::Context& ctx);
  kit::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const kit::Context& ctx);
  kit::Error SendPresence(const kit::Context& ctx, const std::string& state);
  kit::Error SendChatPresence(const kit::Context& ctx, const types::JID& jid, const std::string& state,
                              const std::string& media);
  kit::Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const kit::Context& ctx,
                                                                                     bool ignore_cache);

  // ---- Receive (chatlane/receive/).
  // A stored web message (a message the primary phone resent) as a Message
  // event, not dispatched; `chat` may be empty (receive/webmessage.cpp).
  kit::Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const types::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& web_msg);
  // The LID/phone-number map of message parsing (receive/message_info.cpp).
  void StoreLIDPNMapping(const kit::Context& ctx, const types::JID& first, const types::JID& second);

  // ---- App-state sync (chatlane/client/client_appstate.cpp).
  // Fetches and applies one collection and dispatches its events.
  kit::Error FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                           bool only_if_not_synced);

 private:
  friend std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                           ClientOptions options, ServiceSettings service);
  Client(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log, ClientOptions options,
         ServiceSettings service);

  friend class testsupport::ClientTestPeer;
};

}  // namespace chatlane
