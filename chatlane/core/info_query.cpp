// Info queries of the core: SendIQ and the resend of a request that a
// disconnect interrupted, over the table of waiting requests
// (chatlane/core/request.h).
#include <string>
#include <utility>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/core.h"
#include "chatlane/core/request.h"
#include "kit/format.h"
#include "kit/select.h"

namespace chatlane::core {

// Returns true only when a waiter was found for the node's id. On false, handleFrame goes on to
// offer the node to the router, which is how an iq that answers no request reaches a handler.
bool Core::receiveResponse(const kit::Context&, const NodePtr& node) {
  const binary::Value* idv = node->Attrs.Find("id");
  if (idv == nullptr || idv->Text() == nullptr) return false;
  if (node->Tag != "iq" && node->Tag != "ack") return false;
  std::shared_ptr<ResponseSlot> slot = requests_.Take(std::string(idv->Text()->view()));
  if (!slot) return false;
  // Each waiter takes one node, so this never waits. A waiter cancelled in
  // the meantime has closed its slot, and the reply is dropped.
  slot->Put(node);
  return true;
}

kit::Result<Core::SentIQ> Core::sendIQAsyncAndGetData(const kit::Context& ctx, InfoQuery& query) {
  // Written back into the caller's query, because SendIQ needs the same id again if it has to
  // resend the frame.
  if (query.ID.empty()) query.ID = generateRequestID();
  // Registered before the frame is sent, so that even an immediate reply finds its slot.
  std::shared_ptr<ResponseSlot> slot = waitResponse(query.ID);
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.Set("smax_id", query.SMaxID);
  if (!query.To.IsEmpty()) attrs.Set("to", query.To);
  if (!query.Target.IsEmpty()) attrs.Set("target", query.Target);
  // The content moves into the node (a prekey upload's is 812 keys): a
  // retry sends the encoded frame again, not the query.
  auto data = sendNodeAndGetData(ctx, binary::Node{"iq", std::move(attrs), std::move(query.Content)});
  if (!data.ok()) {
    // Nothing was sent that could be answered, so the waiter is withdrawn here.
    cancelResponse(query.ID, slot);
    return data.error();
  }
  return SentIQ{std::move(slot), std::move(*data)};
}

// The query is a copy and the encoded frame is dropped, so a caller gets only the slot and has no
// bytes to resend after a disconnect.
kit::Result<std::shared_ptr<ResponseSlot>> Core::sendIQAsync(const kit::Context& ctx, InfoQuery query) {
  auto sent = sendIQAsyncAndGetData(ctx, query);
  if (!sent.ok()) return sent.error();
  return std::move(sent->slot);
}

kit::Result<NodePtr> Core::WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                        kit::Duration timeout) {
  kit::Select sel(clock_);
  const int reply = sel.Event(slot->Ready());
  const int done = sel.Context(ctx);
  // With a timeout of zero or less no timer is set, and only a reply, a closed slot or the end of
  // ctx stops the wait.
  if (timeout > kit::Duration()) sel.Timer(timeout);
  int which = sel.Wait();
  if (which == reply) {
    NodePtr node = slot->Node();
    // A slot closed without a reply went away with its connection.
    return node ? node : xmlStreamEndNode();
  }
  if (which == done) return ctx.Err();
  return ErrIQTimedOut;
}

kit::Result<NodePtr> Core::SendIQ(const kit::Context& ctx, InfoQuery query) {
  // Zero stands for the default here, unlike in WaitForReply, where it means no limit.
  if (query.Timeout == kit::Duration()) query.Timeout = kDefaultRequestTimeout;
  SentIQ sent = TRY(sendIQAsyncAndGetData(ctx, query));
  NodePtr res = TRY(WaitForReply(ctx, sent.slot, query.Timeout));
  // A disconnect arrives as an ordinary node in the slot, not as an error, so TRY lets it through
  // and it must be tested before the reply's type is read.
  if (isDisconnectNode(res)) {
    if (query.NoRetry) return NewDisconnectedError("info query", res);
    res = TRY(retryFrame(ctx, "info query", query.ID, res, query.Timeout, sent.data));
  }
  std::string_view res_type = TextAttr(*res, "type");
  if (res->Tag == "iq" && res_type == "result") return res;
  if (res->Tag == "iq" && res_type == "error") return parseIQError(res);
  // Whatever is neither an iq result nor an iq error, such as an ack with the same id, becomes an
  // error that carries the node.
  return NewIQError(IQError{0, "", nullptr, res});
}

// Sends the already encoded frame once more after a reconnect. The id is part of those bytes, so
// the reply to the resend carries the same id as the first request. A second disconnect ends the
// attempt.
kit::Result<NodePtr> Core::retryFrame(const kit::Context& ctx, const std::string& req_type, const std::string& id,
                                      const NodePtr& disconnect_node, kit::Duration timeout, const std::string& data) {
  if (isAuthErrorDisconnect(disconnect_node)) {
    log_->Debugf("%s (%s) was interrupted by websocket disconnection (%s), not retrying as it looks like an auth error",
                 id, req_type, *disconnect_node);
    return NewDisconnectedError(req_type, disconnect_node);
  }
  log_->Debugf("%s (%s) was interrupted by websocket disconnection (%s), waiting for reconnect to retry...", id,
               req_type, *disconnect_node);
  if (!connection_.WaitForConnection(clock_, kRetryReconnectWait)) {
    log_->Debugf("Websocket didn't reconnect within 5 seconds of failed %s (%s)", req_type, id);
    return NewDisconnectedError(req_type, disconnect_node);
  }
  std::shared_ptr<ClientSocket> sock = connection_.CurrentSocket();
  // The connection can drop again between the wait and this call.
  if (!sock) return ErrWebsocketNotConnected;

  // The first slot was used up by the disconnect, so the same id needs a fresh one, again before
  // sending.
  std::shared_ptr<ResponseSlot> slot = waitResponse(id);
  if (kit::Error err = sock->SendFrame(ctx, data)) {
    cancelResponse(id, slot);
    return err;
  }
  // The timeout starts anew, so a SendIQ caller may wait for up to two timeouts plus the reconnect
  // wait.
  NodePtr resp = TRY(WaitForReply(ctx, slot, timeout));
  if (isDisconnectNode(resp)) {
    log_->Debugf("Retrying %s %s was interrupted by websocket disconnection (%s), not retrying anymore", req_type, id,
                 *resp);
    // The suffix tells the two failures apart: "info query" becomes "info query (retry)".
    return NewDisconnectedError(kit::Sprintf("%s (retry)", req_type), resp);
  }
  return resp;
}

}  // namespace chatlane::core
