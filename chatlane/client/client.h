// Client: one linked device on the chat service.
//
// The application builds one Client with NewClient, sets configuration
// fields before connecting, registers event handlers and then connects.
// The Client owns the stanza-handler table, the event handlers, the table
// of requests waiting for replies, its connection state (the current
// encrypted socket with its locks) and one component per area (pairing,
// queries, receive, send, media, app-state and history sync), each of
// which keeps its own state and locks. The areas define the Client's
// members that delegate to them in files of their own.
//
// Ownership and threads: a Client is held by std::shared_ptr. Every task it
// starts (the handler-queue loop, stanza runners, event dispatches,
// reconnects) lives in its TaskGroup; destroying the Client marks the
// disconnect as expected, stops the socket and joins them all, and so does
// Close, which the owner calls first: socket callbacks hold only a weak
// reference, but a disconnect callback holds the client while it runs. Which task does what, who may block
// on what, and the lock order are written down in chatlane/client/concurrency.md.
//
// Thread safety: the operations may be called from any task. The public
// configuration fields are set before connecting and only read afterwards;
// LastSuccessfulConnect and AutoReconnectErrors are written by the client's
// tasks and may be read from any task. Operations under "Internal" and the
// state are private: the areas reach what they need through their core
// views, tests through testsupport::ClientTestPeer.
//
// Library: chatlane_client (linked as part of chatlane_core).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/client/clientsocket.h"
#include "chatlane/client/event_handlers.h"
#include "chatlane/client/errors.h"
#include "chatlane/client/handlerqueue.h"
#include "chatlane/client/httpclient.h"
#include "chatlane/client/keyedlocks.h"
#include "chatlane/client/atomic_ref.h"
#include "chatlane/client/request.h"
#include "chatlane/connection/state.h"
#include "chatlane/media/media.h"
#include "chatlane/send/sendtypes.h"
#include "chatlane/socket/wsconn.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/patch_name.h"
#include "chatlane/types/service.h"
#include "chatlane/types/user.h"
#include "chatlane/util/log/log.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/executor.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/semaphore.h"
#include "kit/task_group.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class Message;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWa6 {
class ClientPayload;
}  // namespace WAWebProtobufsWa6

namespace WACommon {
class MessageKey;
}  // namespace WACommon
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport
namespace signal_protocol::keys::prekey {
class Bundle;
}  // namespace signal_protocol::keys::prekey

namespace WAWebProtobufsHistorySync {
class Pushname;
class HistorySync;
}  // namespace WAWebProtobufsHistorySync
namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E

