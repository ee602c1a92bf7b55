#include "kit/context.h"

#include <mutex>

namespace kit {

namespace context_detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex m;
  Error err;
  Event done;
  Subscription parent_sub;
  std::unique_ptr<Timer> timer;

  void Cancel(const Error& why) {
    Subscription sub;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lk(m);
      if (err) return;
      err = why;
      sub = std::move(parent_sub);
      t = std::move(timer);
    }
    if (t) t->Stop();
    done.Set();
    // `sub` is released here, outside the lock: the parent's callback may be
    // running and trying to cancel us.
  }
};

}  // namespace context_detail

namespace {

using context_detail::CancelState;
using context_detail::Node;

// The errors a cancelling thread stores. Timer and task threads may cancel
// while the process exits, after the constants of context.h are destroyed;
// these copies share their identity and are never destroyed.
const Error* const kCanceled = new Error(ErrCanceled);
const Error* const kDeadlineExceeded = new Error(ErrDeadlineExceeded);

const Event& NeverEvent() {
  static const Event* e = new Event();
  return *e;
}

// Links a new cancel state under `parent`: when the parent ends, so does it.
std::shared_ptr<CancelState> NewChildState(const Context& parent, const std::shared_ptr<const Node>& parent_node) {
  auto st = std::make_shared<CancelState>();
  std::weak_ptr<CancelState> weak = st;
  std::weak_ptr<CancelState> parent_state = parent_node ? parent_node->cancel : nullptr;
  Subscription sub = parent.OnDone([weak, parent_state] {
    auto s = weak.lock();
    auto p = parent_state.lock();
    if (!s || !p) return;
    Error why;
    {
      std::lock_guard<std::mutex> lk(p->m);
      why = p->err;
    }
    s->Cancel(why ? why : *kCanceled);
  });
  std::lock_guard<std::mutex> lk(st->m);
  if (!st->err) st->parent_sub = std::move(sub);
  return st;
}

CancelFunc MakeCancel(const std::shared_ptr<CancelState>& st) {
  std::weak_ptr<CancelState> weak = st;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(*kCanceled);
  };
}

}  // namespace

Context::Context() = default;

Error Context::Err() const {
  const Node* n = node_.get();
  if (n == nullptr || !n->cancel) return {};
  std::lock_guard<std::mutex> lk(n->cancel->m);
  return n->cancel->err;
}

const Event& Context::Done() const {
  if (!node_ || !node_->cancel) return NeverEvent();
  return node_->cancel->done;
}

Error Context::Wait() const {
  Done().WaitForever();
  return Err();
}

Subscription Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->done.OnSet(std::move(fn));
}

std::optional<Time> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

std::shared_ptr<Clock> Context::clock() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->clock) return n->clock;
  }
  return RealClock();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->deadline = parent.Deadline();
  n->cancel = NewChildState(parent, parent.node_);
  return {Context(n), MakeCancel(n->cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  if (auto pd = parent.Deadline(); pd && !deadline.Before(*pd)) {
    return WithCancel(parent);  // the parent ends first anyway
  }
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->deadline = deadline;
  n->cancel = NewChildState(parent, parent.node_);
  auto clock = parent.clock();
  Duration left = deadline.Sub(clock->Now());
  if (left <= Duration()) {
    n->cancel->Cancel(*kDeadlineExceeded);
  } else {
    std::weak_ptr<CancelState> weak = n->cancel;
    auto timer = clock->AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(*kDeadlineExceeded);
    });
    std::lock_guard<std::mutex> lk(n->cancel->m);
    if (!n->cancel->err) {
      n->cancel->timer = std::move(timer);
    } else {
      timer->Stop();
    }
  }
  return {Context(n), MakeCancel(n->cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock()->Now().Add(timeout));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  return Context(n);
}

Context WithClock(const Context& parent, std::shared_ptr<Clock> clock) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  n->deadline = parent.Deadline();
  n->clock = std::move(clock);
  return Context(n);
}

Context WithValueNode(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  n->deadline = parent.Deadline();
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

}  // namespace kit
