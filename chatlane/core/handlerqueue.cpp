/*
 * Passes stanzas in arrival order from the thread that reads frames to the one that runs handlers,
 * with one mutex over the nodes, the idle job and the closed flag. Close only refuses further idle
 * jobs; nodes can still be popped after it. StanzaProgress is a one-place mailbox: Next fills it
 * and raises an event, Take empties both.
 */
#include "chatlane/core/handlerqueue.h"

#include <utility>

#include "kit/event.h"

namespace chatlane {

bool HandlerQueue::Push(NodePtr node) {
  kit::MutexLock lk(m_);
  // Measured before the append: with 2047 waiting the result is true, with 2048 false.
  bool had_room = nodes_.size() < kCapacity;
  nodes_.push_back(std::move(node));
  cv_.NotifyOne();
  return had_room;
}

kit::Result<NodePtr> HandlerQueue::Pop(const kit::Context& ctx) {
  // The callback takes the lock, so its wake-up can't fall between the ctx check and the wait
  // below.
  kit::Subscription sub = ctx.OnDone([this] {
    kit::MutexLock lk(m_);
    cv_.NotifyAll();
  });
  kit::UniqueLock lk(m_);
  for (;;) {
    // Checked before ctx, so a waiting stanza is returned even after ctx has ended.
    if (!nodes_.empty()) {
      NodePtr n = std::move(nodes_.front());
      nodes_.pop_front();
      return n;
    }
    if (kit::Error e = ctx.Err()) return e;
    cv_.Wait(lk);
  }
}

std::optional<NodePtr> HandlerQueue::TryPop() {
  kit::MutexLock lk(m_);
  if (nodes_.empty()) return std::nullopt;
  NodePtr n = std::move(nodes_.front());
  nodes_.pop_front();
  return n;
}

std::optional<NodePtr> HandlerQueue::TryPopIf(const std::function<bool(const binary::Node&)>& take) {
  kit::MutexLock lk(m_);
  if (nodes_.empty() || !take(*nodes_.front())) return std::nullopt;
  NodePtr n = std::move(nodes_.front());
  nodes_.pop_front();
  return n;
}

std::optional<NodePtr> HandlerQueue::Peek() const {
  kit::MutexLock lk(m_);
  if (nodes_.empty()) return std::nullopt;
  return nodes_.front();
}

size_t HandlerQueue::Size() const {
  kit::MutexLock lk(m_);
  return nodes_.size();
}

bool HandlerQueue::SetIdleJob(IdleJob job) {
  kit::MutexLock lk(m_);
  if (closed_) return false;
  idle_ = std::move(job);
  return true;
}

HandlerQueue::IdleJob HandlerQueue::TakeIdleJob() {
  kit::MutexLock lk(m_);
  if (!nodes_.empty()) return nullptr;
  return std::exchange(idle_, nullptr);
}

HandlerQueue::IdleJob HandlerQueue::Close() {
  kit::MutexLock lk(m_);
  closed_ = true;
  return std::exchange(idle_, nullptr);
}

void StanzaProgress::Next(NodePtr node) {
  kit::MutexLock lk(m_);
  node_ = std::move(node);
  changed_.Set();
}

NodePtr StanzaProgress::Take() {
  kit::MutexLock lk(m_);
  // Cleared under the lock that Next holds, so a report can't lose its event.
  changed_.Clear();
  return std::exchange(node_, nullptr);
}

}  // namespace chatlane
