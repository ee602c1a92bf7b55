// A device record as a finished pairing leaves it, for tests that start
// from a linked account: the account JID (and LID when given) and a signed
// account identity whose bytes stand in for the phone's. It is saved in a
// real store and read back, so the test uses what the store returns.
//
// Header-only: tests that use it link the SQL store already.
#pragma once

#include <memory>
#include <string>

#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::testsupport {

inline kit::Result<std::shared_ptr<store::Device>> SavePairedDevice(const kit::Context& ctx,
                                                                    sqlstore::Container& container,
                                                                    const types::JID& jid, const types::JID& lid = {},
                                                                    const std::string& pushName = {}) {
  auto d = container.NewDevice();
  d->ID = jid;
  if (!lid.IsEmpty()) d->LID = lid;
  d->PushName = pushName;
  WAAdv::ADVSignedDeviceIdentity account;
  account.set_details("details");
  account.set_accountsignaturekey(std::string(32, 'k'));
  account.set_accountsignature(std::string(64, 'a'));
  account.set_devicesignature(std::string(64, 'd'));
  d->Account = account;
  if (kit::Error err = d->Save(ctx)) return err;
  return container.GetFirstDevice(ctx);
}

}  // namespace chatlane::testsupport
