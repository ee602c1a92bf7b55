/*
 * Produces the text of each typed error, decides which errors count as equal, and builds them as
 * kit::Error values. The builders move their arguments into a payload struct; those with a cause
 * also hand it over separately, so kit::Is and kit::As can go on past the payload. An error reply
 * enters at parseIQError and leaves through NewIQError.
 */
#include "chatlane/core/errors.h"

#include <utility>

#include "chatlane/binary/attrs.h"
#include "kit/format.h"

namespace chatlane {

std::string IQError::Error() const {
  if (Code != 0) return kit::Sprintf("info query returned status %d: %s", Code, Text);
  if (ErrorNode) return kit::Sprintf("info query returned unknown error: %s", ErrorNode->String());
  if (RawNode) return kit::Sprintf("info query returned unexpected response: %s", RawNode->String());
  return "unknown info query error";
}

bool IQError::Is(const kit::Error& target) const {
  const IQError* other = kit::PayloadOf<IQError>(target);
  if (other == nullptr) return false;
  // Two non-zero codes settle the result here, even when the error nodes are equal: 404 against
  // 403 is false. With 404 against 0 the nodes decide instead.
  if (Code != 0 && other->Code != 0) return Code == other->Code && Text == other->Text;
  if (ErrorNode && other->ErrorNode) return ErrorNode->String() == other->ErrorNode->String();
  return false;
}

std::string ElementMissingError::Text() const { return kit::Sprintf("missing <%s> element in %s", Tag, In); }

std::string DisconnectedError::Text() const {
  return kit::Sprintf("websocket disconnected before %s returned response", Action);
}

bool DisconnectedError::Is(const kit::Error& target) const {
  const DisconnectedError* other = kit::PayloadOf<DisconnectedError>(target);
  return other != nullptr && other->Action == Action;
}

std::string DownloadHTTPError::Text() const { return kit::Sprintf("download failed with status code %d", StatusCode); }

bool DownloadHTTPError::Is(const kit::Error& target) const {
  // As searches the target's whole chain, while the other Is methods here use PayloadOf and look
  // at the target alone.
  const DownloadHTTPError* other = kit::As<DownloadHTTPError>(target);
  return other != nullptr && other->StatusCode == StatusCode;
}

std::string PairProtoError::Text() const { return kit::Sprintf("%s: %v", Message, ProtoErr); }

std::string PairDatabaseError::Text() const { return kit::Sprintf("%s: %v", Message, DBErr); }

kit::Error NewIQError(IQError e) {
  // The text must be built before e is moved from, since Error() reads its fields.
  std::string text = e.Error();
  return kit::MakeErrorWithText(std::move(text), std::move(e));
}

kit::Error NewWrappedIQError(kit::Error human, kit::Error iq) {
  // The same error is needed twice, as a field and as the cause to unwrap to, so one copy is taken
  // before iq is moved.
  kit::Error cause = iq;
  return kit::MakeError(wrappedIQError{std::move(human), std::move(iq)}, {std::move(cause)});
}

kit::Error NewElementMissingError(std::string tag, std::string in) {
  return kit::MakeError(ElementMissingError{std::move(tag), std::move(in)});
}

kit::Error NewDisconnectedError(std::string action, NodePtr node) {
  return kit::MakeError(DisconnectedError{std::move(action), std::move(node)});
}

kit::Error NewDownloadHTTPError(int status_code) { return kit::MakeError(DownloadHTTPError{status_code, {}}); }

kit::Error NewPairProtoError(std::string message, kit::Error cause) {
  kit::Error c = cause;
  return kit::MakeError(PairProtoError{std::move(message), std::move(cause)}, {std::move(c)});
}

kit::Error NewPairDatabaseError(std::string message, kit::Error cause) {
  kit::Error c = cause;
  return kit::MakeError(PairDatabaseError{std::move(message), std::move(cause)}, {std::move(c)});
}

kit::Error parseIQError(const NodePtr& reply) {
  IQError e;
  e.RawNode = reply;
  if (reply) {
    for (const binary::Node& child : reply->GetChildren()) {
      if (child.Tag != "error") continue;
      // ErrorNode gets its own copy of the child, so it doesn't depend on the reply staying alive.
      auto err_node = std::make_shared<const binary::Node>(child);
      binary::AttrUtility ag = err_node->AttrGetter();
      e.Code = ag.OptionalInt("code");
      e.Text = ag.OptionalString("text");
      e.ErrorNode = std::move(err_node);
      break;
    }
  }
  return NewIQError(std::move(e));
}

}  // namespace chatlane
