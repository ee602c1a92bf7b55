// The production LinkClient: chatlane's Client around the first device of
// the session store.
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "chatlane/client/client.h"
#include "chatlane/media/download.h"
#include "chatlane/pairing/qrchan.h"
#include "chatrelay/link.h"

namespace chatrelay {

namespace {

// The client's message send: encrypts, fans out to the devices and waits
// for the server's ack; the ID of the sent message.
kit::Result<std::string> ClientSendMessage(chatlane::Client& cli, const kit::Context& ctx,
                                           const chatlane::types::JID& to, const WAWebProtobufsE2E::Message& message) {
  WAWebProtobufsE2E::Message copy = message;
  auto [res, err] = cli.SendMessage(ctx, to, &copy);
  if (err) return err;
  return res.ID;
}

// Wraps one chatlane Client. The QR channel's items are copied into the
// seam's channel by a forwarding task of this object; destroying it joins
// that task before the client goes.
class ChatClient : public LinkClient {
 public:
  explicit ChatClient(std::shared_ptr<chatlane::Client> cli) : cli_(std::move(cli)) {}
  ~ChatClient() override {
    tasks_.Close();
    // The client's own tasks are joined here, also while a socket's
    // callback still holds the client for a moment: they may use the
    // store and the log, which go after this object.
    cli_->Close();
    cli_.reset();
  }

  chatlane::types::JID AccountJID() override { return cli_->Store->GetJID(); }
  chatlane::types::JID AccountLID() override { return cli_->Store->GetLID(); }
  chatlane::types::JID AlternateJID(const chatlane::types::JID& user) override {
    auto alt = cli_->Store->GetAltJID(kit::Background(), user.ToNonAD());
    return alt.ok() ? alt->ToNonAD() : chatlane::types::JID();
  }
  std::string PushName() override {
    std::shared_lock lk(cli_->Store->mu);
    return cli_->Store->PushName;
  }
  bool IsConnected() override { return cli_->IsConnected(); }
  kit::Error Connect() override { return cli_->Connect(); }
  void Disconnect() override { cli_->Disconnect(); }
  kit::Error Logout(const kit::Context& ctx) override { return cli_->Logout(ctx); }
  kit::Error DeleteDevice(const kit::Context& ctx) override { return cli_->Store->Delete(ctx); }

  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context& ctx) override {
    auto source = TRY(cli_->GetQRChannel(ctx));
    // Same capacity: the forwarder never holds more than the source would.
    auto out = std::make_shared<kit::Chan<QRChannelItem>>(source->Capacity());
    tasks_.Go("qr-forward", [source, out](const kit::Context& task_ctx) {
      for (;;) {
        auto item = source->Recv(task_ctx);
        if (!item.ok()) break;
        QRChannelItem mapped{item->Event, item->Error, item->Code, item->Timeout};
        if (out->Send(task_ctx, std::move(mapped))) break;
      }
      out->Close();
    });
    return out;
  }

  kit::Result<std::vector<LinkedGroup>> GetJoinedGroups(const kit::Context& ctx) override {
    auto groups = TRY(cli_->GetJoinedGroups(ctx));
    std::vector<LinkedGroup> out;
    out.reserve(groups.size());
    for (const chatlane::types::GroupInfo& g : groups) {
      out.push_back(LinkedGroup{g.JID, g.Name, g.Participants.size()});
    }
    return out;
  }

  void AddEventHandler(EventHandler handler) override { cli_->AddEventHandlerWithReceiptTicket(std::move(handler)); }

  kit::Result<std::string> SendMessage(const kit::Context& ctx, const chatlane::types::JID& to,
                                       const WAWebProtobufsE2E::Message& message) override {
    return ClientSendMessage(*cli_, ctx, to, message);
  }
  kit::Result<chatlane::media::UploadResponse> UploadDocument(const kit::Context& ctx, std::string data) override {
    return cli_->UploadOwned(ctx, std::move(data), chatlane::media::MediaTypeDocument);
  }
  kit::Error SendPresence(const kit::Context& ctx, const std::string& state) override {
    return cli_->SendPresence(ctx, state);
  }
  kit::Error SendChatPresence(const kit::Context& ctx, const chatlane::types::JID& chat, const std::string& state,
                              const std::string& media) override {
    return cli_->SendChatPresence(ctx, chat, state, media);
  }
  WAWebProtobufsE2E::Message BuildReaction(const chatlane::types::JID& chat, const chatlane::types::JID& sender,
                                           const std::string& id, const std::string& reaction) override {
    return cli_->BuildReaction(chat, sender, id, reaction);
  }

 private:
  std::shared_ptr<chatlane::Client> cli_;
  kit::TaskGroup tasks_;
};

kit::Result<std::string> ReadPEM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Errorf("open %s: cannot read the file", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ClientMaker ChatClientMaker(ClientSettings settings) {
  return [settings = std::move(settings)](
             const kit::Context& ctx, const std::shared_ptr<chatlane::sqlstore::Container>& container,
             const std::shared_ptr<chatlane::waLog::Logger>& log) -> kit::Result<std::shared_ptr<LinkClient>> {
    auto device = TRY(container->GetFirstDevice(ctx));
    // The client's timers (QR codes, keepalive, reconnect delays) run on the
    // gateway's clock, which its context carries.
    chatlane::ClientOptions options;
    options.Clock = ctx.clock();
    // The trust anchors build the client's HTTP transport, so they go to
    // NewClient with the rest of the service settings.
    chatlane::ServiceSettings service;
    if (!settings.endpoint.empty()) service.ChatURL = settings.endpoint;
    if (!settings.root_key.empty()) service.ServerCertRootKey = settings.root_key;
    if (settings.dial_timeout > kit::Duration()) service.DialTimeout = settings.dial_timeout;
    if (!settings.ca_file.empty()) {
      std::string pem = TRY(ReadPEM(settings.ca_file));
      service.ChatRootCAsPEM = pem;
      service.MediaRootCAsPEM = pem;
    }
    std::shared_ptr<chatlane::Client> cli = chatlane::NewClient(std::move(device), log, options, service);
    // Connects run in the gateway's context: its end (the shutdown) cancels
    // a connect in flight, and one asked for afterwards fails at once.
    cli->BackgroundEventCtx = ctx;
    // Decrypted messages are kept in the store until the gateway has taken
    // them in, so a redelivery after a crash is not decrypted twice.
    cli->EnableDecryptedEventBuffer = true;
    return std::shared_ptr<LinkClient>(std::make_shared<ChatClient>(std::move(cli)));
  };
}

}  // namespace chatrelay
