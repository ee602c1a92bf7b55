// Event records: one record type for each event the client reports to the
// application, and `Event`, the closed set of them as handlers receive it.
//
// The client core builds a fresh record for each dispatch and hands every
// handler the same `std::shared_ptr<const T>` inside an `Event`; a handler
// tells the kinds apart with `Get<T>(event)` or std::visit. Records are never
// changed after dispatch, so handlers on different threads may read one at
// once. Protobuf fields are shared pointers to const messages, and raw
// stanzas shared pointers to const nodes; include the generated headers, or
// chatlane/binary/node.h, to read them.
//
// Library: chatlane_events (links chatlane_types, chatlane_binary and
// chatlane_proto).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chatlane/proto/armadillo.h"
#include "chatlane/types/call.h"
#include "chatlane/types/group.h"
#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "chatlane/types/newsletter.h"
#include "chatlane/types/passkey.h"
#include "chatlane/types/patch_name.h"
#include "chatlane/types/user.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/time.h"

namespace chatlane::binary {
struct Node;
}  // namespace chatlane::binary

namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}  // namespace WAWebProtobufsWeb
namespace WACompanionReg {
class ClientPairingProps;
}  // namespace WACompanionReg
namespace WAMsgTransport {
class MessageTransport;
}  // namespace WAMsgTransport
namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication
namespace InstamadilloTransportPayload {
class TransportPayload;
}  // namespace InstamadilloTransportPayload
namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync
namespace WAWebProtobufSyncAction {
class SyncActionValue;
class ArchiveChatAction;
class ContactAction;
class MarkChatAsReadAction;
class MuteAction;
class PinAction;
class UserStatusMuteAction;
class ClearChatAction;
class DeleteChatAction;
class DeleteMessageForMeAction;
class StarAction;
class LabelEditAction;
class LabelAssociationAction;
class PushNameSetting;
class UnarchiveChatsSetting;
}  // namespace WAWebProtobufSyncAction

namespace chatlane::events {

using types::JID;
using NodePtr = std::shared_ptr<const binary::Node>;
template <class T>
using Ptr = std::shared_ptr<const T>;
namespace sync = ::WAWebProtobufSyncAction;

// Reason codes.

// The code of a login "failure" stanza (its "reason" attribute).
struct ConnectFailureReason {
  int Code = 0;

  // "%d: %s" with the code and its text ("unknown error" for other codes).
  std::string String() const;
  // True for 401, 403 and 406.
  bool IsLoggedOut() const;
  // The code in decimal.
  std::string NumberString() const;
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};

// The code of a temporary ban.
struct TempBanReason {
  int Code = 0;

  // "%d: %s" with the code and its text.
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};
inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

// Text value sets of this package, kept as the service sends them.
using BlocklistAction = types::TextType<struct BlocklistActionTag>;
using BlocklistChangeAction = types::TextType<struct BlocklistChangeActionTag>;
using UnavailableType = types::TextType<struct UnavailableTypeTag>;
using DecryptFailMode = types::TextType<struct DecryptFailModeTag>;

// Connection and login.

struct Connected {};
struct Disconnected {};
struct KeepAliveTimeout {
  int64_t ErrorCount = 0;
  kit::Time LastSuccess;
};
struct KeepAliveRestored {};
struct StreamReplaced {};
struct StreamError {
  std::string Code;
  NodePtr Raw;
};
struct ManualLoginReconnect {};
struct CATRefreshError {
  kit::Error Error;
};
struct LoggedOut {
  bool OnConnect = false;
  ConnectFailureReason Reason;
};
struct ConnectFailure {
  ConnectFailureReason Reason;
  std::string Message;
  NodePtr Raw;
};
struct TemporaryBan {
  TempBanReason Code;
  kit::Duration Expire;

