// A device record as a finished pairing leaves it, for tests that start
// from a linked account: the account JID (and LID when given) and the
// account's signed identity of the device, with real signatures: the
// account's (by `account_key`, a FakePhone's `AccountKey`, or by a key made
// for the call) over the device's identity key, and the device's own. It
// is saved in a real store and read back, so the test uses what the store
// returns. Several devices may be saved into one store (one session.db);
// each call returns the device it saved.
//
// Library target: chatlane_fakechat (links the SQL store).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/context.h"
#include "kit/result.h"

namespace chatlane::testsupport {

kit::Result<std::shared_ptr<store::Device>> SavePairedDevice(const kit::Context& ctx, sqlstore::Container& container,
                                                             const keys::KeyPair& account_key, const types::JID& jid,
                                                             const types::JID& lid = {},
                                                             const std::string& pushName = {});

// The same with an account key made for the call.
kit::Result<std::shared_ptr<store::Device>> SavePairedDevice(const kit::Context& ctx, sqlstore::Container& container,
                                                             const types::JID& jid, const types::JID& lid = {},
                                                             const std::string& pushName = {});

class FakeService;

// Registers `device` with the service as if its client had logged in and
// uploaded: its identity, registration ID and signed prekey, and `stock`
// one-time prekeys made in its store and marked uploaded there, so its first
// login has no upload to make. With `noise`, only the device's own noise key
// may log in as it.
kit::Error RegisterWithPreKeyStock(const kit::Context& ctx, FakeService& service, store::Device& device, bool noise,
                                   uint32_t stock = 10);

}  // namespace chatlane::testsupport
