// Incoming one-to-one messages through the whole receive path, beside its
// floor in the same run:
//
//   ReceivePath: the stanza decoded from its bytes, the message info parsed,
//     the payload decrypted in its store transaction with the decrypted-
//     event buffer, the Message event dispatched to a handler that does
//     nothing, the buffer entry cleared and the delivery receipt written to
//     the connection (synchronous acks, so all of it on the timed thread).
//   Floor: the same Signal decryptions with the same store calls, bare: the
//     buffer lookup, the decryption and the buffer write in one transaction,
//     the buffer clear and the phone-number-to-LID lookup, on the same
//     schema, without the client.
//
// Each run receives kMessages messages from one peer on a fresh session.db;
// every kRatchetEvery messages the device answers, so the peer's next
// message carries a new ratchet key (a ratchet step). Only the receiving is
// timed: the peer's encryption and the device's answers are not. The
// figure is messages per second; the ratio of the two is the path's cost
// over its floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/client/client.h"
#include "chatlane/receive/message.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/memorysocket.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/util/padding/padding.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"
#include "signal/session/test_device.h"

namespace {

namespace sp = signal_protocol;
using chatlane::binary::Node;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kRatchetEvery = 100;

std::filesystem::path Dir(const std::string& name) {
  // On tmpfs when there is one: both runs then measure the store's work,
  // not the disk's flushes.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  auto d = base / ("receive-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

std::string Proto(int i) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("message number " + std::to_string(i) + " of the benchmark, about as long as a chat line");
  return m.SerializeAsString();
}

// A receiving device on a fresh session.db and a peer with a session to it
// (set up by one prekey message and the device's answer).
struct Setup {
  explicit Setup(const std::string& name) : dir(Dir(name)) {
    container = *chatlane::sqlstore::Container::New(ctx, (dir / "session.db").string(), nullptr);
    device = *container->GetFirstDevice(ctx);
    device->ID = *chatlane::types::ParseJID("100:1@s.whatsapp.net");
    device->LID = *chatlane::types::ParseJID("900:1@lid");
    device->Account.emplace();
    device->Account->set_accountsignature(std::string(64, 'a'));
    device->Account->set_accountsignaturekey(std::string(32, 'k'));
    device->Account->set_devicesignature(std::string(64, 'd'));
    (void)device->Save(ctx);
  }
  ~Setup() {
    device.reset();
    (void)container->Close();
    std::filesystem::remove_all(dir);
  }

  sp::protocol::SignalAddress Own() const { return sp::protocol::NewSignalAddress("100", 1); }
  std::shared_ptr<sp::session::Cipher> PeerCipher() {
    return sp::session::NewCipher(sp::session::NewBuilderFromSignal(peer.Store(), Own(), peer.Serializer()), Own());
  }
  std::shared_ptr<sp::session::Cipher> OwnCipher() {
    return sp::session::NewCipher(
        sp::session::NewBuilderFromSignal(device, peer.Address(), chatlane::store::SignalSerializer()), peer.Address());
  }
  sp::keys::prekey::Bundle OwnBundle() {
    auto pk = (*device->PreKeys()->GetOrGenPreKeys(ctx, 1))[0];
    auto spk = *device->LoadSignedPreKey(ctx, device->SignedPreKey.KeyID);
    return sp::keys::prekey::NewBundle(device->RegistrationID, 1, sp::optional::NewOptionalUint32(pk.KeyID),
                                       sp::ecc::NewDjbECPublicKey(pk.KeyPair.Pub), device->SignedPreKey.KeyID,
                                       spk->KeyPair().PublicKey(), spk->Signature(),
                                       sp::identity::NewKey(sp::ecc::NewDjbECPublicKey(device->IdentityKey.Pub)));
  }
  // The peer's next payload.
  std::shared_ptr<sp::protocol::CiphertextMessage> Next(int i) {
    return std::move(*PeerCipher()->Encrypt(ctx, chatlane::padding::padMessage(Proto(i), *rand)));
  }
  // The device answers; the peer's next message steps the ratchet.
  void Answer() {
    auto m = *OwnCipher()->Encrypt(ctx, "ok");
    auto parsed = *sp::protocol::NewSignalMessageFromBytes(m->Serialize(), peer.Serializer()->SignalMessage);
    (void)PeerCipher()->Decrypt(ctx, parsed);
  }
  void Start() {
    (void)sp::session::NewBuilderFromSignal(peer.Store(), Own(), peer.Serializer())->ProcessBundle(ctx, OwnBundle());
    auto first = Next(-1);
    auto msg = *sp::protocol::NewPreKeySignalMessageFromBytes(first->Serialize(),
                                                              chatlane::store::SignalSerializer()->PreKeySignalMessage,
                                                              chatlane::store::SignalSerializer()->SignalMessage);
    (void)OwnCipher()->DecryptMessage(ctx, msg);
    Answer();
  }