  // "You've been temporarily banned: %v", with ". The ban expires in %v"
  // when Expire is not zero.
  std::string String() const;
};
struct ClientOutdated {};
struct OfflineSyncPreview {
  int64_t Total = 0;
  int64_t AppDataChanges = 0;
  int64_t Messages = 0;
  int64_t Notifications = 0;
  int64_t Receipts = 0;
};
struct OfflineSyncCompleted {
  int64_t Count = 0;
};
struct QRScannedWithoutMultidevice {};

// Pairing.

struct QR {
  std::vector<std::string> Codes;
};
struct PairSuccess {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  Ptr<WACompanionReg::ClientPairingProps> Props;
};
struct PairError {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  Ptr<WACompanionReg::ClientPairingProps> Props;
  kit::Error Error;
};
struct PairPasskeyRequest {
  Ptr<types::WebAuthnPublicKey> PublicKey;
};
struct PairPasskeyError {
  kit::Error Error;
  bool Continuation = false;
};
struct PairPasskeyConfirmation {
  std::string Code;
  bool SkipHandoffUX = false;
};
struct RotateADVSecret {
  std::string OldSecret;  // standard base64 of 32 bytes
  std::string NewSecret;
};

// Messages and receipts.

struct NewsletterMessageMeta {
  kit::Time EditTS;
  kit::Time OriginalTS;
};

struct Message {
  types::MessageInfo Info;
  // The unwrapped content; points into RawMessage.
  Ptr<WAWebProtobufsE2E::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  Ptr<WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  int64_t RetryCount = 0;
  Ptr<NewsletterMessageMeta> NewsletterMeta;
  // The content as decrypted, before unwrapping.
  Ptr<WAWebProtobufsE2E::Message> RawMessage;

  // Peels the wrapper layers off RawMessage into Message, setting the flags
  // and Info's DeviceSentMeta. Call once, while building the record and
  // before dispatch: when the unwrapped message lacks a context info it
  // receives RawMessage's, which changes the raw message tree, so the caller
  // hands over the one owning pointer (`raw`) it built. Returns this record.
  struct Message& UnwrapRaw(std::shared_ptr<WAWebProtobufsE2E::Message> raw);
};

struct FBMessage {
  types::MessageInfo Info;
  armadillo::MessageApplicationSub Message;
  int64_t RetryCount = 0;
  Ptr<WAMsgTransport::MessageTransport> Transport;
  Ptr<WAMsgApplication::MessageApplication> FBApplication;
  Ptr<InstamadilloTransportPayload::TransportPayload> IGTransport;
};

struct UndecryptableMessage {
  types::MessageInfo Info;
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};

struct Receipt : types::MessageSource {
  std::vector<std::string> MessageIDs;
  kit::Time Timestamp;
  types::ReceiptType Type;
  JID MessageSender;
};

struct MediaRetryError {
  int64_t Code = 0;
};
struct MediaRetry {
  std::string Ciphertext;
  std::string IV;
  Ptr<MediaRetryError> Error;
  kit::Time Timestamp;
  std::string MessageID;
  JID ChatID;
  JID SenderID;
  bool FromMe = false;
};

struct NewsletterLiveUpdate {
  types::JID JID;
  kit::Time Time;
  std::vector<Ptr<types::NewsletterMessage>> Messages;
};

// Notifications.

struct IdentityChange {
  types::JID JID;
  kit::Time Timestamp;
  bool Implicit = false;
};
struct Picture {
  types::JID JID;
  types::JID Author;
  kit::Time Timestamp;
  bool Remove = false;
  std::string PictureID;
};
struct UserAbout {
  types::JID JID;
  std::string Status;
  kit::Time Timestamp;
};
struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
};
struct Blocklist {
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};

// Never read from or written to JSON.
struct MexNotificationData {
  kit::Time Timestamp;
  std::string OpName;
};
struct NewsletterJoin : types::NewsletterMetadata {
  MexNotificationData Mex;
};
struct NewsletterLeave {
  MexNotificationData Mex;
  types::JID ID;               // "id"
  types::NewsletterRole Role;  // "role"
};
struct NewsletterMuteChange {
  MexNotificationData Mex;
  types::JID ID;                    // "id"
  types::NewsletterMuteState Mute;  // "mute"
};
struct NewsletterMilestone {
  MexNotificationData Mex;
  types::JID ID;                // "newsletter_id"
  int64_t MessageServerID = 0;  // "message_server_id", decimal in a string
  std::string Type;             // "type"
  int64_t Value = 0;            // "value"
  std::string ReactionCode;     // "reaction_code"
};
struct NotifyAccountReachoutTimelock {
  MexNotificationData Mex;
  std::string EnforcementType;    // "enforcement_type", left out when empty
  bool IsActive = false;          // "is_active", left out when false
  kit::Time TimeEnforcementEnds;  // "time_enforcement_ends", left out when zero
};

