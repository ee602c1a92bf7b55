// The attributes of a version-3 message.
#include "chatlane/receive/sendfb.h"

#include <memory>
#include <variant>

namespace chatlane {

using WAConsumerApplication::ConsumerApplication;

v3MessageAttrs getAttrsFromFBMessage(const armadillo::MessageApplicationSub& msg) {
  if (auto* consumer = std::get_if<std::shared_ptr<const ConsumerApplication>>(&msg)) {
    return getAttrsFromFBConsumerMessage(consumer->get());
  }
  v3MessageAttrs attrs;
  if (std::holds_alternative<std::shared_ptr<const WAArmadilloApplication::Armadillo>>(msg)) {
    attrs.Type = "media";
    attrs.MediaType = "document";
  } else {
    attrs.Type = "text";
  }
  return attrs;
}

v3MessageAttrs getAttrsFromFBConsumerMessage(const ConsumerApplication* msg) {
  v3MessageAttrs attrs;
  const ConsumerApplication::Payload& payload =
      msg != nullptr ? msg->payload() : ConsumerApplication::Payload::default_instance();
  if (payload.has_content()) {
    using C = ConsumerApplication::Content;
    const C& content = payload.content();
    switch (content.content_case()) {
      case C::kMessageText:
      case C::kExtendedTextMessage:
        attrs.Type = "text";
        break;
      case C::kImageMessage:
        attrs.MediaType = "image";
        break;
      case C::kStickerMessage:
        attrs.MediaType = "sticker";
        break;
      case C::kDocumentMessage:
        attrs.MediaType = "document";
        break;
      case C::kAudioMessage:
        attrs.MediaType = content.audiomessage().ptt() ? "ptt" : "audio";
        break;
      case C::kVideoMessage:
        attrs.MediaType = "video";
        break;
      case C::kContactMessage:
        attrs.MediaType = "vcard";
        break;
      case C::kContactsArrayMessage:
        attrs.MediaType = "contact_array";
        break;
      case C::kLocationMessage:
      case C::kLiveLocationMessage:
        attrs.MediaType = "location";
        break;
      case C::kViewOnceMessage:
        if (content.viewoncemessage().has_imagemessage()) {
          attrs.MediaType = "image";
        } else if (content.viewoncemessage().has_videomessage()) {
          attrs.MediaType = "video";
        }
        break;
      case C::kReactionMessage:
        attrs.Type = "reaction";
        attrs.DecryptFail = "hide";
        break;
      case C::kEditMessage:
        attrs.Edit = "1";
        attrs.DecryptFail = "hide";
        break;
      case C::kPollCreationMessage:
        attrs.Type = "poll";
        attrs.PollType = "creation";
        break;
      case C::kPollUpdateMessage:
        attrs.Type = "poll";
        attrs.PollType = "vote";
        attrs.DecryptFail = "hide";
        break;
      default:
        break;
    }
    if (!attrs.MediaType.empty() && attrs.Type.empty()) attrs.Type = "media";
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    attrs.Edit = payload.applicationdata().revoke().key().fromme() ? "7" : "8";
    attrs.DecryptFail = "hide";
  }
  if (attrs.Type.empty()) attrs.Type = "text";
  return attrs;
}

}  // namespace chatlane
