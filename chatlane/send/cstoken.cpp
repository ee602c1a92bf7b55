// Contact (cs) tokens and the NCT salt.
#include "chatlane/send/cstoken.h"

#include "chatlane/store/device.h"
#include "kit/crypto/crypto.h"

namespace chatlane::send {

// Turns a recipient into a keyed hash of its LID and keeps the key, the salt, in the device's
// store. generateCsToken filters the recipient, loads the salt, settles on a LID without device
// and hashes its text; a step that yields nothing ends in an empty string. The salt is read anew
// on each call, so a stored or cleared one counts from the next token.
bool shouldSendCsToken(const types::JID& jid) {
  return (jid.Server == types::DefaultUserServer || jid.Server == types::HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

std::string generateCsToken(const kit::Context& ctx, store::Device& device, waLog::Logger& log,
                            const types::JID& recipient) {
  if (!shouldSendCsToken(recipient)) return {};
  auto salt = device.NCTSalt()->GetNCTSalt(ctx);
  if (!salt.ok()) {
    log.Debugf("Failed to load NCT salt for cstoken: %v", salt.error());
    return {};
  }
  if (salt->empty()) return {};
  types::JID lid;
  if (recipient.Server == types::HiddenUserServer) {
    lid = recipient.ToNonAD();
  } else if (recipient.Server == types::DefaultUserServer) {
    const types::JID pn = recipient.ToNonAD();
    auto found = device.LIDs()->GetLIDForPN(ctx, pn);
    if (!found.ok()) {
      log.Debugf("Failed to resolve LID for cstoken JID %s: %v", pn, found.error());
      return {};
    }
    if (found->IsEmpty() || found->User.empty()) return {};
    lid = found->ToNonAD();
  } else {
    return {};
  }
  // Matters for the looked-up address alone, since the other branch has checked its server
  // already.
  if (lid.Server != types::HiddenUserServer) return {};
  const auto mac = kit::crypto::HmacSha256(*salt, {lid.String()});
  return std::string(kit::crypto::View(mac));
}

kit::Error storeNCTSalt(const kit::Context& ctx, store::Device& device, waLog::Logger& log, std::string_view salt) {
  if (salt.empty()) return {};
  // An error tests true and goes back before the log line, so "Stored" is logged only after a
  // successful write.
  if (kit::Error err = device.NCTSalt()->PutNCTSalt(ctx, salt)) return err;
  log.Debugf("Stored new NCT salt");
  return {};
}

kit::Error clearNCTSalt(const kit::Context& ctx, store::Device& device, waLog::Logger& log) {
  log.Debugf("Clearing NCT salt");
  return device.NCTSalt()->DeleteNCTSalt(ctx);
}

}  // namespace chatlane::send
