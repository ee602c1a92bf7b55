// What the query components see of the client core: info queries, the
// clock, the device store, the logger, event dispatch and the client's
// tasks. The components keep their own state and locks; the Client
// implements this view (client_queries.h).
//
// Thread safety: every operation may be called from any task at the same
// time.
//
// Library: chatlane_queries (linked as part of chatlane_core).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/core/request.h"
#include "chatlane/store/device.h"
#include "chatlane/types/events/events.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::queries {

class Core {
 public:
  virtual ~Core() = default;
  // Sends an info query and waits for its "result" reply (an IQError for
  // any other reply).
  virtual kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) = 0;
  // The client's clock.
  virtual kit::Time Now() = 0;
  // The device record; null on a client without a store.
  virtual std::shared_ptr<store::Device> Device() = 0;
  virtual waLog::Logger& Log() = 0;
  // Delivers an event to the application's handlers.
  virtual void DispatchEvent(const events::Event& evt) = 0;
  // Starts a task of the client; false once the client is closing.
  virtual bool Go(std::string name, std::function<void(const kit::Context&)> fn) = 0;
  // The context of background work.
  virtual kit::Context BackgroundEventCtx() = 0;
};

}  // namespace chatlane::queries
