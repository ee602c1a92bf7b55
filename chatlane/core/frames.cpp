// The inbound path from a decrypted frame to a stanza handler, and the
// outbound path from a node to an encrypted frame.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/core/core.h"
#include "chatlane/core/node_log.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/mutex.h"
#include "kit/select.h"

namespace chatlane::core {

namespace {

// Watchdog of one stanza: a warning every tick while its handler runs, and
// after kMaxTicks the loop moves on without it. A handler that goes on to
// stanzas it took from the queue itself reports each (StanzaProgress), and
// the count starts again for it.
constexpr kit::Duration kHandlerTick = 30 * kit::kSecond;
constexpr int kMaxTicks = 10;
// A handler slower than this is reported when it returns.
constexpr kit::Duration kSlowHandler = 5 * kit::kSecond;

// Bytes shown in hexadecimal, converted only when the line is written.
struct HexText {
  std::string_view bytes;
  std::string String() const { return kit::HexEncode(bytes); }
};

// The core whose stanza handler this thread runs, and the destruction of
// its owner that such a handler dropped the last reference to
// (Core::DestroyOwner).
thread_local const Core* t_handler_core = nullptr;
thread_local std::function<void()> t_dropped_owner;

// The task that runs stanza handlers for the handler-queue loop, one at a
// time: the loop hands it a stanza and waits. A runner that the loop leaves
// behind (its handler overran the watchdog, or the connection ended while it
// ran) quits once that handler returns, and the loop starts a new one for
// the next stanza; otherwise one runner serves the whole connection, so a
// stanza costs a hand-over rather than a new thread.
class StanzaRunner {
 public:
  // Hands over one job; the runner is idle.
  void Run(std::function<void()> job) {
    kit::MutexLock lk(m_);
    job_ = std::move(job);
    cv_.NotifyOne();
  }
  // Ends the runner once its current job, if any, has returned.
  void Quit() {
    kit::MutexLock lk(m_);
    quit_ = true;
    cv_.NotifyOne();
  }
  void Loop() {
    kit::UniqueLock lk(m_);
    for (;;) {
      if (job_) {
        std::function<void()> job = std::move(job_);
        job_ = nullptr;
        lk.Unlock();
        job();
        job = nullptr;
        // A client its handler let go of goes now, with the lock free (its
        // destructor waits for the queue loop, which calls Run or Quit).
        // The runner ends with it: a job the loop handed over meanwhile is
        // bound to the core that went with the client, and the loop has left.
        if (std::function<void()> destroy = std::exchange(t_dropped_owner, nullptr)) {
          destroy();
          lk.Lock();
          std::function<void()> left = std::exchange(job_, nullptr);
          lk.Unlock();
          return;
        }
        lk.Lock();
        continue;
      }
      if (quit_) return;
      cv_.Wait(lk);
    }
  }

