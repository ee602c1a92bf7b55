/*
 * Turns a media retry stanza into a MediaRetry event and dispatches it. The parser reads the outer
 * attributes, then the rmr child that says where the message belongs, and then either an error
 * code or the ciphertext with its IV. The handler logs a parse failure and drops the notification,
 * so an event goes out only after a successful parse.
 */
#include "chatlane/media/mediaretry.h"

#include <string>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "kit/format.h"

namespace chatlane::media {

namespace {

// The bytes of a child of `parent` reached by `tags`, or nullopt when a
// node is missing or its content is not bytes.
std::optional<std::string> ChildBytes(const binary::Node& parent, std::string_view a, std::string_view b) {
  auto [node, ok] = parent.GetOptionalChildByTag(a, b);
  if (!ok) return std::nullopt;
  const binary::Bytes* bytes = node->Content.ByteContent();
  if (bytes == nullptr) return std::nullopt;
  // Copies the bytes, so the event does not depend on the node's lifetime. Byte content of length
  // zero still counts as found and gives an empty string, not nullopt.
  return std::string(bytes->data.view());
}

}  // namespace

kit::Result<std::shared_ptr<events::MediaRetry>> parseMediaRetryNotification(const binary::Node& node) {
  auto evt = std::make_shared<events::MediaRetry>();
  binary::AttrUtility ag = node.AttrGetter();
  evt->Timestamp = ag.UnixTime("t");
  evt->MessageID = ag.String("id");
  if (!ag.OK()) return ag.Error();

  auto [rmr, ok] = node.GetOptionalChildByTag("rmr");
  if (!ok) return NewElementMissingError("rmr", "retry notification");
  binary::AttrUtility rag = rmr->AttrGetter();
  evt->ChatID = rag.JID("jid");
  evt->FromMe = rag.Bool("from_me");
  evt->SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return kit::Errorf("missing attributes in <rmr> tag: %w", rag.Error());

  // An error child ends the parse early. The event then has Error set while Ciphertext and IV stay
  // as constructed, so a consumer has to look at Error before it tries to decrypt.
  if (auto [errNode, hasError] = node.GetOptionalChildByTag("error"); hasError) {
    auto code = std::make_shared<events::MediaRetryError>();
    // An unreadable code counts as 0.
    code->Code = errNode->AttrGetter().OptionalInt("code");
    evt->Error = std::move(code);
    return evt;
  }

  auto ciphertext = ChildBytes(node, "encrypt", "enc_p");
  if (!ciphertext) return NewElementMissingError("enc_p", "retry notification " + evt->MessageID);
  auto iv = ChildBytes(node, "encrypt", "enc_iv");
  if (!iv) return NewElementMissingError("enc_iv", "retry notification " + evt->MessageID);
  evt->Ciphertext = std::move(*ciphertext);
  evt->IV = std::move(*iv);
  return evt;
}

void Media::handleMediaRetryNotification(const kit::Context&, const binary::Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt.ok()) {
    log_->Warnf("Failed to parse media retry notification: %v", evt.error());
    return;
  }
  (void)services_.DispatchEvent(events::Event(events::Ptr<events::MediaRetry>(std::move(*evt))));
}

}  // namespace chatlane::media