// Calls: the call stanza's single child chooses the record by its tag.

struct CallOffer : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallAccept : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallPreAccept : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallTransport : types::BasicCallMeta, types::CallRemoteMeta {
  NodePtr Data;
};
struct CallOfferNotice : types::BasicCallMeta {
  std::string Media;
  std::string Type;
  NodePtr Data;
};
struct CallReject : types::BasicCallMeta {
  NodePtr Data;
};
struct CallRelayLatency : types::BasicCallMeta {
  NodePtr Data;
};
struct CallTerminate : types::BasicCallMeta {
  std::string Reason;
  NodePtr Data;
};
struct UnknownCallEvent {
  NodePtr Node;
};

// Presence, groups, privacy and names.

struct Presence {
  JID From;
  bool Unavailable = false;
  kit::Time LastSeen;
};
struct ChatPresence : types::MessageSource {
  types::ChatPresence State;
  types::ChatPresenceMedia Media;
};
struct GroupInfo {
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  kit::Time Timestamp;
  Ptr<types::GroupName> Name;
  Ptr<types::GroupTopic> Topic;
  Ptr<types::GroupLocked> Locked;
  Ptr<types::GroupAnnounce> Announce;
  Ptr<types::GroupEphemeral> Ephemeral;
  Ptr<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  Ptr<types::GroupDelete> Delete;
  Ptr<types::GroupLinkChange> Link;
  Ptr<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<NodePtr> UnknownChanges;
};
struct JoinedGroup : types::GroupInfo {
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
};
struct PrivacySettings {
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};
struct PushName {
  types::JID JID;
  types::JID JIDAlt;
  Ptr<types::MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};
struct BusinessName {
  types::JID JID;
  Ptr<types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};

// History and app state.

struct HistorySync {
  Ptr<WAWebProtobufsHistorySync::HistorySync> Data;
  Ptr<WAWebProtobufsE2E::HistorySyncNotification> Notification;
};
struct AppStateSyncComplete {
  appstate::WAPatchName Name;
  uint64_t Version = 0;
  bool Recovery = false;
};
struct AppStateSyncError {
  appstate::WAPatchName Name;
  kit::Error Error;
  bool FullSync = false;
};
struct AppState {
  std::vector<std::string> Index;
  // The mutation's value; read its accessors through this pointer.
  Ptr<sync::SyncActionValue> SyncActionValue;
};

template <class A>
struct ChatAction {
  types::JID JID;
  kit::Time Timestamp;
  Ptr<A> Action;
  bool FromFullSync = false;
};
struct Archive : ChatAction<sync::ArchiveChatAction> {};
struct Contact : ChatAction<sync::ContactAction> {};
struct MarkChatAsRead : ChatAction<sync::MarkChatAsReadAction> {};
struct Mute : ChatAction<sync::MuteAction> {};
struct Pin : ChatAction<sync::PinAction> {};
struct UserStatusMute : ChatAction<sync::UserStatusMuteAction> {};
struct ClearChat : ChatAction<sync::ClearChatAction> {
  bool DeleteMedia = false;
};
struct DeleteChat : ChatAction<sync::DeleteChatAction> {
  bool DeleteMedia = false;
};

template <class A>
struct MessageAction {
  JID ChatJID;
  JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  kit::Time Timestamp;
  Ptr<A> Action;
  bool FromFullSync = false;
};
struct DeleteForMe : MessageAction<sync::DeleteMessageForMeAction> {};
struct Star : MessageAction<sync::StarAction> {};

