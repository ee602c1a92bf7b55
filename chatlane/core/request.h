// Info queries: the request record, reply slots and the service's address.
//
// An info query ("iq") is the service's request/response stanza: the client
// sends an "iq" node with a unique "id" and waits for the "iq" that carries
// the same "id". The operations live on core::Core (SendIQ, sendIQAsync,
// retryFrame, receiveResponse, ... in core/info_query.cpp); this header holds
// what they exchange and the table of waiting requests they share.
//
// Library: chatlane_core (chatlane/core/).
//
// Thread safety: an InfoQuery is a plain value owned by its caller. A
// ResponseSlot is shared by the waiter table, the frame path that fills it
// and the task that waits on it; all its operations are thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chatlane/binary/node.h"
#include "chatlane/core/errors.h"
#include "chatlane/types/jid.h"
#include "kit/duration.h"
#include "kit/event.h"
#include "kit/mutex.h"

namespace chatlane {

// The service's own address: an empty user on the default user server.
inline const types::JID& ServerJID = types::UserServerJID;

// How long SendIQ waits when a query sets no Timeout.
inline constexpr kit::Duration kDefaultRequestTimeout = 75 * kit::kSecond;
// How long an interrupted request waits for a new login before it gives up.
inline constexpr kit::Duration kRetryReconnectWait = 5 * kit::kSecond;

using InfoQueryType = std::string;
inline const InfoQueryType kIQSet = "set";
inline const InfoQueryType kIQGet = "get";

// One request to the service.
struct InfoQuery {
  std::string Namespace;  // "xmlns"
  InfoQueryType Type;     // "type": "get" or "set"
  types::JID To;          // "to", left out when empty
  types::JID Target;      // "target", left out when empty
  std::string ID;         // "id", generated when empty
  std::string SMaxID;     // "smax_id", left out when empty
  binary::Value Content;  // nothing, child nodes or bytes
  kit::Duration Timeout;  // 0: kDefaultRequestTimeout
  bool NoRetry = false;   // a disconnect fails the request instead of resending it
};

// The reply slot of one waiting request (by request ID, or by message ID
// for a message send's ack): it takes at most one node. Closing it drops a
// reply that has not been put, so a reply racing with a cancellation is
// never delivered to the cancelled waiter.
class ResponseSlot {
 public:
  ResponseSlot() = default;
  ResponseSlot(const ResponseSlot&) = delete;
  ResponseSlot& operator=(const ResponseSlot&) = delete;

  // Puts the reply; false (the node is dropped) when the slot is closed or
  // already holds a node.
  bool Put(NodePtr node);
  // Closes the slot; the waiter wakes with no node.
  void Close();
  // Set once a node was put or the slot was closed.
  const kit::Event& Ready() const { return ready_; }
  // The node put, or null (nothing yet, or closed without one).
  NodePtr Node() const;
  bool IsClosed() const;

 private:
  mutable kit::Mutex m_;
  NodePtr node_ GUARDED_BY(m_);
  bool closed_ GUARDED_BY(m_) = false;
  kit::Event ready_;
};

// The table of waiting requests and the request IDs: one component of the
// client, with its own lock. Thread-safe; SetPrefix only before the client
// is shared.
class RequestTable {
 public:
  RequestTable() = default;
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  // The text in front of every request ID of this client ("17.203-").
  void SetPrefix(std::string prefix) { uniqueID_ = std::move(prefix); }
  const std::string& Prefix() const { return uniqueID_; }
  // The prefix followed by the next number: "17.203-1", "17.203-2", ...
  std::string NextID();
  // A new slot waiting under `id` (replacing any slot waiting under it).
  std::shared_ptr<ResponseSlot> Wait(const std::string& id);
  // Closes `slot` and removes it when it still waits under `id`; a newer
  // waiter under the same id stays.
  void Cancel(const std::string& id, const std::shared_ptr<ResponseSlot>& slot);
  // Removes and returns the slot waiting under `id`; null when none waits.
  std::shared_ptr<ResponseSlot> Take(const std::string& id);
  // Hands `node` to every waiting slot and empties the table.
  void Clear(const NodePtr& node);
  // The slot waiting under `id` (null when none) and the number waiting.
  std::shared_ptr<ResponseSlot> Find(const std::string& id) const;
  size_t Size() const;

 private:
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};
  // Taken before the lock of a slot it holds (Cancel closes the slot
  // under it).
  mutable kit::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ResponseSlot>> waiters_ GUARDED_BY(lock_);
};

// The package-wide stream-end marker, handed to every waiting request when
// the socket goes away. Compared by identity.
const NodePtr& xmlStreamEndNode();
// Whether `node` ended the connection: the stream-end marker itself, or any
// "stream:error".
bool isDisconnectNode(const NodePtr& node);
// Whether the disconnect looks like an authentication failure: a
// "stream:error" with the code "401", or whose conflict type is "replaced"
// or "device_removed".
bool isAuthErrorDisconnect(const NodePtr& node);
// The text of a node's attribute; empty when absent or not text. A view
// into the node.
std::string_view TextAttr(const binary::Node& node, std::string_view key);

}  // namespace chatlane
