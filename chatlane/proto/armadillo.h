// The decoded content of a messenger-style message (package armadillo).
//
// A `MessageTransport` carries its content in versioned sub-protocol layers;
// what the innermost layer decodes to is a MessageApplicationSub: one of the
// six decoded schema messages below, one of the three `Unsupported_`
// wrappers of a sub-protocol that is kept undecoded, or nothing.
//
// Values are shared read-only: the event record that carries one is handed
// to every handler, so all alternatives hold pointers to const messages.
// Thread-safe for concurrent reads.
//
// The schema messages are only declared here, so that every file that sees
// an event record does not also compile their generated headers; a file
// that reads the content includes the schema's .pb.h itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace WACommon {
class SubProtocol;
}  // namespace WACommon
namespace WAConsumerApplication {
class ConsumerApplication;
}  // namespace WAConsumerApplication
namespace WAArmadilloApplication {
class Armadillo;
}  // namespace WAArmadilloApplication
namespace WAMultiDevice {
class MultiDevice;
}  // namespace WAMultiDevice
namespace InstamadilloAddMessage {
class AddMessagePayload;
}  // namespace InstamadilloAddMessage
namespace InstamadilloDeleteMessage {
class DeleteMessagePayload;
}  // namespace InstamadilloDeleteMessage
namespace InstamadilloSupplementMessage {
class SupplementMessagePayload;
}  // namespace InstamadilloSupplementMessage

namespace armadillo {

namespace detail {

// What the three Unsupported_ wrappers share: the kept SubProtocol.
class UnsupportedPayload {
 public:
  UnsupportedPayload() = default;
  explicit UnsupportedPayload(std::shared_ptr<const WACommon::SubProtocol> sub) : sub_(std::move(sub)) {}

  // The fields of SubProtocol: `Payload` (bytes, 1) and `Version` (int32, 2).
  const std::string& payload() const;
  int32_t version() const;
  bool has_version() const;
  // The kept SubProtocol, or the empty one when there is none.
  const WACommon::SubProtocol& sub() const;
  const std::shared_ptr<const WACommon::SubProtocol>& shared() const { return sub_; }

 protected:
  // The kept SubProtocol's one-line text form.
  void FormatInto(std::string& out) const;

 private:
  std::shared_ptr<const WACommon::SubProtocol> sub_;
};

// A sub-protocol payload taken over as it is: the same `SubProtocol` object,
// neither copied nor decoded. Build it with the aliasing constructor of
// shared_ptr so that it keeps the message that owns the SubProtocol alive:
//   std::shared_ptr<const WACommon::SubProtocol>(app, &app->payload().subprotocol().voip())
template <class Tag>
class Unsupported : public UnsupportedPayload {
 public:
  using UnsupportedPayload::UnsupportedPayload;

  static constexpr std::string_view kTypeName = Tag::kTypeName;

  // %v prints the kept SubProtocol's one-line text form.
  friend void FormatValue(std::string& out, const Unsupported& u, bool) { u.FormatInto(out); }
};

struct BusinessTag {
  static constexpr std::string_view kTypeName = "armadillo.Unsupported_BusinessApplication";
};
struct PaymentTag {
  static constexpr std::string_view kTypeName = "armadillo.Unsupported_PaymentApplication";
};
struct VoipTag {
  static constexpr std::string_view kTypeName = "armadillo.Unsupported_Voip";
};

}  // namespace detail

// The business-message sub-protocol payload, kept undecoded.
using Unsupported_BusinessApplication = detail::Unsupported<detail::BusinessTag>;
// The payment-message sub-protocol payload, kept undecoded.
using Unsupported_PaymentApplication = detail::Unsupported<detail::PaymentTag>;
// The VoIP sub-protocol payload, kept undecoded.
using Unsupported_Voip = detail::Unsupported<detail::VoipTag>;

// The nine types that may stand as decoded messenger-style content.
template <class T>
concept IsMessageApplicationSub = std::same_as<T, WAConsumerApplication::ConsumerApplication> ||
    std::same_as<T, WAArmadilloApplication::Armadillo> || std::same_as<T, WAMultiDevice::MultiDevice> ||
    std::same_as<T, Unsupported_BusinessApplication> || std::same_as<T, Unsupported_PaymentApplication> ||
    std::same_as<T, Unsupported_Voip> || std::same_as<T, InstamadilloAddMessage::AddMessagePayload> ||
    std::same_as<T, InstamadilloDeleteMessage::DeleteMessagePayload> ||
    std::same_as<T, InstamadilloSupplementMessage::SupplementMessagePayload>;

// The decoded content, or std::monostate for none. Test the kind with
// std::holds_alternative / std::get_if, or visit it.
using MessageApplicationSub =
    std::variant<std::monostate, std::shared_ptr<const WAConsumerApplication::ConsumerApplication>,
                 std::shared_ptr<const WAArmadilloApplication::Armadillo>,
                 std::shared_ptr<const WAMultiDevice::MultiDevice>, Unsupported_BusinessApplication,
                 Unsupported_PaymentApplication, Unsupported_Voip,
                 std::shared_ptr<const InstamadilloAddMessage::AddMessagePayload>,
                 std::shared_ptr<const InstamadilloDeleteMessage::DeleteMessagePayload>,
                 std::shared_ptr<const InstamadilloSupplementMessage::SupplementMessagePayload>>;

// The schema message behind the content: the decoded message, or the kept
// SubProtocol of an Unsupported_ wrapper; null for none.
const google::protobuf::Message* AsMessage(const MessageApplicationSub& sub);

}  // namespace armadillo