namespace chatlane {
namespace appstate {
class AppStateSync;
class Processor;
}  // namespace appstate
namespace pairing {
class ClientPairing;
struct PairDetails;
class qrChannel;
}  // namespace pairing
namespace queries {
class ClientQueries;
struct deviceCache;
struct groupMetaCache;
struct GroupChangeResult;
}  // namespace queries
namespace receive {
class ClientCore;
class ClientRetryCore;
struct ClientReceive;
class Receiver;
}  // namespace receive

class Client;
namespace history {
class ClientHistoryCore;
class Core;
class Syncer;
}  // namespace history
namespace media {
class ClientMediaCore;
}  // namespace media
namespace testsupport {
class ClientTestPeer;
}  // namespace testsupport
struct QRChannelItem;
// Query records (user.h, group.h): cache entries are immutable once
// shared; a change stores a new entry in place of the old one.
struct UsyncQueryExtras;
// Send area (chatlane/send/).
struct preKeyResp;
namespace send {
class ClientArea;
}  // namespace send

// The handler of one stanza tag. It returns nothing: bad stanzas and failed
// stores become log lines.
using nodeHandler = std::function<void(const kit::Context& ctx, const NodePtr& node)>;

// Alternate endpoints for Messenger-mode accounts.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// The one-character client type of the QR text.
using PairClientType = std::string;

// Where the service is and what the client trusts. Every field defaults to
// the production value of chatlane/types/service.h; tests replace them to
// point the client at loopback servers of their own. The trust anchors are
// read once, by NewClient, into the client's HTTP transport: give them to
// NewClient. The endpoint, origin and root key are read at each connect.
struct ServiceSettings {
  // The chat websocket endpoint; "wss://" in production, "ws://" accepted
  // for loopback tests.
  std::string ChatURL{kChatEndpoint};
  // The "Origin" header of the websocket request.
  std::string Origin{kWebOrigin};
  // PEM certificates trusted for the chat endpoint and for the media hosts;
  // empty: the platform's trust store.
  std::string ChatRootCAsPEM{kChatTrustAnchorsPEM};
  std::string MediaRootCAsPEM{kMediaTrustAnchorsPEM};
  // The 32-byte root public key of the server certificate chain.
  std::string ServerCertRootKey{kServerCertRootKey};
  // The bound on dialling the chat endpoint: TCP, TLS and the websocket
  // upgrade, on the real clock. The handshake that follows has its own 20 s
  // bound on the server's hello, on the client's clock.
  kit::Duration DialTimeout = 20 * kit::kSecond;
};

// A time written by one task and read by others.
class SharedTime {
 public:
  kit::Time Load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return t_;
  }
  void Store(kit::Time t) {
    std::lock_guard<std::mutex> lk(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  kit::Time t_;
};

// What NewClient takes besides the device and the logger: the sources of
// time and randomness. Null fields take the process-wide defaults.
struct ClientOptions {
  std::shared_ptr<kit::Clock> Clock;          // default: kit::RealClock()
  std::shared_ptr<kit::RandomSource> Random;  // default: kit::SecureRandom()
  std::shared_ptr<kit::Rng> Rng;              // default: kit::GlobalRng()
};

// Builds a client for `device` (may be an unpaired one). A null `log` logs
// nothing. `service` becomes the client's Service; its trust anchors build
// the HTTP transport.
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                  ClientOptions options = {}, ServiceSettings service = {});

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Closes the client (Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Configuration ----------------------------------------------------

  std::shared_ptr<store::Device> Store;
  std::shared_ptr<waLog::Logger> Log;

  // Reconnect after an unexpected disconnect or a keepalive failure.
  bool EnableAutoReconnect = true;
  // A retryable failure of the first connect reports success and
  // reconnects in the background.
  bool InitialAutoReconnect = false;
  // Time of the last completed login; written by the login handler, read
  // from any task.
  SharedTime LastSuccessfulConnect;
  // Reconnect attempts since the last login; the next delay is this count
  // times 2 s.
  std::atomic<int> AutoReconnectErrors{0};
  // Asked after each failed reconnect; false stops reconnecting.
  std::function<bool(const kit::Error& err)> AutoReconnectHook;
  // Acks leave after a stanza was handled instead of at once.
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  // Minimum spacing of unified_session sends; 0: off.
  kit::Duration UnifiedSessionInterval;
  // On a stream error asking for a new login, emit an event instead of
  // reconnecting.
  bool DisableLoginAutoReconnect = false;
  bool EmitAppStateEventsOnFullSync = false;
  bool AppStateDebugLogs = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // Set once a prekey upload completed.
  kit::Event PreKeysUploaded;
  // Last-resort lookup of a sent message for a retry receipt (requester,
  // chat, message ID); the default answers none.
  std::function<std::shared_ptr<WAWebProtobufsE2E::Message>(const types::JID& requester, const types::JID& chat,
                                                            const std::string& id)>
      GetMessageForRetry;
  // Asked before a resend; false cancels it.
  std::function<bool(const events::Receipt& receipt, const std::string& id, int retry_count,
                     const std::shared_ptr<WAWebProtobufsE2E::Message>& msg)>
      PreRetryCallback;
  bool UseRetryMessageStore = false;
  // Bounds concurrent retry-receipt handling, one unit per receipt; unset
  // (no bound) unless the application sets one before connecting.
  std::shared_ptr<kit::WeightedSemaphore> retrySema;
  // Asked before accepting a pairing (device, platform, business name).
  std::function<bool(const types::JID& device, const std::string& platform, const std::string& business_name)>
      PrePairCallback;
  // Replaces the store's login or registration payload.
  std::function<std::shared_ptr<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  PairClientType QRClientType;
  // On an untrusted identity, clear it and retry once.
  bool AutoTrustIdentity = true;
  bool SendReportingTokens = false;
  // The context of background work and of the gateway's connect.
  kit::Context BackgroundEventCtx;
  std::shared_ptr<chatlane::MessengerConfig> MessengerConfig;
  // Refreshes the client access token before a reconnect.
  std::function<kit::Error(const kit::Context& ctx)> RefreshCAT;
  // User-Agent of websocket and media requests when not empty.
  std::string UserAgent;
  // Extra websocket request headers.
  chatlane::socket::HTTPHeader WebSocketHeaders;
  // Endpoints, trust anchors and the certificate root key, as given to
  // NewClient. Changing the trust anchors here afterwards changes nothing:
  // the HTTP transport was built from them.
  ServiceSettings Service;

  // ---- Application interface --------------------------------------------

  // Registers a handler that always reports success; returns its id.
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  // True when a handler with that id was registered and is now removed.
  bool RemoveEventHandler(uint32_t id);

  // Pairing (qrchan.cpp, pair_passkey.cpp).
  // The items of a QR pairing; call before connecting an unpaired device.
  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context& ctx);
  // Sends the device's keys to the phone of a passkey linking once the user
  // confirmed the code.
  kit::Error SendPasskeyConfirmation(const kit::Context& ctx);

