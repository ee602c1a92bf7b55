// Helpers of the token tests: hex literals and an account on a real
// session.db in a temporary directory.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chatlane/store/device.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/encoding.h"
#include "kit/random.h"
#include "kit/testing/temp_dir.h"
#include "kit/testing/fixed_random.h"

namespace chatlane::send::testing {

inline std::string Hex(std::string_view text) { return kit::HexDecode(text).value(); }
inline types::JID J(std::string_view s) { return *types::ParseJID(s); }

using kit::testing::FixedRandom;

// The account 100:1@s.whatsapp.net / 900:1@lid on session.db.
struct Account {
  kit::testing::TempDir dir{"chatlane-tokens"};
  kit::Context ctx;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;

  Account() {
    container = *sqlstore::Container::New(ctx, dir.path() + "/session.db", nullptr);
    device = *container->GetFirstDevice(ctx);
    device->ID = J("100:1@s.whatsapp.net");
    device->LID = J("900:1@lid");
    device->Account.emplace();
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    if (device->Save(ctx)) std::abort();
  }
};

}  // namespace chatlane::send::testing
