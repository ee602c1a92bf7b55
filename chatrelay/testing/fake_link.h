// A scripted LinkClient for the gateway's tests: the test sets its answers
// and reads what the gateway asked of it. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/link.h"
#include "kit/event.h"

namespace chatrelay::testing {

namespace ev = chatlane::events;
using chatlane::types::JID;

class FakeClient : public LinkClient {
 public:
  std::mutex m;
  JID jid;
  JID lid;
  std::string push_name;
  bool connected = false;
  kit::Error connect_err;
  kit::Error logout_err;
  kit::Error delete_err;
  kit::Error qr_err;
  // Counted under `m`, read by tests without it.
  std::atomic<int> connects{0}, disconnects{0}, logouts{0}, deletes{0};
  std::shared_ptr<kit::Chan<QRChannelItem>> qr;
  kit::Result<std::vector<LinkedGroup>> groups = std::vector<LinkedGroup>{};
  EventHandler handler;
  // When set, Logout waits for it (to hold a Disconnect in the middle).
  std::shared_ptr<kit::Event> logout_gate;
  kit::Event logout_entered;
  // Run on the thread that drops the client's last reference, and at the
  // start of each GetQRChannel outside the lock (a test may hold the
  // caller in them). Set before the gateway may call them.
  std::function<void()> on_destroy;
  std::function<void()> before_qr_channel;

  ~FakeClient() override {
    if (on_destroy) on_destroy();
  }

  JID AccountJID() override {
    std::lock_guard<std::mutex> lk(m);
    return jid;
  }
  JID AccountLID() override {
    std::lock_guard<std::mutex> lk(m);
    return lid;
  }
  // The store's phone-number/LID pairs, both ways (user texts); under `m`.
  std::map<std::string, JID> alternates;
  JID AlternateJID(const JID& user) override {
    std::lock_guard<std::mutex> lk(m);
    auto it = alternates.find(user.ToNonAD().String());
    return it == alternates.end() ? JID() : it->second;
  }
  std::string PushName() override {
    std::lock_guard<std::mutex> lk(m);
    return push_name;
  }
  // When set, IsConnected waits for it, as the client's does while a
  // connect holds its socket lock.
  std::shared_ptr<kit::Event> connected_gate;
  kit::Event connected_entered;

  bool IsConnected() override {
    std::shared_ptr<kit::Event> gate;
    {
      std::lock_guard<std::mutex> lk(m);
      gate = connected_gate;
    }
    if (gate) {
      connected_entered.Set();
      (void)gate->Wait(kit::Background());
    }
    std::lock_guard<std::mutex> lk(m);
    return connected;
  }
  kit::Error Connect() override {
    std::lock_guard<std::mutex> lk(m);
    connects++;
    if (!connect_err) connected = true;
    return connect_err;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> lk(m);
    disconnects++;
    connected = false;
  }
  kit::Error Logout(const kit::Context& ctx) override {
    std::shared_ptr<kit::Event> gate;
    {
      std::lock_guard<std::mutex> lk(m);
      logouts++;
      gate = logout_gate;
    }
    logout_entered.Set();
    if (gate) (void)gate->Wait(ctx);
    std::lock_guard<std::mutex> lk(m);
    if (!logout_err) jid = JID();
    return logout_err;
  }
  kit::Error DeleteDevice(const kit::Context&) override {
    std::lock_guard<std::mutex> lk(m);
    deletes++;
    if (delete_err) return delete_err;
    jid = JID();
    return kit::Error();
  }
  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context&) override {
    if (before_qr_channel) before_qr_channel();
    std::lock_guard<std::mutex> lk(m);
    if (qr_err) return qr_err;
    qr = std::make_shared<kit::Chan<QRChannelItem>>(8);
    return qr;
  }
  kit::Result<std::vector<LinkedGroup>> GetJoinedGroups(const kit::Context&) override {
    std::lock_guard<std::mutex> lk(m);
    return groups;
  }
  void AddEventHandler(EventHandler h) override {
    std::lock_guard<std::mutex> lk(m);
    handler = std::move(h);
  }
  // Delivers `e` to the gateway's handler with an empty receipt ticket
  // (as the client does off its stanza runner); its answer (false: the
  // receipt would be withheld).
  bool Emit(const ev::Event& e) {
    chatlane::types::ReceiptTicket none;
    return Handler()(e, none);
  }
  // The same with a ticket that `receipt` issued, as the client's stanza
  // runner hands one out; `receipt` keeps it when the handler took it.
  bool Emit(const ev::Event& e, chatlane::types::ReceiptHolds& receipt) {
    chatlane::types::ReceiptTicket ticket = receipt.Issue();
    const bool ok = Handler()(e, ticket);
    receipt.Settle(ticket);
    return ok;
  }
  EventHandler Handler() {
    std::lock_guard<std::mutex> lk(m);
    return handler;
  }

