// Link: the gateway's hold on the WhatsApp link.
//
// Owns the current client (behind the LinkClient seam), the QR pairing's
// state (under way, the latest code and its validity), the last
// user-facing error and the link generation that each unlink bumps. The
// Gateway connects, pairs and unlinks through it; every other owner asks it
// for the client and the account's own addresses.
//
// Thread safety: every operation may be called from any thread at once.
// `mu_` guards every field; it is held for field reads and updates and
// across the client's AccountJID (a read of its device store, which takes
// no lock of the gateway's) in StartPairing, so that the check and the
// change are one step, and in Stale, so that the client, its epoch and
// `pairing_` are read together. It is never held across another call to
// the client (IsConnected may wait for a connect's handshake) nor while
// another owner's lock is taken: it is a leaf of the gateway's lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chatlane/types/jid.h"
#include "chatrelay/link.h"
#include "kit/clock.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/time.h"

namespace chatrelay {

// The deadline of a call to the service that sends no message: an
// unlink's logout, the joined groups.
inline constexpr kit::Duration kNetworkDeadline = 30 * kit::kSecond;

// The operation needs a linked client.
inline const kit::Error errNotConnected = kit::NewError("whatsapp não está conectado");

struct Status {
  bool Linked = false;
  bool Connected = false;
  bool Pairing = false;
  std::string QR;
  std::string JID;
  std::string Name;
  std::string Error;
};

// The linked client and its own addresses (agent and device dropped); no
// client when there is none or it is not linked.
struct OwnAddresses {
  std::shared_ptr<LinkClient> client;
  chatlane::types::JID jid, lid;
};

class Link {
 public:
  explicit Link(std::shared_ptr<kit::Clock> clock) : clock_(std::move(clock)) {}

  std::shared_ptr<LinkClient> Current() EXCLUDES(mu_);
  // Makes `client` the current client, its messages in the inbox epoch
  // that `epoch` holds (read by its handler at each event). The previous
  // client is not touched; when this held its last reference, it goes
  // once mu_ is released.
  void Install(std::shared_ptr<LinkClient> client, std::shared_ptr<std::atomic<uint64_t>> epoch) EXCLUDES(mu_);
  // The current client and its epoch when it is unlinked, no pairing runs
  // and its messages belong to an inbox epoch other than `epoch` (an
  // unlink could not make the client after it); none otherwise.
  struct StaleClient {
    std::shared_ptr<LinkClient> client;
    std::shared_ptr<std::atomic<uint64_t>> epoch;
  };
  StaleClient Stale(uint64_t epoch) EXCLUDES(mu_);
  // Takes the current client away, for a close: none is current after.
  std::shared_ptr<LinkClient> Take() EXCLUDES(mu_);
  OwnAddresses Own() EXCLUDES(mu_);

  Status GetStatus() EXCLUDES(mu_);

  // The first step of a pairing, in one hold of the lock. When the device
  // is linked, or a pairing runs already, nothing starts: `status` is
  // set (and `linked` tells which). Otherwise the pairing is marked under
  // way, with the code and the last error cleared, and `client` is the
  // client to pair (none after a close).
  struct PairStart {
    std::shared_ptr<LinkClient> client;
    bool linked = false;
    std::optional<Status> status;
  };
  PairStart StartPairing() EXCLUDES(mu_);
  // One item of the pairing's QR channel.
  void OnQR(const QRChannelItem& item) EXCLUDES(mu_);
  // A pairing that could not start: logged, and shown in the status.
  void setPairError(const kit::Error& err) EXCLUDES(mu_);
  // A failed connect: logged, and shown in the status; nothing for no error.
  void setError(const kit::Error& err) EXCLUDES(mu_);
  // A login finished: the last error is cleared.
  void ClearError() EXCLUDES(mu_);

  // The number of unlinks done.
  uint64_t Generation() EXCLUDES(mu_);
  // After an unlink: no pairing, code or error; the generation bumped.
  void Reset() EXCLUDES(mu_);

 private:
  // The part of the status built under mu_: sets the link's fields in `s`
  // and gives the client, which is asked for the rest (FillAccount) once
  // mu_ is released.
  void statusLocked(Status& s, std::shared_ptr<LinkClient>* client) REQUIRES(mu_);
  // The account's part of the status, asked of `client`.
  static void FillAccount(Status& s, const std::shared_ptr<LinkClient>& client);

  const std::shared_ptr<kit::Clock> clock_;

  kit::Mutex mu_;
  std::shared_ptr<LinkClient> client_ GUARDED_BY(mu_);
  // The inbox epoch of client_'s messages; the cell itself is written
  // under the Gateway's unlink lock.
  std::shared_ptr<std::atomic<uint64_t>> client_epoch_ GUARDED_BY(mu_);
  bool pairing_ GUARDED_BY(mu_) = false;
  std::string qr_ GUARDED_BY(mu_);
  kit::Time qr_until_ GUARDED_BY(mu_);
  std::string last_err_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace chatrelay