struct LabelEdit {
  kit::Time Timestamp;
  std::string LabelID;
  Ptr<sync::LabelEditAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationChat {
  types::JID JID;
  kit::Time Timestamp;
  std::string LabelID;
  Ptr<sync::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationMessage {
  types::JID JID;
  kit::Time Timestamp;
  std::string LabelID;
  std::string MessageID;
  Ptr<sync::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct PushNameSetting {
  kit::Time Timestamp;
  Ptr<sync::PushNameSetting> Action;
  bool FromFullSync = false;
};
struct UnarchiveChatsSetting {
  kit::Time Timestamp;
  Ptr<sync::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};

// The closed set of events, as handlers receive them.
using Event = std::variant<
    Ptr<Connected>, Ptr<Disconnected>, Ptr<KeepAliveTimeout>, Ptr<KeepAliveRestored>, Ptr<StreamReplaced>,
    Ptr<StreamError>, Ptr<ManualLoginReconnect>, Ptr<CATRefreshError>, Ptr<LoggedOut>, Ptr<ConnectFailure>,
    Ptr<TemporaryBan>, Ptr<ClientOutdated>, Ptr<OfflineSyncPreview>, Ptr<OfflineSyncCompleted>,
    Ptr<QRScannedWithoutMultidevice>, Ptr<QR>, Ptr<PairSuccess>, Ptr<PairError>, Ptr<PairPasskeyRequest>,
    Ptr<PairPasskeyError>, Ptr<PairPasskeyConfirmation>, Ptr<RotateADVSecret>, Ptr<Message>, Ptr<FBMessage>,
    Ptr<UndecryptableMessage>, Ptr<Receipt>, Ptr<MediaRetry>, Ptr<NewsletterLiveUpdate>, Ptr<IdentityChange>,
    Ptr<Picture>, Ptr<UserAbout>, Ptr<Blocklist>, Ptr<NewsletterJoin>, Ptr<NewsletterLeave>, Ptr<NewsletterMuteChange>,
    Ptr<NewsletterMilestone>, Ptr<NotifyAccountReachoutTimelock>, Ptr<CallOffer>, Ptr<CallAccept>, Ptr<CallPreAccept>,
    Ptr<CallTransport>, Ptr<CallOfferNotice>, Ptr<CallReject>, Ptr<CallRelayLatency>, Ptr<CallTerminate>,
    Ptr<UnknownCallEvent>, Ptr<Presence>, Ptr<ChatPresence>, Ptr<GroupInfo>, Ptr<JoinedGroup>, Ptr<PrivacySettings>,
    Ptr<PushName>, Ptr<BusinessName>, Ptr<HistorySync>, Ptr<AppStateSyncComplete>, Ptr<AppStateSyncError>,
    Ptr<AppState>, Ptr<Archive>, Ptr<Contact>, Ptr<MarkChatAsRead>, Ptr<Mute>, Ptr<Pin>, Ptr<UserStatusMute>,
    Ptr<ClearChat>, Ptr<DeleteChat>, Ptr<DeleteForMe>, Ptr<Star>, Ptr<LabelEdit>, Ptr<LabelAssociationChat>,
    Ptr<LabelAssociationMessage>, Ptr<PushNameSetting>, Ptr<UnarchiveChatsSetting>>;

// Wraps a freshly built record for dispatch.
template <class T>
Event MakeEvent(T record) {
  return Event(std::make_shared<const T>(std::move(record)));
}
template <class T>
Event MakeEvent(std::shared_ptr<T> record) {
  return Event(Ptr<T>(std::move(record)));
}

// The record when `event` holds a T, else null.
template <class T>
const T* Get(const Event& event) {
  const Ptr<T>* p = std::get_if<Ptr<T>>(&event);
  return p != nullptr ? p->get() : nullptr;
}

// JSON readers of the records that come as JSON; Mex is never read.
void from_json(const nlohmann::json& j, NewsletterJoin& v);
void from_json(const nlohmann::json& j, NewsletterLeave& v);
void from_json(const nlohmann::json& j, NewsletterMuteChange& v);
void from_json(const nlohmann::json& j, NewsletterMilestone& v);
void from_json(const nlohmann::json& j, NotifyAccountReachoutTimelock& v);
void to_json(nlohmann::json& j, const NotifyAccountReachoutTimelock& v);

}  // namespace chatlane::events