  // What the gateway sent, in order.
  struct Sent {
    JID to;
    WAWebProtobufsE2E::Message message;
    std::string id;
  };
  std::vector<Sent> sent;
  kit::Error send_err;
  int next_id = 0;
  std::vector<std::string> uploads;
  kit::Error upload_err;
  std::vector<std::string> presences;
  std::vector<std::pair<JID, std::string>> chat_states;

  // Runs before each send, outside the lock (a test may block in it).
  std::function<void()> before_send;
  // Runs at the start of each upload with its context, outside the lock (a
  // test may hold uploads in it).
  std::function<void(const kit::Context&)> during_upload;

  kit::Result<std::string> SendMessage(const kit::Context& ctx, const JID& to,
                                       const WAWebProtobufsE2E::Message& message) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(m);
      hook = before_send;
    }
    if (hook) hook();
    // A send whose context ended never leaves.
    if (kit::Error err = ctx.Err()) return err;
    std::lock_guard<std::mutex> lk(m);
    if (send_err) return send_err;
    std::string id = "SENT" + std::to_string(++next_id);
    sent.push_back(Sent{to, message, id});
    return id;
  }
  kit::Result<chatlane::media::UploadResponse> UploadDocument(const kit::Context& ctx, std::string data) override {
    std::function<void(const kit::Context&)> hook;
    {
      std::lock_guard<std::mutex> lk(m);
      hook = during_upload;
    }
    if (hook) hook(ctx);
    std::lock_guard<std::mutex> lk(m);
    if (upload_err) return upload_err;
    uploads.push_back(data);
    chatlane::media::UploadResponse r;
    r.URL = "https://media.example/u";
    r.DirectPath = "/d/1";
    r.MediaKey = std::string(32, 'k');
    r.FileEncSHA256 = std::string(32, 'e');
    r.FileSHA256 = std::string(32, 'f');
    r.FileLength = data.size();
    return r;
  }
  kit::Error SendPresence(const kit::Context&, const std::string& state) override {
    std::lock_guard<std::mutex> lk(m);
    presences.push_back(state);
    return kit::Error();
  }
  kit::Error SendChatPresence(const kit::Context&, const JID& chat, const std::string& state,
                              const std::string&) override {
    std::lock_guard<std::mutex> lk(m);
    chat_states.emplace_back(chat, state);
    return kit::Error();
  }
  WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                           const std::string& reaction) override {
    WAWebProtobufsE2E::Message msg;
    auto* r = msg.mutable_reactionmessage();
    r->mutable_key()->set_remotejid(chat.String());
    r->mutable_key()->set_id(id);
    r->mutable_key()->set_participant(sender.String());
    r->set_text(reaction);
    return msg;
  }
  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> lk(m);
    return sent;
  }
  std::vector<std::pair<JID, std::string>> ChatStates() {
    std::lock_guard<std::mutex> lk(m);
    return chat_states;
  }
};

}  // namespace chatrelay::testing
