// Decoding untrusted bytes as the schema messages that arrive from the
// network: the checked decoder must never crash, and whatever it accepts
// must encode again (required fields included) and decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chatlane/proto/armadilloutil/armadilloutil.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "chatlane/proto/waMsgTransport/decode.h"
#include "chatlane/proto/waMsgTransport/WAMsgTransport.pb.h"
#include "chatlane/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"

namespace {

template <class T>
void RoundTrip(std::string_view data) {
  T msg;
  if (chatlane::proto::Unmarshal(data, &msg)) return;
  kit::Result<std::string> again = chatlane::proto::Marshal(msg);
  if (!again.ok()) std::abort();
  T back;
  if (chatlane::proto::Unmarshal(*again, &back)) std::abort();
  if (back.SerializeAsString() != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      RoundTrip<WAWebProtobufsE2E::Message>(in);
      break;
    case 1:
      RoundTrip<WAWebProtobufsHistorySync::HistorySync>(in);
      break;
    case 2:
      RoundTrip<WAWebProtobufSyncAction::SyncActionData>(in);
      break;
    case 3:
      RoundTrip<WAWebProtobufsWa6::HandshakeMessage>(in);
      break;
    default: {
      WAMsgTransport::MessageTransport transport;
      if (chatlane::proto::Unmarshal(in, &transport)) break;
      (void)WAMsgTransport::DecodeFB(&transport.payload());
      (void)WAMsgTransport::DecodeIG(&transport.payload());
    }
  }
  return 0;
}
