/*
 * Keeps one mutex-guarded record of the current client and its pairing, and turns it into the
 * status that hosts poll. A pairing goes through StartPairing, which claims the pairing flag, then
 * OnQR, which stores each code until a closing item, or setPairError, clears the flag. GetStatus
 * works in two steps: statusLocked copies the link's fields under the lock, then FillAccount asks
 * the copied client for the account. Install, Take and Stale handle the client together with its
 * epoch cell, so the two must change in the same hold.
 */
#include "chatrelay/gateway_link.h"

#include <utility>

#include "chatrelay/log.h"

namespace chatrelay {

namespace {

const char* const kErrPairStart = "Não foi possível iniciar o pareamento do WhatsApp.";
const char* const kErrConnect = "Não foi possível conectar ao WhatsApp.";
const char* const kErrQRExpired = "O QR code expirou. Gere um novo código para conectar.";
const char* const kErrQR = "Não foi possível gerar o QR code do WhatsApp. Tente novamente.";

}  // namespace

std::shared_ptr<LinkClient> Link::Current() {
  kit::MutexLock lk(mu_);
  return client_;
}

void Link::Install(std::shared_ptr<LinkClient> client, std::shared_ptr<std::atomic<uint64_t>> epoch) {
  // The previous client, if this held its last reference, goes once mu_ is
  // released (its end may wait on its handler, which reads the link).
  std::shared_ptr<LinkClient> previous;
  // Declared after `previous`, so it is destroyed first: the mutex is already free when the old
  // client's reference is dropped.
  kit::MutexLock lk(mu_);
  previous = std::move(client_);
  client_ = std::move(client);
  client_epoch_ = std::move(epoch);
}

Link::StaleClient Link::Stale(uint64_t epoch) {
  kit::MutexLock lk(mu_);
  // With the cell at 3 and `epoch` 4 the client is a candidate; with both at 4 it is up to date
  // and nothing is returned.
  if (!client_ || !client_epoch_ || pairing_ || client_epoch_->load() == epoch) return {};
  if (!client_->AccountJID().IsEmpty()) return {};
  return {client_, client_epoch_};
}

std::shared_ptr<LinkClient> Link::Take() {
  kit::MutexLock lk(mu_);
  std::shared_ptr<LinkClient> client = std::move(client_);
  client_.reset();
  client_epoch_.reset();
  return client;
}

OwnAddresses Link::Own() {
  OwnAddresses own;
  std::shared_ptr<LinkClient> client = Current();
  if (!client) return own;
  chatlane::types::JID jid = client->AccountJID();
  if (jid.IsEmpty()) return own;
  // `client` is null after this move, so the LID is read through own.client; both addresses come
  // from the same client even if another is installed meanwhile.
  own.client = std::move(client);
  own.jid = jid.ToNonAD();
  own.lid = own.client->AccountLID().ToNonAD();
  return own;
}

void Link::statusLocked(Status& s, std::shared_ptr<LinkClient>* client) {
  s.Pairing = pairing_;
  s.Error = last_err_;
  // A code past its validity is left out while Pairing stays true, until the next item arrives.
  if (pairing_ && !qr_.empty() && clock_->Now().Before(qr_until_)) s.QR = qr_;
  *client = client_;
}

namespace {

// The account's text form, made again only when the account changes: the
// status route asks for it on every request. Each thread keeps its own.
const std::string& AccountText(const chatlane::types::JID& jid) {
  thread_local chatlane::types::JID last;
  thread_local std::string text;
  // The empty check covers a thread's first call, when `last` is still a default JID.
  if (text.empty() || !(jid == last)) {
    last = jid;
    text = jid.String();
  }
  return text;
}

}  // namespace

void Link::FillAccount(Status& s, const std::shared_ptr<LinkClient>& client) {
  if (!client) return;
  chatlane::types::JID jid = client->AccountJID();
  if (jid.IsEmpty()) return;
  s.Linked = true;
  s.Connected = client->IsConnected();
  s.JID = AccountText(jid);
  s.Name = client->PushName();
}

Status Link::GetStatus() {
  std::shared_ptr<LinkClient> client;
  Status s;
  {
    kit::MutexLock lk(mu_);
    statusLocked(s, &client);
  }
  // The client is asked outside mu_: IsConnected waits while a connect
  // holds the client's socket lock, up to the handshake's deadline.
  FillAccount(s, client);
  return s;
}

Link::PairStart Link::StartPairing() {
  PairStart start;
  std::shared_ptr<LinkClient> client;
  {
    kit::MutexLock lk(mu_);
    start.client = client_;
    start.linked = start.client && !start.client->AccountJID().IsEmpty();
    // Check and claim share one hold, so of two simultaneous calls one starts the pairing and the
    // other gets a status.
    if (!start.linked && !pairing_) {
      pairing_ = true;
      qr_.clear();
      last_err_.clear();
      return start;
    }
    start.status.emplace();
    statusLocked(*start.status, &client);
  }
  FillAccount(*start.status, client);
  return start;
}

void Link::OnQR(const QRChannelItem& item) {
  kit::MutexLock lk(mu_);
  if (item.Event == "code") {
    qr_ = item.Code;
    // A code with a 20 s timeout received at 12:00:00 is shown up to, but not at, 12:00:20.
    qr_until_ = clock_->Now().Add(item.Timeout);
    last_err_.clear();
  } else if (item.Event == "success") {
    pairing_ = false;
    qr_.clear();
    last_err_.clear();
  } else if (item.Event == "timeout") {
    pairing_ = false;
    qr_.clear();
    last_err_ = kErrQRExpired;
  } else if (item.Event == "error") {
    pairing_ = false;
    qr_.clear();
    last_err_ = kErrQR;
    if (item.Error) Logf("erro no pareamento: %v", item.Error);
  }
}

void Link::setPairError(const kit::Error& err) {
  Logf("erro ao iniciar o pareamento: %v", err);
  kit::MutexLock lk(mu_);
  pairing_ = false;
  qr_.clear();
  last_err_ = kErrPairStart;
}

void Link::setError(const kit::Error& err) {
  if (!err) return;
  Logf("erro de conexão: %v", err);
  kit::MutexLock lk(mu_);
  // Unlike setPairError, this leaves a running pairing and its code in place.
  last_err_ = kErrConnect;
}

void Link::ClearError() {
  kit::MutexLock lk(mu_);
  last_err_.clear();
}

uint64_t Link::Generation() {
  kit::MutexLock lk(mu_);
  return generation_;
}

void Link::Reset() {
  kit::MutexLock lk(mu_);
  pairing_ = false;
  qr_.clear();
  last_err_.clear();
  generation_++;
}

}  // namespace chatrelay
