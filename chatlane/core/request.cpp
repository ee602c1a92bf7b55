// Info queries: reply slots, the table of waiting requests and request IDs,
// and the stream-end marker.
#include "chatlane/core/request.h"

#include <string>
#include <utility>

#include "chatlane/binary/attrs.h"

namespace chatlane {

std::string_view TextAttr(const binary::Node& node, std::string_view key) {
  const binary::Value* v = node.Attrs.Find(key);
  if (v == nullptr || v->Text() == nullptr) return {};
  return v->Text()->view();
}

// The first node wins: the check and the store share one lock, so of two racing calls one returns
// false.
bool ResponseSlot::Put(NodePtr node) {
  {
    kit::MutexLock lk(m_);
    if (closed_ || node_) return false;
    node_ = std::move(node);
  }
  // Set after the lock is released, so a woken waiter that calls Node() does not block on this
  // call.
  ready_.Set();
  return true;
}

// A node put earlier stays readable through Node().
void ResponseSlot::Close() {
  {
    kit::MutexLock lk(m_);
    closed_ = true;
  }
  ready_.Set();
}

NodePtr ResponseSlot::Node() const {
  kit::MutexLock lk(m_);
  return node_;
}

bool ResponseSlot::IsClosed() const {
  kit::MutexLock lk(m_);
  return closed_;
}

const NodePtr& xmlStreamEndNode() {
  static const NodePtr kNode = std::make_shared<const binary::Node>(binary::Node{"xmlstreamend", {}, {}});
  return kNode;
}

bool isDisconnectNode(const NodePtr& node) {
  // The marker is matched by pointer, so a received node that merely has the tag "xmlstreamend"
  // does not count.
  return node && (node == xmlStreamEndNode() || node->Tag == "stream:error");
}

bool isAuthErrorDisconnect(const NodePtr& node) {
  if (!node || node->Tag != "stream:error") return false;
  if (TextAttr(*node, "code") == "401") return true;
  // The conflict child's type, or the stream error's own when it has none.
  const binary::Node& conflict = node->GetChildByTag("conflict");
  std::string conflict_type = conflict.AttrGetter().OptionalString("type");
  return conflict_type == "replaced" || conflict_type == "device_removed";
}

// fetch_add returns the old value, hence the + 1: the counter starts at 0 and the first ID ends in
// 1. Concurrent callers get different numbers.
std::string RequestTable::NextID() { return uniqueID_ + std::to_string(idCounter_.fetch_add(1) + 1); }

std::shared_ptr<ResponseSlot> RequestTable::Wait(const std::string& id) {
  auto slot = std::make_shared<ResponseSlot>();
  kit::MutexLock lk(lock_);
  waiters_[id] = slot;
  return slot;
}

void RequestTable::Cancel(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) {
  kit::MutexLock lk(lock_);
  // Closed even when the table no longer holds it: a reply path that already took the slot then
  // has its Put refused.
  slot->Close();
  auto it = waiters_.find(id);
  if (it != waiters_.end() && it->second == slot) waiters_.erase(it);
}

std::shared_ptr<ResponseSlot> RequestTable::Take(const std::string& id) {
  kit::MutexLock lk(lock_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return nullptr;
  // Moved out before the erase, which destroys the entry.
  std::shared_ptr<ResponseSlot> slot = std::move(it->second);
  waiters_.erase(it);
  return slot;
}

void RequestTable::Clear(const NodePtr& node) {
  std::unordered_map<std::string, std::shared_ptr<ResponseSlot>> waiters;
  {
    kit::MutexLock lk(lock_);
    // Swapping empties the table in one step and lets the slots be filled without lock_. A request
    // registered after the swap is not ended by this node.
    waiters.swap(waiters_);
  }
  for (auto& [id, slot] : waiters) {
    // Put refuses a slot that is already filled or closed; a reply that got there first is kept.
    if (!slot->Put(node)) slot->Close();
  }
}

std::shared_ptr<ResponseSlot> RequestTable::Find(const std::string& id) const {
  kit::MutexLock lk(lock_);
  auto it = waiters_.find(id);
  return it == waiters_.end() ? nullptr : it->second;
}

size_t RequestTable::Size() const {
  kit::MutexLock lk(lock_);
  return waiters_.size();
}

}  // namespace chatlane
