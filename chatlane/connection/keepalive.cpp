// The keepalive of one connection: a ping at a random interval of 20 to
// 30 s, an answer expected within 10 s, events for missed and restored
// answers, and a forced reconnect after more than 3 minutes without an
// answered ping.
//
// Thread safety: one keepalive task per connection, started by the connect
// step; it ends with the connection's context and holds no lock of its own.
// Events leave from short tasks so a slow application handler never delays
// the next ping.
#include "chatlane/connection/connection.h"
#include "kit/select.h"

namespace chatlane::connection {

namespace {

constexpr kit::Duration kKeepAliveIntervalMin = 20 * kit::kSecond;
constexpr kit::Duration kKeepAliveIntervalMax = 30 * kit::kSecond;
constexpr kit::Duration kKeepAliveResponseDeadline = 10 * kit::kSecond;
constexpr kit::Duration kKeepAliveMaxFailTime = 3 * kit::kMinute;

}  // namespace

Connection::KeepAliveResult Connection::sendKeepAlive(const kit::Context& ctx) {
  InfoQuery ping;
  ping.Namespace = "w:p";
  ping.Type = kIQGet;
  ping.To = ServerJID;
  auto slot = services_.sendIQAsync(ctx, std::move(ping));
  if (ctx.IsDone()) return {false, false};
  if (!slot.ok()) {
    services_.Log().Warnf("Failed to send keepalive: %v", slot.error());
    return {false, true};
  }
  kit::Select sel(services_.Clock());
  const int answered = sel.Event((*slot)->Ready());
  const int timed_out = sel.Timer(kKeepAliveResponseDeadline);
  sel.Context(ctx);
  const int which = sel.Wait();
  if (which == answered) {
    // Any reply with the ping's id counts, the end of the stream handed to
    // the waiters too; a slot closed without a node holds none.
    if ((*slot)->Node()) return {true, true};
    return {false, !ctx.IsDone()};
  }
  if (which == timed_out) {
    services_.Log().Warnf("Keepalive timed out");
    return {false, true};
  }
  return {false, false};
}

void Connection::keepAliveLoop(const kit::Context& handler_ctx, const kit::Context& conn_ctx) {
  const std::shared_ptr<kit::Clock>& clock = services_.Clock();
  int64_t failures = 0;
  kit::Time last_success = clock->Now();
  for (;;) {
    const int64_t spread_ms = (kKeepAliveIntervalMax - kKeepAliveIntervalMin) / kit::kMillisecond;
    const kit::Duration interval = kKeepAliveIntervalMin + kit::kMillisecond * transport_.Rng().Int63n(spread_ms);
    {
      kit::Select sel(clock);
      const int ended = sel.Context(conn_ctx);
      sel.Timer(interval);
      if (sel.Wait() == ended) return;
    }
    KeepAliveResult r = sendKeepAlive(conn_ctx);
    if (!r.keep_going) return;
    if (!r.success) {
      failures++;
      GoDispatchEvent(events::MakeEvent(events::KeepAliveTimeout{failures, last_success}));
      if (settings_.EnableAutoReconnect && clock->Now().Sub(last_success) > kKeepAliveMaxFailTime) {
        services_.Log().Debugf("Forcing reconnect due to keepalive failure");
        Disconnect();
        state_.ResetExpectedDisconnect();
        services_.Go("reconnect",
                     [this, handler_ctx](const kit::Context& group) { autoReconnect(handler_ctx, group); });
      }
      continue;
    }
    if (failures > 0) {
      failures = 0;
      GoDispatchEvent(events::MakeEvent(events::KeepAliveRestored{}));
    }
    last_success = clock->Now();
  }
}

}  // namespace chatlane::connection
