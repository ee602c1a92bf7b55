// What the send area sees of the client core: sending a node or an info
// query, the clock, the random source, the device store and the logger.
// The send area's components hold a reference to one Core and keep their
// own state and locks; the Client implements it (client_send.cpp).
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_send (linked as part of chatlane_core).
#pragma once

#include <memory>

#include "chatlane/binary/node.h"
#include "chatlane/client/request.h"
#include "chatlane/store/device.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::send {

class Core {
 public:
  virtual ~Core() = default;
  // Sends one node on the current connection.
  virtual kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) = 0;
  // Sends an info query and waits for its "result" reply (an IQError for
  // any other reply).
  virtual kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) = 0;
  virtual kit::Time Now() = 0;
  virtual kit::RandomSource& Random() = 0;
  // The device record; null on a client without a store.
  virtual std::shared_ptr<store::Device> Device() = 0;
  virtual waLog::Logger& Log() = 0;
  // Called after each completed prekey upload.
  virtual void PreKeysUploaded() = 0;
};

}  // namespace chatlane::send
