// Sender: the gateway's outgoing messages. A text to an allowed group, a
// quoted reply to an inbox item, quick-reply buttons, a document, and an
// approval request. Each checks its input and destination, builds one
// message and hands it to the client under a deadline.
//
// It owns the places of the media sends (kMaxMediaSends, a semaphore: the
// only state it has); the echo IDs of the messages it sent and the
// approvals awaiting an answer are kept by the Inbox, where the intake
// looks them up. No lock is held across the network.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/gateway_link.h"
#include "chatrelay/inbox.h"
#include "chatrelay/state.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/semaphore.h"

namespace chatrelay {

// A media send's deadline passed while it waited for its place.
inline const kit::Error ErrMediaBusy =
    kit::NewError("muitos envios de arquivo ao mesmo tempo; tente novamente mais tarde");

// The most media sends (upload and message) under way at once. Each holds
// its request's text (4/3 of its file), which then holds the file and the
// encrypted file in turn, so the rest wait for a place.
inline constexpr size_t kMaxMediaSends = 2;

// One quick-reply button.
struct Button {
  std::string ID;
  std::string Label;
};

// One media send's place among the kMaxMediaSends and its deadline, which
// covers the wait for the place, the upload and the message. The place is
// given back when the object goes.
class MediaSend {
 public:
  ~MediaSend();
  MediaSend(const MediaSend&) = delete;
  MediaSend& operator=(const MediaSend&) = delete;
  const kit::Context& context() const { return ctx_; }

 private:
  friend class Sender;
  MediaSend(kit::Context ctx, kit::CancelFunc cancel, std::shared_ptr<kit::WeightedSemaphore> places)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), places_(std::move(places)) {}
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::shared_ptr<kit::WeightedSemaphore> places_;
};

class Sender {
 public:
  // Sends through the client of `link` under deadlines derived from `ctx`;
  // checks groups against, and records echoes and approvals in, `inbox`.
  Sender(Link& link, Inbox& inbox, std::shared_ptr<kit::Clock> clock, kit::Context ctx)
      : link_(link), inbox_(inbox), clock_(std::move(clock)), ctx_(std::move(ctx)) {}

  kit::Error Send(const std::string& chat_id, const std::string& text);
  kit::Error SendReply(const std::string& text, const InboxItem& item);
  kit::Result<std::string> SendButtons(const std::string& chat_id, const std::string& text,
                                       const std::vector<Button>& buttons, bool allow_direct);
  // Waits for a place among the media sends, within the send's deadline;
  // ErrMediaBusy when the deadline passes first.
  kit::Result<std::unique_ptr<MediaSend>> BeginMediaSend();
  // Sends a document on the place `send` holds; the bytes are taken over
  // (encrypted in their own buffer).
  kit::Result<std::string> SendMedia(const MediaSend& send, const std::string& chat_id, const std::string& file_name,
                                     const std::string& mime_type, const std::string& caption, std::string data);
  kit::Result<std::string> SendApproval(const std::string& id, const std::string& chat_id, const std::string& title,
                                        const std::string& body, const std::string& approve_label,
                                        const std::string& deny_label, const std::string& approver_id);

 private:
  bool AllowedGroup(const chatlane::types::JID& jid);
  // Sends `message` to `to` under `ctx` and keeps its ID for the echo
  // check.
  kit::Result<std::string> SendMessage(const std::shared_ptr<LinkClient>& client, const kit::Context& ctx,
                                       const chatlane::types::JID& to, const WAWebProtobufsE2E::Message& message);

  Link& link_;
  Inbox& inbox_;
  const std::shared_ptr<kit::Clock> clock_;
  const kit::Context ctx_;
  // The places of the media sends under way.
  const std::shared_ptr<kit::WeightedSemaphore> media_places_ =
      std::make_shared<kit::WeightedSemaphore>(kMaxMediaSends);
};

}  // namespace chatrelay
