// StanzaRouter: which handler takes an incoming stanza, by its tag.
//
// Each area registers the tags it handles (the receive area "message",
// "receipt", "notification", ...; the connection area "success",
// "failure", "stream:error", ...) while the client is built; the frame path
// queues a stanza only when its tag has a handler, and the handler-queue
// loop calls that handler. A stanza handler returns nothing: bad stanzas
// and failed stores become log lines.
//
// Thread safety: Handle only while the client is built (tests replace
// handlers before connecting); afterwards the table is only read, from any
// task, without a lock.
//
// Library: chatlane_core (chatlane/core/).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chatlane/binary/node.h"
#include "kit/context.h"

namespace chatlane {

// The handler of one stanza tag.
using nodeHandler = std::function<void(const kit::Context& ctx, const NodePtr& node)>;

namespace core {

class StanzaRouter {
 public:
  using Table = std::unordered_map<std::string, nodeHandler>;

  StanzaRouter() = default;
  StanzaRouter(const StanzaRouter&) = delete;
  StanzaRouter& operator=(const StanzaRouter&) = delete;

  // Registers `handler` for `tag`, replacing the one registered before.
  void Handle(std::string tag, nodeHandler handler) { table_[std::move(tag)] = std::move(handler); }
  // The handler of `tag`; null when none is registered.
  const nodeHandler* Find(std::string_view tag) const {
    auto it = table_.find(std::string(tag));
    return it == table_.end() ? nullptr : &it->second;
  }
  bool Handles(std::string_view tag) const { return Find(tag) != nullptr; }
  // Every tag and its handler, for tests that look at or replace entries
  // before connecting.
  Table& table() { return table_; }

 private:
  Table table_;
};

}  // namespace core
}  // namespace chatlane
