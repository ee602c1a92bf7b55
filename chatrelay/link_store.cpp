/*
 * Builds a LinkClient that works purely from the stored device and opens no connection. The maker
 * loads the container's first device; the client then reads identity from it and can delete it,
 * while calls that need the chat service report ErrChatClientUnavailable.
 */
#include "chatrelay/link.h"

#include <mutex>

namespace chatrelay {

namespace {

// A client that holds the stored device and nothing else.
class StoreOnlyClient : public LinkClient {
 public:
  explicit StoreOnlyClient(std::shared_ptr<chatlane::store::Device> device) : device_(std::move(device)) {}

  chatlane::types::JID AccountJID() override { return device_->GetJID(); }
  chatlane::types::JID AccountLID() override { return device_->GetLID(); }
  std::string PushName() override {
    // The name is copied out while the shared lock is held, so a writer that takes the mutex
    // cannot change it halfway.
    std::shared_lock lk(device_->mu);
    return device_->PushName;
  }
  bool IsConnected() override { return false; }
  kit::Error Connect() override { return ErrChatClientUnavailable; }
  void Disconnect() override {}
  kit::Error Logout(const kit::Context&) override {
    // Fails without touching the device, so the stored session stays; only DeleteDevice removes
    // it.
    return kit::Errorf("error sending logout request: %w", ErrChatClientUnavailable);
  }
  kit::Error DeleteDevice(const kit::Context& ctx) override { return device_->Delete(ctx); }
  kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> GetQRChannel(const kit::Context&) override {
    return ErrChatClientUnavailable;
  }
  kit::Result<std::vector<LinkedGroup>> GetJoinedGroups(const kit::Context&) override {
    return ErrChatClientUnavailable;
  }
  // The handler is dropped: with no connection, this client has no events to deliver.
  void AddEventHandler(EventHandler) override {}

 private:
  std::shared_ptr<chatlane::store::Device> device_;
};

}  // namespace

ClientMaker StoreOnlyClientMaker(ClientSettings) {
  return [](const kit::Context& ctx, const std::shared_ptr<chatlane::sqlstore::Container>& container,
            const std::shared_ptr<chatlane::waLog::Logger>&) -> kit::Result<std::shared_ptr<LinkClient>> {
    // A failed load goes back to the caller here, before a client exists.
    auto device = TRY(container->GetFirstDevice(ctx));
    return std::shared_ptr<LinkClient>(std::make_shared<StoreOnlyClient>(std::move(device)));
  };
}

}  // namespace chatrelay