  // A socket exists and its websocket is open. Never waits for the network:
  // a connect in flight does not hold the lock this reads under.
  bool IsConnected();
  bool IsLoggedIn() const { return conn.isLoggedIn.load(); }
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

  // ---- Media: façade of the media component (chatlane/media/) ----------
  // BEGIN media façade. Each call delegates to the component, which owns
  // the media connection cache and its lock (see chatlane/media/media.h).
  // The upload's response and its error; on failure the fields filled so
  // far come back with the error and are not to be used.
  std::pair<media::UploadResponse, kit::Error> Upload(const kit::Context& ctx, std::string_view plaintext,
                                                      const media::MediaType& app_info);
  // As Upload, encrypting in the buffer handed over (one copy of the file).
  kit::Result<media::UploadResponse> UploadOwned(const kit::Context& ctx, std::string plaintext,
                                                 const media::MediaType& app_info);
  kit::Error DeleteMedia(const kit::Context& ctx, const media::MediaType& app_info, std::string_view direct_path,
                         std::string_view enc_handle, std::string_view file_enc_sha256);
  // The plaintext goes to *data; only a hash mismatch of the plaintext
  // comes with data (see media.h), any other error leaves *data empty.
  kit::Error Download(const kit::Context& ctx, const media::DownloadableMessage& msg, std::string* data);
  kit::Error DownloadMediaWithPath(const kit::Context& ctx, std::string_view direct_path,
                                   std::optional<std::string_view> enc_file_hash, bool keep_missing_hash,
                                   std::optional<std::string_view> file_hash, std::string_view media_key,
                                   const media::MediaType& media_type, std::string_view mms_type, std::string* data);
  // END media façade.