  kit::Context ctx;
  std::filesystem::path dir;
  std::shared_ptr<kit::RandomSource> rand = kit::SecureRandom();
  std::shared_ptr<chatlane::sqlstore::Container> container;
  std::shared_ptr<chatlane::store::Device> device;
  sp::testing::TestDevice peer{"200", 3, kit::SecureRandom()};
};

Node Stanza(int i, const std::string& payload) {
  Node enc{"enc", {{"v", "2"}, {"type", "msg"}}, {}};
  enc.Content = chatlane::binary::Bytes{chatlane::binary::Str(payload)};
  return Node{"message",
              {{"from", *chatlane::types::ParseJID("200:3@s.whatsapp.net")},
               {"id", "3EB0" + std::to_string(100000 + i)},
               {"t", "1700000000"},
               {"type", "text"}},
              chatlane::binary::Nodes{enc}};
}

void BM_ReceivePath(benchmark::State& state) {
  for (auto _ : state) {
    Setup s("path");
    s.Start();
    auto cli = chatlane::NewClient(s.device, nullptr);
    cli->SynchronousAck = true;
    cli->EnableDecryptedEventBuffer = true;
    int64_t handled = 0;
    cli->AddEventHandler([&handled](const chatlane::events::Event&) { handled++; });
    auto sock = chatlane::testsupport::MemorySocket::Attach(cli);
    chatlane::testsupport::ClientTestPeer(*cli).isLoggedIn() = true;
    Clock::duration timed{};
    for (int i = 0; i < kMessages; i++) {
      if (i > 0 && i % kRatchetEvery == 0) s.Answer();
      const std::string wire = *chatlane::binary::Marshal(Stanza(i, s.Next(i)->Serialize()));
      const auto start = Clock::now();
      auto node = chatlane::binary::Unmarshal(*chatlane::binary::Unpack(wire));
      chatlane::testsupport::ClientTestPeer(*cli).handleEncryptedMessage(
          s.ctx, std::make_shared<const Node>(std::move(*node)));
      timed += Clock::now() - start;
    }
    if (handled != kMessages) state.SkipWithError("not every message was handled");
    state.SetIterationTime(std::chrono::duration<double>(timed).count());
    state.counters["msgs_per_s"] = kMessages / std::chrono::duration<double>(timed).count();
    cli->Disconnect();
  }
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) {
    Setup s("floor");
    s.Start();
    const auto& ser = chatlane::store::SignalSerializer();
    auto buffer = s.device->EventBuffer();
    const auto sender = *chatlane::types::ParseJID("200:3@s.whatsapp.net");
    Clock::duration timed{};
    int64_t handled = 0;
    for (int i = 0; i < kMessages; i++) {
      if (i > 0 && i % kRatchetEvery == 0) s.Answer();
      const std::string payload = s.Next(i)->Serialize();
      const auto start = Clock::now();
      (void)s.device->LIDs()->GetLIDForPN(s.ctx, sender.ToNonAD());
      const std::string key = chatlane::receive::BufferKey(payload, {"normal", sender.String()});
      (void)buffer->GetBufferedEvent(s.ctx, key);
      auto msg = *sp::protocol::NewSignalMessageFromBytes(payload, ser->SignalMessage);
      kit::Error err = buffer->DoDecryptionTxn(s.ctx, [&](const kit::Context& tx) -> kit::Error {
        auto r = s.OwnCipher()->DecryptAndGetKey(tx, msg);
        if (!r.ok()) return r.error();
        return buffer->PutBufferedEvent(tx, key, r->plaintext, kit::Time::Unix(1700000000));
      });
      (void)buffer->ClearBufferedEventPlaintext(s.ctx, key);
      timed += Clock::now() - start;
      handled += !err;
    }
    if (handled != kMessages) state.SkipWithError("not every message decrypted");
    state.SetIterationTime(std::chrono::duration<double>(timed).count());
    state.counters["msgs_per_s"] = kMessages / std::chrono::duration<double>(timed).count();
  }
}

// The device's record of the peer after a short conversation (a few
// ratchet steps, skipped keys none): read from its stored bytes, and
// cloned (what a read of the bytes kept costs in place of the read).
std::string ConversationRecord(Setup& s) {
  const auto& ser = chatlane::store::SignalSerializer();
  for (int i = 0; i < 300; i++) {
    if (i > 0 && i % kRatchetEvery == 0) s.Answer();
    auto msg = *sp::protocol::NewSignalMessageFromBytes(s.Next(i)->Serialize(), ser->SignalMessage);
    (void)s.OwnCipher()->DecryptAndGetKey(s.ctx, msg);
  }
  return *s.device->Sessions()->GetSession(s.ctx, s.peer.Address().String());
}

void BM_RecordRead(benchmark::State& state) {
  Setup s("record-read");
  s.Start();
  const std::string bytes = ConversationRecord(s);
  const auto& ser = chatlane::store::SignalSerializer();
  for (auto _ : state) {
    auto record = sp::state::record::NewSessionFromBytes(bytes, ser->Session, ser->State);
    benchmark::DoNotOptimize(record);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_RecordClone(benchmark::State& state) {
  Setup s("record-clone");
  s.Start();
  const std::string bytes = ConversationRecord(s);
  const auto& ser = chatlane::store::SignalSerializer();
  auto record = *sp::state::record::NewSessionFromBytes(bytes, ser->Session, ser->State);
  for (auto _ : state) {
    auto copy = record->Clone();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_RecordRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordClone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePath)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
