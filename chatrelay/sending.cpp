// The gateway's outgoing messages (sending.h). The ID of every message sent
// is kept for 10 minutes by the Inbox, so that its echo is not taken into
// the inbox. Documents take one of kMaxMediaSends places first
// (MediaSend), and their bytes are moved down to the upload, which
// encrypts them where they lie.
#include "chatrelay/sending.h"

#include <algorithm>

#include "chatrelay/message_text.h"

namespace chatrelay {

namespace {

using chatlane::types::JID;

// The size limits count bytes, not characters: "ã" takes two. Text over kMaxText and files over
// kMaxFile are refused, while quotes, labels, button IDs, file names, MIME types and captions are
// shortened. kMaxBody does both: SendButtons cuts to it, SendApproval refuses what exceeds it.
constexpr size_t kMaxText = 65536;
constexpr size_t kMaxReplyQuote = 4000;
constexpr size_t kMaxBody = 1024;
constexpr size_t kMinButtons = 1;
constexpr size_t kMaxButtons = 3;
constexpr size_t kMaxLabel = 20;
constexpr size_t kMaxButtonID = 200;
constexpr size_t kMaxFile = 32 << 20;
constexpr size_t kMaxFileName = 240;
constexpr size_t kMaxMimeType = 200;
constexpr size_t kMaxCaption = 1024;
// The approval ID travels in the button IDs after "approve:" or "deny:",
// which are cut at kMaxButtonID: a longer ID could never be answered.
constexpr size_t kMaxApprovalID = kMaxButtonID - (sizeof("approve:") - 1);
// kSendDeadline bounds one text or button send; kMediaDeadline also has to cover the wait for a
// place and the upload.
constexpr kit::Duration kSendDeadline = 30 * kit::kSecond;
constexpr kit::Duration kMediaDeadline = 120 * kit::kSecond;
constexpr kit::Duration kIgnoreEchoFor = 10 * kit::kMinute;
constexpr kit::Duration kApprovalFor = 2 * kit::kMinute;

// The button count and the file size are written out in these texts, so a change to kMinButtons,
// kMaxButtons or kMaxFile needs the matching text changed too.
const char* const kErrEmpty = "a mensagem está vazia";
const char* const kErrTooLong = "a mensagem excede o limite do WhatsApp";
const char* const kErrDirect = "o agente só envia para grupos autorizados; conversas diretas são apenas leitura";
const char* const kErrNotAllowed = "este agente não tem autorização para responder neste grupo";
const char* const kErrQuoteGroupsOnly = "resposta com citação só é suportada em grupos";
const char* const kErrButtonCount = "envie entre 1 e 3 botões";
const char* const kErrButtonsGroupsOnly = "mensagens interativas do agente são enviadas apenas para grupos autorizados";
const char* const kErrButtonFields = "todo botão precisa de id e rótulo";
const char* const kErrFileEmpty = "arquivo vazio";
const char* const kErrFileTooLarge = "arquivo maior que 32 MB";
const char* const kErrFilesGroupsOnly = "o agente só envia arquivos para grupos autorizados";
const char* const kErrApproval = "aprovação inválida";
const char* const kErrApprovalBody = "texto da aprovação muito grande";

// Expects text that is already trimmed; otherwise a message of blanks alone would pass as not
// empty.
kit::Error CheckText(const std::string& text) {
  if (text.empty()) return kit::NewError(kErrEmpty);
  if (text.size() > kMaxText) return kit::NewError(kErrTooLong);
  return kit::Error();
}

kit::Result<JID> ParseDestination(const std::string& chat_id) {
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok()) return kit::Errorf("destino inválido: %w", jid.error());
  return *jid;
}

// Compact JSON of the answer parameters record, with "<", ">" and "&"
// written as escapes, as the service's own clients write it. The label and
// ID come from a request body, which holds only valid UTF-8, and are cut on
// character boundaries, so the record never holds an invalid byte.
std::string EncodeAnswerParams(const std::string& label, const std::string& id) {
  // The ordered object writes the keys as inserted, "display_text" before "id".
  OrderedJson j = OrderedJson::object();
  j["display_text"] = label;
  j["id"] = id;
  // The replace handler substitutes invalid UTF-8, where the library's default would throw.
  std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// The last element of a file name written with either separator.
std::string BaseName(std::string name) {
  // With one separator left, "C:\docs\a.pdf" yields "a.pdf" and "docs/" yields "docs". An empty
  // name gives "." and a name of slashes alone gives "/", both of which SendMedia replaces.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return name;
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Both conditions are needed: the server part must be that of groups, and the inbox must list the
// group under its full JID string.
bool Sender::AllowedGroup(const JID& jid) {
  if (jid.Server != chatlane::types::GroupServer) return false;
  return inbox_.IsAllowed(jid.String());
}

kit::Result<std::string> Sender::SendMessage(const std::shared_ptr<LinkClient>& client, const kit::Context& ctx,
                                             const JID& to, const WAWebProtobufsE2E::Message& message) {
  // A failed send returns here, so an ID is registered with the inbox only when the client
  // reported success. The sends in this class go through this method rather than straight to the
  // client, or their echoes would not be registered.
  std::string id = TRY(client->SendMessage(ctx, to, message));
  inbox_.IgnoreEcho(id, clock_->Now().Add(kIgnoreEchoFor));
  return id;
}

kit::Error Sender::Send(const std::string& chat_id, const std::string& text_in) {
  // The text is checked before the link and the destination, so an empty or oversized message gets
  // its own error even while no device is linked.
  std::string text = TrimSpace(text_in);
  if (kit::Error err = CheckText(text)) return err;
  OwnAddresses own = link_.Own();
  if (!own.client) return errNotConnected;
  JID jid = TRY(ParseDestination(chat_id));
  // Checked apart from AllowedGroup, which would also refuse a direct chat, so that the caller
  // learns which of the two reasons applies.
  if (jid.Server != chatlane::types::GroupServer) return kit::NewError(kErrDirect);
  if (!AllowedGroup(jid)) return kit::NewError(kErrNotAllowed);
  WAWebProtobufsE2E::Message message;
  message.set_conversation(text);
  // The context derives from ctx_, so ending that one ends the send as well. done() is called by
  // hand: an early return added between the two must call it too.
  auto [ctx, done] = kit::WithTimeout(ctx_, kSendDeadline);
  auto sent = SendMessage(own.client, ctx, jid.ToNonAD(), message);
  done();
  return sent.ok() ? kit::Error() : sent.error();
}

kit::Error Sender::SendReply(const std::string& text_in, const InboxItem& item) {
  std::string text = TrimSpace(text_in);
  if (kit::Error err = CheckText(text)) return err;
  OwnAddresses own = link_.Own();
  if (!own.client) return errNotConnected;
  // A chat ID that does not parse gets the same error as a direct chat, unlike in Send, which
  // reports the parse error.
  auto jid = chatlane::types::ParseJID(item.ChatID);
  if (!jid.ok() || jid->Server != chatlane::types::GroupServer) return kit::NewError(kErrQuoteGroupsOnly);
  if (!AllowedGroup(*jid)) return kit::NewError(kErrNotAllowed);
  WAWebProtobufsE2E::Message message;
  auto* ext = message.mutable_extendedtextmessage();
  ext->set_text(text);
  // The quote is rebuilt from the inbox item: its ID and sender identify the original message, and
  // a copy of its text, cut to 4000 bytes, serves as the quoted content.
  auto* context = ext->mutable_contextinfo();
  context->set_stanzaid(item.ID);
  context->set_participant(item.SenderID);
  context->set_remotejid(item.ChatID);
  context->mutable_quotedmessage()->set_conversation(CutUTF8(item.Text, kMaxReplyQuote));
  auto [ctx, done] = kit::WithTimeout(ctx_, kSendDeadline);
  auto sent = SendMessage(own.client, ctx, *jid, message);
  done();
  return sent.ok() ? kit::Error() : sent.error();
}

kit::Result<std::string> Sender::SendButtons(const std::string& chat_id, const std::string& text_in,
                                             const std::vector<Button>& buttons, bool allow_direct) {
  std::string text = TrimSpace(text_in);
  if (text.empty()) return kit::NewError(kErrEmpty);
  if (buttons.size() < kMinButtons || buttons.size() > kMaxButtons) return kit::NewError(kErrButtonCount);
  OwnAddresses own = link_.Own();
  if (!own.client) return errNotConnected;
  JID jid = TRY(ParseDestination(chat_id));
  // A group must be authorized whatever allow_direct says; that flag opens only direct chats other
  // than the account's own, which is accepted without it.
  JID to;
  if (jid.Server == chatlane::types::GroupServer) {
    if (!AllowedGroup(jid)) return kit::NewError(kErrNotAllowed);
    to = jid;
  } else if (isOwnJID(jid, own.jid, own.lid)) {
    // The account's own chat, also when given by its LID, is the chat of
    // its phone-number JID.
    to = own.jid;
  } else if (allow_direct) {
    to = jid;
  } else {
    return kit::NewError(kErrButtonsGroupsOnly);
  }
  WAWebProtobufsE2E::Message message;
  auto* interactive = message.mutable_interactivemessage();
  auto* flow = interactive->mutable_nativeflowmessage();
  for (const Button& b : buttons) {
    // Checked after trimming, so a label of blanks alone counts as missing. One bad button refuses
    // the whole message, and nothing has been sent by then.
    std::string id = TrimSpace(b.ID);
    std::string label = TrimSpace(b.Label);
    if (id.empty() || label.empty()) return kit::NewError(kErrButtonFields);
    auto* button = flow->add_buttons();
    button->set_name("quick_reply");
    button->set_buttonparamsjson(EncodeAnswerParams(CutUTF8(label, kMaxLabel), CutUTF8(id, kMaxButtonID)));
  }
  flow->set_messageversion(1);
  interactive->mutable_body()->set_text(CutUTF8(text, kMaxBody));
  interactive->mutable_footer()->set_text("Velmo");
  auto [ctx, done] = kit::WithTimeout(ctx_, kSendDeadline);
  auto sent = SendMessage(own.client, ctx, to, message);
  done();
  return sent;
}

// Cancelling frees the deadline's context before the place goes back, so the next document can
// start once this object is destroyed. The object must therefore outlive the upload and the send
// that use its context.
MediaSend::~MediaSend() {
  cancel_();
  places_->Release(1);
}

kit::Result<std::unique_ptr<MediaSend>> Sender::BeginMediaSend() {
  // One deadline covers the wait for a place, the upload and the send.
  auto [ctx, done] = kit::WithTimeout(ctx_, kMediaDeadline);
  // Running out of time while waiting means the places stayed taken, reported as ErrMediaBusy;
  // other errors, such as ctx_ being cancelled, pass through unchanged.
  if (kit::Error err = media_places_->Acquire(ctx, 1)) {
    done();
    if (kit::Is(err, kit::ErrDeadlineExceeded)) return ErrMediaBusy;
    return err;
  }
  // From here the MediaSend owns both the place and the cancel function, so done() is not called
  // on this path.
  return std::unique_ptr<MediaSend>(new MediaSend(ctx, done, media_places_));
}

kit::Result<std::string> Sender::SendMedia(const MediaSend& send, const std::string& chat_id,
                                           const std::string& file_name, const std::string& mime_type,
                                           const std::string& caption_in, std::string data) {
  if (data.empty()) return kit::NewError(kErrFileEmpty);
  if (data.size() > kMaxFile) return kit::NewError(kErrFileTooLarge);
  // Trimming can empty the name: "docs/ " has the last element " ", which ends up as "arquivo".
  std::string name = TrimSpace(BaseName(file_name));
  if (name.empty() || name == "." || name == "/") name = "arquivo";
  // Cut from the front, so that a long name keeps its extension.
  name = CutUTF8Tail(name, kMaxFileName);
  std::string mime = CutUTF8(TrimSpace(mime_type), kMaxMimeType);
  if (mime.empty()) mime = "application/octet-stream";
  std::string caption = CutUTF8(TrimSpace(caption_in), kMaxCaption);
  OwnAddresses own = link_.Own();
  if (!own.client) return errNotConnected;
  auto jid = chatlane::types::ParseJID(chat_id);
  if (!jid.ok() || jid->Server != chatlane::types::GroupServer) return kit::NewError(kErrFilesGroupsOnly);
  if (!AllowedGroup(*jid)) return kit::NewError(kErrNotAllowed);
  // The context of the MediaSend is used instead of a new timeout, so time spent waiting for the
  // place is already gone from the 120 seconds.
  const kit::Context& ctx = send.context();
  // `data` is moved from here on; the message takes its length from the upload's result.
  auto uploaded = own.client->UploadDocument(ctx, std::move(data));
  if (!uploaded.ok()) return uploaded.error();
  WAWebProtobufsE2E::Message message;
  auto* doc = message.mutable_documentmessage();
  doc->set_url(uploaded->URL);
  doc->set_directpath(uploaded->DirectPath);
  doc->set_mediakey(uploaded->MediaKey);
  doc->set_fileencsha256(uploaded->FileEncSHA256);
  doc->set_filesha256(uploaded->FileSHA256);
  doc->set_filelength(uploaded->FileLength);
  doc->set_mimetype(mime);
  doc->set_title(name);
  doc->set_filename(name);
  doc->set_caption(caption);
  return SendMessage(own.client, ctx, *jid, message);
}

kit::Result<std::string> Sender::SendApproval(const std::string& id_in, const std::string& chat_id_in,
                                              const std::string& /*title: not shown*/, const std::string& body,
                                              const std::string& approve_label, const std::string& deny_label,
                                              const std::string& approver_id) {
  std::string id = TrimSpace(id_in);
  std::string chat_id = TrimSpace(chat_id_in);
  // The limit is 192 bytes, 200 less the 8 of "approve:", so neither button ID is cut on its way
  // through SendButtons.
  if (id.empty() || id.size() > kMaxApprovalID || chat_id.empty()) return kit::NewError(kErrApproval);
  // The approver decides on what the message shows: a body that would be
  // cut to fit is refused rather than shown in part.
  if (TrimSpace(body).size() > kMaxBody) return kit::NewError(kErrApprovalBody);
  // Stored before the send, so that a quick answer already finds the approval. The two minutes
  // start here and include the time the send takes.
  inbox_.PutApproval(PendingApproval{id, chat_id, approver_id, clock_->Now().Add(kApprovalFor)});
  std::vector<Button> buttons{
      {"approve:" + id, approve_label.empty() ? "Permitir" : approve_label},
      {"deny:" + id, deny_label.empty() ? "Não permitir" : deny_label},
  };
  // Direct chats are allowed here, but a group still has to be authorized. An empty body or a
  // label of blanks is refused inside this call, and the stored approval is then removed like
  // after any failed send.
  auto sent = SendButtons(chat_id, body, buttons, /*allow_direct=*/true);
  if (!sent.ok()) inbox_.EraseApproval(id);
  return sent;
}

}  // namespace chatrelay