  // ---- History sync: façade of the history component
  // (chatlane/history/client_history.cpp), made on first use.
  // Downloads (or takes inline), inflates and decodes the blob of a
  // history-sync notification and stores what the client keeps of it:
  // before returning when `synchronous_storage`, else on a task of its own.
  kit::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const kit::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronous_storage);
  // ---- End of the history façade.

  // ---- Send area (chatlane/send/client_send.cpp): sending, message IDs and builders.
  // Sends an end-to-end message (changed in place: message secret, bot
  // metadata) and waits for the server's ack; at most one SendOptions. The
  // result is filled as far as the send got, also beside an error.
  std::pair<SendResult, kit::Error> SendMessage(const kit::Context& ctx, const types::JID& to,
                                                WAWebProtobufsE2E::Message* message,
                                                const std::vector<SendOptions>& extra = {});
  // Sends a protocol message to the account's own devices.
  std::pair<SendResult, kit::Error> SendPeerMessage(const kit::Context& ctx, WAWebProtobufsE2E::Message* message);
  // A new message ID.
  std::string GenerateMessageID() const;
  // The key of a message in `chat` written by `sender` (empty: this account).
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) const;
  WAWebProtobufsE2E::Message BuildReaction(const types::JID& chat, const types::JID& sender, const std::string& id,
                                           const std::string& reaction) const;
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id) const;
  // ---- End of the send area's declarations.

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

  // ---- App-state sync (chatlane/appstate/sync/client_appsync.cpp).
  // Fetches and applies one collection and dispatches its events.
  kit::Error FetchAppState(const kit::Context& ctx, const appstate::WAPatchName& name, bool full_sync,
                           bool only_if_not_synced);

 private:
  // ---- Internal: the client's own operations. The areas reach those they
  // need through their core views (friends below); tests through
  // testsupport::ClientTestPeer.

  // Media and history sync: the façades' own entries (the media
  // connection, the retry notification, the history queue) and their
  // components, made on first use.
  kit::Result<std::shared_ptr<const media::MediaConn>> refreshMediaConn(const kit::Context& ctx, bool force);
  // The handler of notifications of type "mediaretry".
  void handleMediaRetryNotification(const kit::Context& ctx, const NodePtr& node);
  // The component, made on first use from the client's clock, random
  // source and logger.
  media::Media& mediaComponent();
  // The receive path's entry: queues a notification of the own phone for
  // the history loop (waiting while 32 wait) and starts the loop; nothing
  // with ManualHistorySyncDownload.
  void handleHistorySyncNotification(const kit::Context& ctx,
                                     std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif);
  history::Syncer& historyComponent();

  // Events.
  // Delivers `evt` to the handlers in registration order. True when a
  // handler reported failure or threw; the handlers after it are skipped.
  bool dispatchEvent(const events::Event& evt);
  // dispatchEvent on the client's pool, after the events handed over
  // before it.
  void goDispatchEvent(events::Event evt);
  // Starts short work on the client's pool; work with the same non-empty
  // `key` runs one at a time, in the order it was handed over. False once
  // the client is closing (the work then never runs).
  bool goShortTask(std::string name, std::function<void()> fn, std::string key = std::string());

  types::JID getOwnID() const;
  types::JID getOwnLID() const;

  // Frame handling (framehandler.cpp).
  // The frame callback of a new connection, bound to its handler queue.
  chatlane::socket::FrameHandler makeFrameHandler(std::shared_ptr<HandlerQueue> queue);
  void handleFrame(const kit::Context& ctx, std::string_view frame, HandlerQueue& queue);
  void handlerQueueLoop(kit::Context handler_ctx, kit::Context conn_ctx, std::shared_ptr<HandlerQueue> queue,
                        std::shared_ptr<kit::Event> stop);
  // Installs `sock` as the current connection and starts its handler-queue
  // task with `queue` (the queue bound into the socket's frame handler).
  // `held` is the connection's socket fields, the caller holding the
  // socket lock for writing.
  void unlockedInstallSocket(const kit::Context& handler_ctx, std::shared_ptr<ClientSocket> sock,
                             std::shared_ptr<HandlerQueue> queue, connection::SocketFields& held);
  // Encodes and sends one node; returns the encoded bytes.
  kit::Result<std::string> sendNodeAndGetData(const kit::Context& ctx, const binary::Node& node);
  kit::Error sendNode(const kit::Context& ctx, const binary::Node& node);

  // Info queries (request.cpp).
  std::string generateRequestID();
  std::shared_ptr<ResponseSlot> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot);
  bool receiveResponse(const kit::Context& ctx, const NodePtr& node);
  void clearResponseWaiters(const NodePtr& node);
  struct SentIQ {
    std::shared_ptr<ResponseSlot> slot;
    std::string data;  // the encoded frame, for an identical resend
  };
  kit::Result<SentIQ> sendIQAsyncAndGetData(const kit::Context& ctx, InfoQuery& query);
  kit::Result<std::shared_ptr<ResponseSlot>> sendIQAsync(const kit::Context& ctx, InfoQuery query);
  // The reply of type "result"; an IQError (with the reply as RawNode) for
  // any other reply.
  kit::Result<NodePtr> sendIQ(const kit::Context& ctx, InfoQuery query);
  kit::Result<NodePtr> retryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                  const NodePtr& disconnect_node, kit::Duration timeout, const std::string& data);
  // Waits for a reply slot, the end of ctx or `timeout` (none when <= 0).
  kit::Result<NodePtr> waitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                    kit::Duration timeout);

  // Connection (connection.cpp).
  void onDisconnect(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& sock, bool remote);
  // Stops and drops the current socket, then waits (without socketLock) up
  // to 5 s for its handler-queue task to end.
  void disconnectSocket();
  void closeSocketWaitChan();
  void expectDisconnect() { conn.ExpectDisconnect(); }
  void resetExpectedDisconnect() { conn.ResetExpectedDisconnect(); }
  bool isExpectedDisconnect() const { return conn.IsExpectedDisconnect(); }
  void autoReconnect(const kit::Context& ctx);
  // Connect steps (connect.cpp): connect takes connectLock; unlockedConnect
  // expects the caller to hold it. socketLock is taken only for the short
  // steps before and after the network ones.
  kit::Error connect(const kit::Context& ctx);
  kit::Error unlockedConnect(const kit::Context& ctx);
  // Waits until no access-token refresh is in flight, the end of ctx or an
  // expected disconnect; false for the latter two.
  bool waitCATRefresh(const kit::Context& ctx);

  // Keepalive (keepalive.cpp).
  struct KeepAliveResult {
    bool success = false;
    bool keepGoing = false;
  };
  KeepAliveResult sendKeepAlive(const kit::Context& conn_ctx);
  void keepAliveLoop(const kit::Context& handler_ctx, const kit::Context& conn_ctx);

  // Login outcome (connectionevents.cpp).
  std::string getUnifiedSessionID();
  void sendUnifiedSession(bool rate_limited);
  // Runs the application's RefreshCAT with no lock of the client held; a
  // connect waits for it (see waitCATRefresh); the state's BeginCATRefresh
  // opens that wait early, before the refresh itself, and EndCATRefresh
  // closes it.
  void refreshCAT(const kit::Context& ctx);
  // The steps after a login on `login_sock`: prekeys, the active mode, the
  // Connected event.
  void postLogin(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& login_sock);
  // ---- Send area (chatlane/send/client_send.cpp): prekeys.
  kit::Result<int> getServerPreKeyCount(const kit::Context& ctx);
  void uploadPreKeys(const kit::Context& ctx, bool initial_upload);
  kit::Result<std::unordered_map<types::JID, preKeyResp>> fetchPreKeys(const kit::Context& ctx,
                                                                       const std::vector<types::JID>& jids);
  // ---- End of the send area's declarations.
  // Retries (receive/retry_glue.cpp): Disconnect cancels the delayed
  // requests to the own phone; a resend of a version-3 message encrypts it
  // for one device with encryptMessageForDeviceV3 (see receive/sendfb.h).
  void clearDelayedMessageRequests();
  kit::Result<binary::Node> encryptMessageForDeviceV3(
      const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& enc_attrs, const types::JID& to);
  // The receive area's identity and session steps that sending uses too
  // (receive/client_glue.cpp).
  kit::Error clearUntrustedIdentity(const kit::Context& ctx, const types::JID& device);
  void migrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid);

  // Stanza handlers of the table, each in the file of its area.
  void handleEncryptedMessage(const kit::Context& ctx, const NodePtr& node);
  void handleUnencryptedMessage(const kit::Context& ctx, const NodePtr& node);
  void handleReceipt(const kit::Context& ctx, const NodePtr& node);
  void handleCallEvent(const kit::Context& ctx, const NodePtr& node);
  void handleChatState(const kit::Context& ctx, const NodePtr& node);
  void handlePresence(const kit::Context& ctx, const NodePtr& node);
  void handleNotification(const kit::Context& ctx, const NodePtr& node);
  void handleConnectSuccess(const kit::Context& ctx, const NodePtr& node);
  void handleConnectFailure(const kit::Context& ctx, const NodePtr& node);
  void handleStreamError(const kit::Context& ctx, const NodePtr& node);
  void handleIQ(const kit::Context& ctx, const NodePtr& node);
  void handleIB(const kit::Context& ctx, const NodePtr& node);

  // Pairing (pair.cpp, pair_code.cpp, pair_passkey.cpp).
  void handlePairDevice(const kit::Context& ctx, const NodePtr& node);
  void handlePairSuccess(const kit::Context& ctx, const NodePtr& node);
  kit::Error handlePair(const kit::Context& ctx, const std::string& device_identity_bytes, const std::string& req_id,
                        const pairing::PairDetails& details);
  std::string makeQRData(std::string_view ref);
  std::string getQRClientType();
  void sendPairError(const kit::Context& ctx, const std::string& id, int code, const std::string& text);
  void rotateADVSecret(const kit::Context& ctx);
  // The device's ADV secret, read under the device's lock. This and the
  // notification entries below delegate to the linking component
  // (pairing/linking.h), which owns the pending linkings.
  std::string getAdvSecret() const;
  void tryHandleCodePairNotification(const kit::Context& ctx, const NodePtr& node);
  void handlePasskeyNotification(const kit::Context& ctx, const NodePtr& node);
  void tryHandlePasskeyContinuationNotification(const kit::Context& ctx, const NodePtr& node);

  // Queries (user.cpp, group.cpp, broadcast.cpp, presence.cpp,
  // privacysettings.cpp, tctoken.cpp).
  kit::Result<binary::Node> usync(const kit::Context& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                                  const std::string& context, const std::vector<binary::Node>& query);
  kit::Result<binary::Node> usync(const kit::Context& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                                  const std::string& context, const std::vector<binary::Node>& query,
                                  const std::vector<UsyncQueryExtras>& extras);
  kit::Result<binary::Node> getFBIDDevicesInternal(const kit::Context& ctx, const std::vector<types::JID>& jids);
  // `cache` is the device cache's map, its lock held by the caller.
  kit::Result<std::vector<types::JID>> getFBIDDevices(
      const kit::Context& ctx, const std::vector<types::JID>& jids,
      std::unordered_map<types::JID, std::shared_ptr<const queries::deviceCache>>& cache);

  kit::Result<NodePtr> sendGroupIQ(const kit::Context& ctx, const std::string& type, const types::JID& target,
                                   binary::Node content);
  kit::Result<types::GroupInfo> getGroupInfo(const kit::Context& ctx, const types::JID& jid,
                                             bool lock_participant_cache);
  kit::Result<std::shared_ptr<const queries::groupMetaCache>> getCachedGroupData(const kit::Context& ctx,
                                                                                 const types::JID& jid);
  // The group element's own attribute failures go to *attr_err; the info is
  // filled as far as it could be read.
  types::GroupInfo parseGroupNode(const binary::Node& node, kit::Error* attr_err);
  kit::Result<queries::GroupChangeResult> parseGroupNotification(const binary::Node& node);

  kit::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const kit::Context& ctx);
  kit::Result<std::vector<types::JID>> getBroadcastListParticipants(const kit::Context& ctx, const types::JID& jid);

  void handlePrivacySettingsNotification(const kit::Context& ctx, const binary::Node& privacy_node);

  // The query area (chatlane/queries/client_queries.h): the device and
  // group caches, the privacy settings and the contact tokens.
  queries::ClientQueries& queriesArea() { return *queries_; }

  void updatePushName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      std::shared_ptr<const types::MessageInfo> message_info, const std::string& name);
  void updateBusinessName(const kit::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          std::shared_ptr<const types::MessageInfo> message_info, const std::string& name);
  void handleHistoricalPushNames(const kit::Context& ctx,
                                 const std::vector<std::shared_ptr<const WAWebProtobufsHistorySync::Pushname>>& names);

  // Notifications (receive/notification.cpp): the handlers that
  // handleNotification routes to, by the notification's "type".
  void handleEncryptNotification(const kit::Context& ctx, const NodePtr& node);
  // False when syncing stopped because the connection was lost.
  bool handleAppStateNotification(const kit::Context& ctx, const NodePtr& node);
  void handlePictureNotification(const kit::Context& ctx, const NodePtr& node);
  void handleDeviceNotification(const kit::Context& ctx, const NodePtr& node);
  void handleFBDeviceNotification(const kit::Context& ctx, const NodePtr& node);
  void handleOwnDevicesNotification(const kit::Context& ctx, const types::JID& from, const binary::Node& devices);
  void handleAccountSyncNotification(const kit::Context& ctx, const NodePtr& node);
  void handleBlocklist(const kit::Context& ctx, const binary::Node& blocklist);
  void handlePrivacyTokenNotification(const kit::Context& ctx, const NodePtr& node);
  void handleNewsletterNotification(const kit::Context& ctx, const NodePtr& node);
  void handleMexNotification(const kit::Context& ctx, const NodePtr& node);
  void handleStatusNotification(const kit::Context& ctx, const NodePtr& node);

  // ---- App-state sync (chatlane/appstate/sync/client_appsync.cpp): the
  // entries of the component (appsync.h), made on first use.
  // A key share (encoded AppStateSyncKeyShare) from the own phone: stored,
  // then the collections fetched, on a task of the client.
  void goHandleAppStateSyncKeyShare(const kit::Context& ctx, const std::string& share);
  // A recovery snapshot from the own primary phone; false when an event
  // handler reported failure.
  bool handleAppStateRecovery(
      const kit::Context& ctx, const std::string& stanza_id,
      const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
          results);
  // Sends an app-state key request to the own primary phone.
  kit::Error sendAppStateKeyRequest(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg);
  appstate::AppStateSync& appStateSync();
  // ---- End of the app-state sync's declarations.

  // The source of an incoming message, receipt or chat state
  // (message_source.cpp). The source holds what could be read also when
  // *err is set: ErrNoDeviceJID before login, else the attribute failures.
  types::MessageSource parseMessageSource(const binary::Node& node, bool require_participant, kit::Error* err);

  // The core's view for the objects an area keeps beside the client (the
  // QR channel): the client's clock, its tasks and the event set when the
  // client ends the connection for good.
  const std::shared_ptr<kit::Clock>& getClock() const { return clock; }
  kit::TaskGroup& taskGroup() { return tasks; }
  const kit::Event& expectedDisconnectEvent() const { return conn.ExpectedDisconnect(); }

  friend class testsupport::ClientTestPeer;
  friend class pairing::qrChannel;
  friend class history::ClientHistoryCore;
  friend class media::ClientMediaCore;
  friend class appstate::AppStateSync;
  friend class receive::ClientCore;
  friend class receive::ClientRetryCore;
  friend std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                           ClientOptions options, ServiceSettings service);
  explicit Client(std::shared_ptr<waLog::Logger> log);

  // The history component (chatlane/history/historysync.h), made on first
  // use by historyComponent(); its loop and storage run on `tasks`.
  std::once_flag historyOnce_;
  std::shared_ptr<history::Core> historyCore_;
  std::shared_ptr<history::Syncer> historyImpl_;

  // The media component (media.h), made on first use by mediaComponent().
  std::once_flag mediaOnce;
  std::unique_ptr<media::Core> mediaCore;
  std::unique_ptr<media::Media> mediaImpl;

  // The client's state, by area. Each area's operations above use their
  // own part; tests reach it through testsupport::ClientTestPeer.

  // ---- Core: time, randomness, logs, transports, routing, requests,
  // event handlers.
  std::shared_ptr<kit::Clock> clock;
  std::shared_ptr<kit::RandomSource> random;
  std::shared_ptr<kit::Rng> rng;

  std::shared_ptr<waLog::Logger> recvLog;
  std::shared_ptr<waLog::Logger> sendLog;

  // The HTTP clients, all on one transport built by NewClient (see
  // httpclient.h): media transfers, the websocket dial of a paired device,
  // and the websocket dial before pairing. Never replaced after NewClient
  // (tests replace them before connecting).
  std::shared_ptr<const HTTPClient> mediaHTTP;
  std::shared_ptr<const HTTPClient> websocketHTTP;
  std::shared_ptr<const HTTPClient> preLoginHTTP;

  // App-state decoding; lives as long as the client.
  std::shared_ptr<appstate::Processor> appStateProc;
  // App-state sync: its component, made on first use (appStateSync()).
  std::once_flag appStateSyncOnce_;
  std::shared_ptr<appstate::AppStateSync> appStateSync_;

  // Stanza routing; never changed after NewClient (tests replace entries
  // before connecting).
  std::unordered_map<std::string, nodeHandler> nodeHandlers;

  // Waiting requests by request ID (or message ID of a send), and the
  // request IDs.
  RequestTable requests_;

  // The application's event handlers.
  EventHandlerList eventHandlers_;

  // ---- Connection: the current socket and the waits around it, the
  // connect in flight, the login flags, the expected disconnect, the token
  // refresh in flight and the unified-session rate limit, each with its
  // lock (connection/state.h).
  connection::State conn;

  // ---- Pairing: the pairing area (its core view and the linking
  // component: pending linkings, the passkey hand-off state), made by
  // NewClient.
  std::unique_ptr<pairing::ClientPairing> pairing_;
  friend class pairing::ClientPairing;

  // ---- Queries: presence; the query area (its core view and components:
  // the caches, the privacy settings, the contact tokens), made by
  // NewClient.
  std::atomic<uint32_t> sendActiveReceipts{0};
  std::unique_ptr<queries::ClientQueries> queries_;
  friend class queries::ClientQueries;

  // ---- Receive: the receive area (chatlane/receive/), created by NewClient.
  std::shared_ptr<receive::ClientReceive> receiveArea;
  receive::Receiver& receiver();
  // Ordering of Signal work: session steps per Signal address text,
  // sender-key steps per group and sender (see concurrency.md).
  KeyedLocks sessionLocks;
  KeyedLocks senderKeyLocks;

  // ---- Send area: its component (prekeys, with their upload lock), made on
  // first use; it reaches the core through a narrow interface.
  std::once_flag sendAreaOnce_;
  std::shared_ptr<send::ClientArea> sendArea_;
  send::ClientArea& sendArea();
  friend class send::ClientArea;
  // ---- End of the send area's state.

  // Short work (event dispatches, acks and receipts, notification
  // handlers): a bounded pool, closed by the destructor after `tasks`. Work
  // whose order matters is keyed (see concurrency.md).
  kit::Executor shortTasks;
  // The sockets' disconnect callbacks under way, and whether Close began
  // (callbackMu_): a callback holds the client while it runs; Close waits
  // for those under way and refuses later ones.
  std::mutex callbackMu_;
  std::condition_variable callbacksDone_;
  int callbacksRunning_ = 0;
  bool closing_ = false;
  // Whether a disconnect callback may run (it then calls
  // leaveDisconnectCallback when done).
  bool enterDisconnectCallback();
  void leaveDisconnectCallback();
  // The client's tasks; closed (joined) by Close. Last, so that it is
  // destroyed first.
  kit::TaskGroup tasks;
};

// Whether a failed connect is worth retrying: a lost or refused network
// connection, a refused upgrade with a temporary HTTP status, a failed dial,
// a handshake without an answer, or a socket that closed under it.
bool isRetryableConnectError(const kit::Error& err);

}  // namespace chatlane