 private:
  kit::Mutex m_;
  kit::CondVar cv_;
  std::function<void()> job_ GUARDED_BY(m_);
  bool quit_ GUARDED_BY(m_) = false;
};

}  // namespace

void Core::DestroyOwner(std::function<void()> destroy) {
  if (this == t_handler_core) {
    t_dropped_owner = std::move(destroy);  // the runner calls it after the handler
    return;
  }
  destroy();
}

socket::FrameHandler Core::makeFrameHandler(std::shared_ptr<HandlerQueue> queue) {
  return [this, weak = owner_, queue = std::move(queue)](const kit::Context& ctx, std::string frame) {
    if (auto owner = weak.lock()) handleFrame(ctx, frame, *queue);
  };
}

void Core::handleFrame(const kit::Context& ctx, std::string_view frame, HandlerQueue& queue) {
  auto unpacked = binary::Unpack(frame);
  if (!unpacked.ok()) {
    log_->Warnf("Failed to decompress frame: %v", unpacked.error());
    log_->Debugf("Errored frame hex: %s", HexText{frame});
    return;
  }
  auto decoded = binary::Unmarshal(*unpacked);
  if (!decoded.ok()) {
    log_->Warnf("Failed to decode node in frame: %v", decoded.error());
    log_->Debugf("Errored frame hex: %s", HexText{*unpacked});
    return;
  }
  NodePtr node = std::make_shared<const binary::Node>(std::move(*decoded));
  // The media connection answer's auth token stays out of the log.
  recvLog_->Debugf("%s", LoggedNode{*node});

  if (node->Tag == "xmlstreamend") {
    if (!connection_.IsExpectedDisconnect()) log_->Warnf("Received stream end frame");
    return;  // the socket's close is handled by onDisconnect
  }
  if (receiveResponse(ctx, node)) return;
  if (router_.Handles(node->Tag.view())) {
    if (ctx.IsDone()) return;  // the connection ended: nobody will handle it
    if (!queue.Push(node)) log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
    return;
  }
  if (node->Tag != "ack") log_->Debugf("Didn't handle WhatsApp node %s", node->Tag);
}

void Core::handlerQueueLoop(kit::Context handler_ctx, kit::Context conn_ctx, std::shared_ptr<HandlerQueue> queue,
                            std::shared_ptr<kit::Event> stop) {
  log_->Debugf("Starting handler queue loop");
  // Handlers see the queue, to leave work for when it is empty.
  handler_ctx = kit::WithValue<HandlerQueueKey>(handler_ctx, queue);
  std::shared_ptr<StanzaRunner> runner;
  for (;;) {
    auto next = queue->Pop(conn_ctx);
    if (!next.ok()) {
      log_->Debugf("Closing handler queue loop");
      break;
    }
    NodePtr node = std::move(*next);
    if (conn_ctx.IsDone()) {
      log_->Debugf("Closing handler queue loop before node handling");
      break;
    }

    auto done = std::make_shared<kit::Event>();
    kit::Time start = clock_->Now();
    auto progress = std::make_shared<StanzaProgress>();
    if (!runner) {
      runner = std::make_shared<StanzaRunner>();
      if (!tasks_.Go("stanza runner", [runner](const kit::Context&) { runner->Loop(); })) break;  // closing
    }
    runner->Run([this, ctx = kit::WithValue<StanzaProgressKey>(handler_ctx, progress), node, done, start] {
      const nodeHandler* handler = router_.Find(node->Tag.view());
      t_handler_core = this;
      try {
        if (handler != nullptr) (*handler)(ctx, node);
      } catch (const std::exception& e) {
        // A broken handler must not stall the queue behind it.
        log_->Errorf("Stanza handler failed while handling %s: %v", *node, e.what());
      } catch (...) {
        log_->Errorf("Stanza handler failed while handling %s: %v", *node, "unknown exception");
      }
      kit::Duration took = clock_->Since(start);
      done->Set();
      if (took > kSlowHandler) log_->Warnf("Node handling took %s for %s", took, *node);
      t_handler_core = nullptr;
    });

    // The stanza the handler is at (the one handed over, or one it went on
    // to), and when it got to it.
    NodePtr current = node;
    kit::Time since = start;
    bool leave = false;
    for (int ticks = 0;;) {
      kit::Select sel(clock_);
      const int handled = sel.Event(*done);
      const int closed = sel.Context(conn_ctx);
      const int moved = sel.Event(progress->Changed());
      sel.Timer(kHandlerTick);
      const int which = sel.Wait();
      if (which == handled) break;
      if (which == closed) {
        log_->Warnf("Closing handler queue loop in the middle of handling %s", *current);
        leave = true;
        break;
      }
      if (which == moved) {
        if (NodePtr next = progress->Take()) {
          current = std::move(next);
          since = clock_->Now();
          ticks = 0;
        }
        continue;
      }
      ticks++;
      log_->Warnf("Node handling is taking long for %s (started %s ago)", *current, clock_->Since(since));
      if (ticks == kMaxTicks) {
        // The runner goes on beside the next stanza.
        log_->Warnf("Continuing handling of %s in background as it's taking too long", *current);
        runner->Quit();
        runner.reset();
        break;
      }
    }
    if (leave) break;
    // No stanza waits: the work handlers left for the next one is done now,
    // on this task (a stanza that arrives meanwhile waits for it).
    if (auto idle = queue->TakeIdleJob()) idle(handler_ctx);
  }
  if (runner) runner->Quit();  // a handler still running finishes first
  // Work left for an idle moment is done now, as none comes; a handler
  // still running does its own from here on (SetIdleJob refuses it).
  if (auto idle = queue->Close()) idle(handler_ctx);

  // A stream error that arrived with the end of the connection still
  // decides what happens next; every other stanza left goes with the
  // connection.
  while (auto left = queue->TryPop()) {
    if ((*left)->Tag != "stream:error") continue;
    log_->Debugf("Handling stream:error node in handler queue loop after context cancellation");
    const nodeHandler* handler = router_.Find("stream:error");  // handleStreamError
    if (handler != nullptr) (*handler)(handler_ctx, *left);
  }
  stop->Set();
}

std::shared_ptr<kit::Event> Core::StartHandlerQueue(const kit::Context& handler_ctx, const kit::Context& conn_ctx,
                                                    std::shared_ptr<HandlerQueue> queue) {
  auto stop = std::make_shared<kit::Event>();
  tasks_.Go("handler queue", [this, handler_ctx, conn_ctx, queue = std::move(queue), stop](const kit::Context&) {
    handlerQueueLoop(handler_ctx, conn_ctx, queue, stop);
  });
  return stop;
}

kit::Result<std::string> Core::sendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) {
  std::shared_ptr<ClientSocket> sock = connection_.CurrentSocket();
  if (!sock) return ErrWebsocketNotConnected;
  auto data = binary::Marshal(node);
  if (!data.ok()) return data.error();
  sendLog_->Debugf("%s", node);
  if (kit::Error err = sock->SendFrame(ctx, *data)) return err;
  return std::move(*data);
}

}  // namespace chatlane::core
