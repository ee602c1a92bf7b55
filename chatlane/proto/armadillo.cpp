/*
 * Gives uniform access to decoded content, whichever alternative the variant holds. The wrapper
 * accessors all read through sub(), which replaces a missing pointer with the default instance,
 * while AsMessage exposes the raw pointer and can return null. The bodies need the complete
 * generated types, which the header only declares.
 */
#include "chatlane/proto/armadillo.h"

#include <type_traits>

#include "chatlane/proto/instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "chatlane/proto/instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "chatlane/proto/instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "chatlane/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "chatlane/proto/waMultiDevice/WAMultiDevice.pb.h"

namespace armadillo {
namespace detail {

const std::string& UnsupportedPayload::payload() const { return sub().payload(); }
int32_t UnsupportedPayload::version() const { return sub().version(); }
bool UnsupportedPayload::has_version() const { return sub().has_version(); }

const WACommon::SubProtocol& UnsupportedPayload::sub() const {
  return sub_ ? *sub_ : WACommon::SubProtocol::default_instance();
}

void UnsupportedPayload::FormatInto(std::string& out) const { out += sub().ShortDebugString(); }

}  // namespace detail

// The result is borrowed: it stays valid only while the variant or another owner keeps the message
// alive.
const google::protobuf::Message* AsMessage(const MessageApplicationSub& sub) {
  return std::visit(
      [](const auto& v) -> const google::protobuf::Message* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_base_of_v<detail::UnsupportedPayload, V>) {
          // Uses shared() rather than sub(), so an empty wrapper yields null and not the default
          // instance.
          return v.shared().get();
        } else {
          return v.get();
        }
      },
      sub);
}

}  // namespace armadillo
