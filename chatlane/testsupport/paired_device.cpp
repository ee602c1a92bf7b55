/*
 * Puts a linked device into a real store and, when a test needs it, makes the fake service know
 * that device. `SavePairedDevice` comes first, because `RegisterWithPreKeyStock` needs the JID it
 * sets and draws prekeys from the device's own store.
 */
#include "chatlane/testsupport/paired_device.h"

#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakeservice.h"

namespace chatlane::testsupport {

kit::Result<std::shared_ptr<store::Device>> SavePairedDevice(const kit::Context& ctx, sqlstore::Container& container,
                                                             const keys::KeyPair& account_key, const types::JID& jid,
                                                             const types::JID& lid, const std::string& pushName) {
  auto d = container.NewDevice();
  d->ID = jid;
  if (!lid.IsEmpty()) d->LID = lid;
  d->PushName = pushName;
  // Signs the identity key `NewDevice` put in the record, so that key must not be replaced between
  // here and the save.
  d->Account = SignDeviceIdentity(account_key, KeyBytes(d->IdentityKey.Pub), &d->IdentityKey);
  if (kit::Error err = d->Save(ctx)) return err;
  // The store may hold several devices, so the saved one is picked by JID; a device without a JID
  // is passed over.
  for (auto& stored : TRY(container.GetAllDevices(ctx))) {
    if (stored->ID && *stored->ID == jid) return stored;
  }
  return kit::Errorf("device %s was saved but is not in the store", jid.String());
}

kit::Result<std::shared_ptr<store::Device>> SavePairedDevice(const kit::Context& ctx, sqlstore::Container& container,
                                                             const types::JID& jid, const types::JID& lid,
                                                             const std::string& pushName) {
  return SavePairedDevice(ctx, container, keys::NewKeyPair(), jid, lid, pushName);
}

kit::Error RegisterWithPreKeyStock(const kit::Context& ctx, FakeService& service, store::Device& device, bool noise,
                                   uint32_t stock) {
  if (!device.ID) return kit::Errorf("device has no JID");
  auto keys = TRY(device.PreKeys()->GetOrGenPreKeys(ctx, stock));
  if (keys.empty()) return kit::Errorf("no prekeys made for %s", device.ID->String());
  // Needs the emptiness check above, since `back()` on an empty list is undefined.
  if (kit::Error err = device.PreKeys()->MarkPreKeysAsUploaded(ctx, keys.back().KeyID)) return err;
  DeviceKeys k = DeviceKeysOf(device, noise);
  for (auto pk : keys) {
    // The loop works on copies, so clearing the private half here keeps it from the service
    // without touching `keys`.
    pk.KeyPair.Priv = {};
    k.one_time_pre_keys.push_back(pk);
  }
  return service.AddDevice(*device.ID, std::move(k));
}

}  // namespace chatlane::testsupport
