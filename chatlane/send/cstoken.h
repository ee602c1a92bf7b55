// Contact (cs) tokens: when the client holds no trusted-contact token for
// the recipient of a one-to-one message, the message node carries a
// `cstoken` child whose content is HMAC-SHA256 under the account's NCT salt
// of the recipient's LID address ("user@lid", without agent and device).
// The salt arrives by history sync and app state, which store and clear it
// here. An empty or missing salt means no tokens.
//
// Thread safety: every function may run on any task at the same time; the
// stores do their own locking.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <string>
#include <string_view>

#include "chatlane/types/jid.h"
#include "chatlane/util/log/log.h"
#include "kit/context.h"
#include "kit/error.h"

namespace chatlane::store {
struct Device;
}  // namespace chatlane::store

namespace chatlane::send {

inline constexpr size_t kCsTokenSize = 32;

// True for a user on the default user server or "lid", other than "0", that
// is not a bot.
bool shouldSendCsToken(const types::JID& jid);

// The token for `recipient` (the LID is looked up for a phone-number
// recipient), or no bytes when none applies or something failed (a debug
// line says what). Never fails.
std::string generateCsToken(const kit::Context& ctx, store::Device& device, waLog::Logger& log,
                            const types::JID& recipient);

// Stores a new salt (replacing the old one); an empty salt is ignored.
kit::Error storeNCTSalt(const kit::Context& ctx, store::Device& device, waLog::Logger& log, std::string_view salt);
// Deletes the stored salt.
kit::Error clearNCTSalt(const kit::Context& ctx, store::Device& device, waLog::Logger& log);

}  // namespace chatlane::send
