// A group send to 1,000 member devices that all have a session, beside its
// floor in the same run:
//   BM_GroupSend: sendGroup of one text message: the sender-key distribution
//     message and the group ciphertext, the per-device encryption of the
//     distribution (one session prefetch, 1,000 encryptions, one write-back,
//     under the session locks), the node with its participant hash, encoded;
//   BM_FloorSingleEncryptions: 1,000 single encryptions of the same
//     distribution plaintext with the same sessions, prefetched and written
//     back the same way (the engine's cipher alone).
// The device is a real session.db in a temporary directory. Goal: the group
// send within 1.3 times the floor. BM_GroupSendOneDevice and
// BM_DirectSendOneDevice are the gateway's "👀" reaction in a group and in
// a one-to-one chat with a contact of one device. BM_GroupSendPhoneNumbers
// and BM_DirectSendPhoneNumber send the same reaction to users known by
// their phone numbers, some of them without a known LID, on a session.db of
// their own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "chatlane/binary/encoder.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/queries/caches.h"
#include "chatlane/queries/groups.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/queries/users.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/sessions.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatlane/util/padding/padding.h"
#include "kit/testing/temp_dir.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"
#include "signal/session/test_device.h"

namespace {

namespace sp = signal_protocol;
using chatlane::binary::Node;
using chatlane::types::JID;

constexpr int kDevices = 1000;

// The core around the sender: no connection and no tasks; a message node
// is encoded as it would be for the socket, and no ack or resend comes.
class BenchServices : public chatlane::testsupport::FakeServices {
 public:
  kit::Result<std::string> sendNodeAndGetData(const kit::Context&, const Node& node) override {
    return chatlane::binary::Marshal(node);
  }
};

struct World {
  kit::Context ctx;
  kit::testing::TempDir dir{"send-bench"};
  std::shared_ptr<chatlane::sqlstore::Container> container;
  BenchServices services;
  chatlane::ClientSettings settings;
  chatlane::core::SignalLocks locks;
  std::unique_ptr<chatlane::queries::Tokens> tokens;
  std::unique_ptr<chatlane::queries::Users> users;
  std::unique_ptr<chatlane::queries::Groups> groups;
  kit::Event pre_keys_uploaded;
  std::unique_ptr<chatlane::send::Sessions> sessions;
  std::unique_ptr<chatlane::send::PreKeys> pre_keys;
  std::unique_ptr<chatlane::send::Sender> sender;
  // The member devices, each the one device of its user.
  std::vector<JID> devices;
  std::vector<JID> members;
  std::vector<std::string> addresses;
  std::string distribution;  // a distribution carrier of the size a send makes
};

// A session with the device `dev`, started from a new peer's bundle, in the
// session cache of `cached`.
void StartSession(World& w, const JID& dev, const std::string& peer_name, kit::Context& cached) {
  sp::testing::TestDevice peer(peer_name, 1, kit::SecureRandom());
  auto spk = *peer.Store()->LoadSignedPreKey(w.ctx, 1);
  auto pk = *peer.Store()->LoadPreKey(w.ctx, 1);
  auto bundle = sp::keys::prekey::NewBundle(peer.RegistrationID(), 1, sp::optional::NewOptionalUint32(1),
                                            pk->KeyPair().PublicKey(), 1, spk->KeyPair().PublicKey(), spk->Signature(),
                                            peer.Identity().PublicKey());
  auto addr = sp::protocol::NewSignalAddress(dev.SignalAddressUser(), dev.Device);
  auto builder = sp::session::NewBuilderFromSignal(w.services.device, addr, chatlane::store::SignalSerializer());
  if (kit::Error err = builder->ProcessBundle(cached, bundle)) std::abort();
}

// The container, the paired device and the components around the sender.
World* NewWorld() {
  auto* w = new World;
  w->container =
      *chatlane::sqlstore::Container::New(w->ctx, w->dir.File("session.db"), chatlane::waLog::DiscardLogger());
  w->services.run_tasks = false;
  w->services.device = *chatlane::testsupport::SavePairedDevice(
      w->ctx, *w->container, *chatlane::types::ParseJID("5511900000001:1@s.whatsapp.net"),
      *chatlane::types::ParseJID("91000000001:1@lid"));
  w->tokens = std::make_unique<chatlane::queries::Tokens>(w->services);
  w->users = std::make_unique<chatlane::queries::Users>(w->services, *w->tokens);
  w->groups = std::make_unique<chatlane::queries::Groups>(w->services);
  w->sessions = std::make_unique<chatlane::send::Sessions>(w->services, w->settings, w->locks);
  w->pre_keys = std::make_unique<chatlane::send::PreKeys>(w->services, w->pre_keys_uploaded);
  w->sender = std::make_unique<chatlane::send::Sender>(w->services, w->settings, *w->pre_keys, *w->sessions, w->locks,
                                                       *w->users, *w->groups, *w->tokens);
  return w;
}

World& W() {
  static World* w = [] {
    World* w = NewWorld();
    {
      auto cache = w->users->devices().Lock();
      // The account's own user: its only device is this one.
      JID own = w->services.device->GetLID();
      auto own_entry = std::make_shared<chatlane::queries::deviceCache>();
      own_entry->devices = {own};
      cache.entries()[own.ToNonAD()] = std::move(own_entry);
      for (int i = 0; i < kDevices; i++) {
        JID dev{std::to_string(200000000 + i), 0, 1, 0, "lid"};
        w->devices.push_back(dev);
        w->members.push_back(dev.ToNonAD());
        w->addresses.push_back(chatlane::send::SignalAddressText(dev));
        auto entry = std::make_shared<chatlane::queries::deviceCache>();
        entry->devices = {dev};
        cache.entries()[dev.ToNonAD()] = std::move(entry);
      }
    }
    // A session with every device, started from its bundle, written in one go.
    chatlane::store::SessionFoundMap found;
    kit::Context cached;
    (void)w->services.device->WithCachedSessions(w->ctx, w->addresses, &found, &cached);
    for (int i = 0; i < kDevices; i++) StartSession(*w, w->devices[i], "peer" + std::to_string(i), cached);
    if (kit::Error err = w->services.device->PutCachedSessions(cached)) std::abort();
    WAWebProtobufsE2E::Message carrier;
    carrier.mutable_senderkeydistributionmessage()->set_groupid("120363000000000099@g.us");
    carrier.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::string(70, 'k'));
    w->distribution = carrier.SerializeAsString();
    return w;
  }();
  return *w;
}

// Times `send(n)` for n = 0, 1, ...: a send that fails stops the run. The
// counters are the store's statements (queries and writes, not the
// transactions' own) and commits per send.
template <typename Send>
void TimeSends(benchmark::State& st, World& w, Send send) {
  int n = 0;
  auto db = w.container->db();
  const uint64_t statements = db->Statements(), commits = db->Commits();
  for (auto _ : st) {
    auto sent = send(n++);
    if (!sent.ok()) {
      st.SkipWithError(sent.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(sent->data);
  }
  const double sends = n > 0 ? n : 1;
  st.counters["statements"] = static_cast<double>(db->Statements() - statements) / sends;
  st.counters["commits"] = static_cast<double>(db->Commits() - commits) / sends;
}

void BM_GroupSend(benchmark::State& st) {
  World& w = W();
  const JID group = *chatlane::types::ParseJID("120363000000000099@g.us");
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("Reunião às 10 na sala grande; tragam os números do trimestre.");
  TimeSends(st, w, [&](int n) {
    chatlane::SendTimings timings;
    return w.sender->sendGroup(w.ctx, w.members, "3EB0BENCH" + std::to_string(n), msg, w.services.device->GetJID(),
                               group, timings, {});
  });
  st.counters["devices"] = kDevices;
}
BENCHMARK(BM_GroupSend)->Unit(benchmark::kMillisecond);

// The same send to a group whose only other member has one device (the
// gateway's "👀" reaction to a member's message): the sender-key step, one
// session loaded, stepped and stored, one commit.
void BM_GroupSendOneDevice(benchmark::State& st) {
  World& w = W();
  const JID group = *chatlane::types::ParseJID("120363000000000098@g.us");
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("👀");
  const std::vector<JID> members = {w.devices[0].ToNonAD()};
  TimeSends(st, w, [&](int n) {
    chatlane::SendTimings timings;
    return w.sender->sendGroup(w.ctx, members, "3EB0ONE" + std::to_string(n), msg, w.services.device->GetJID(), group,
                               timings, {});
  });
}
BENCHMARK(BM_GroupSendOneDevice)->Unit(benchmark::kMicrosecond);

// A reaction in a one-to-one chat with the first member (one device): the
// message and its device-sent copy encoded, one session loaded, stepped and
// stored, one commit, the privacy-token lookup.
void BM_DirectSendOneDevice(benchmark::State& st) {
  World& w = W();
  const JID to = w.devices[0].ToNonAD();
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("👀");
  const JID own = w.services.device->GetLID();
  TimeSends(st, w, [&](int n) {
    chatlane::SendTimings timings;
    return w.sender->sendDM(w.ctx, "3EB0DM" + std::to_string(n), msg, timings, own, to, {});
  });
}
BENCHMARK(BM_DirectSendOneDevice)->Unit(benchmark::kMicrosecond);

// Members known by their phone numbers (device 0 each); every other one has
// a known LID (and its session under the LID), the rest have none (and their
// session under the phone number). The account's own phone number maps to
// its LID.
constexpr int kPhoneMembers = 100;

World& P() {
  static World* w = [] {
    World* w = NewWorld();
    const JID own_pn = w->services.device->GetJID(), own_lid = w->services.device->GetLID();
    std::vector<chatlane::store::LIDMapping> mappings = {{own_lid.ToNonAD(), own_pn.ToNonAD()}};
    std::vector<JID> encrypted_to;
    {
      auto cache = w->users->devices().Lock();
      auto own_entry = std::make_shared<chatlane::queries::deviceCache>();
      own_entry->devices = {own_pn};
      cache.entries()[own_pn.ToNonAD()] = std::move(own_entry);
      for (int i = 0; i < kPhoneMembers; i++) {
        JID pn{std::to_string(5511980000000LL + i), 0, 0, 0, std::string(chatlane::types::DefaultUserServer)};
        w->devices.push_back(pn);
        w->members.push_back(pn.ToNonAD());
        auto entry = std::make_shared<chatlane::queries::deviceCache>();
        entry->devices = {pn};
        cache.entries()[pn.ToNonAD()] = std::move(entry);
        JID to = pn;
        if (i % 2 == 0) {
          to = JID{std::to_string(300000000 + i), 0, 0, 0, std::string(chatlane::types::HiddenUserServer)};
          mappings.push_back({to, pn});
        }
        encrypted_to.push_back(to);
        w->addresses.push_back(chatlane::send::SignalAddressText(to));
      }
    }
    if (kit::Error err = w->services.device->LIDs()->PutManyLIDMappings(w->ctx, mappings)) std::abort();
    chatlane::store::SessionFoundMap found;
    kit::Context cached;
    (void)w->services.device->WithCachedSessions(w->ctx, w->addresses, &found, &cached);
    for (size_t i = 0; i < encrypted_to.size(); i++)
      StartSession(*w, encrypted_to[i], "pn" + std::to_string(i), cached);
    if (kit::Error err = w->services.device->PutCachedSessions(cached)) std::abort();
    return w;
  }();
  return *w;
}

// The reaction in a group of the 100 phone-number members: the LIDs of all
// their devices and of the account's own are asked for on every send.
void BM_GroupSendPhoneNumbers(benchmark::State& st) {
  World& w = P();
  const JID group = *chatlane::types::ParseJID("120363000000000097@g.us");
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("👀");
  TimeSends(st, w, [&](int n) {
    chatlane::SendTimings timings;
    return w.sender->sendGroup(w.ctx, w.members, "3EB0PNG" + std::to_string(n), msg, w.services.device->GetJID(), group,
                               timings, {});
  });
  st.counters["devices"] = kPhoneMembers;
}
BENCHMARK(BM_GroupSendPhoneNumbers)->Unit(benchmark::kMicrosecond);

// The reaction in a one-to-one chat with a phone-number contact of one
// device whose LID is not known.
void BM_DirectSendPhoneNumber(benchmark::State& st) {
  World& w = P();
  const JID to = w.members[1];
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("👀");
  const JID own = w.services.device->GetJID();
  TimeSends(st, w, [&](int n) {
    chatlane::SendTimings timings;
    return w.sender->sendDM(w.ctx, "3EB0PNDM" + std::to_string(n), msg, timings, own, to, {});
  });
}
BENCHMARK(BM_DirectSendPhoneNumber)->Unit(benchmark::kMicrosecond);

void BM_FloorSingleEncryptions(benchmark::State& st) {
  World& w = W();
  for (auto _ : st) {
    chatlane::store::SessionFoundMap found;
    kit::Context cached;
    if (kit::Error err = w.services.device->WithCachedSessions(w.ctx, w.addresses, &found, &cached)) std::abort();
    for (const JID& dev : w.devices) {
      auto addr = sp::protocol::NewSignalAddress(dev.SignalAddressUser(), dev.Device);
      auto cipher = sp::session::NewCipher(
          sp::session::NewBuilderFromSignal(w.services.device, addr, chatlane::store::SignalSerializer()), addr);
      auto ct = cipher->Encrypt(cached, chatlane::padding::padMessage(w.distribution, *kit::SecureRandom()));
      if (!ct.ok()) std::abort();
      benchmark::DoNotOptimize((*ct)->Serialize());
    }
    if (kit::Error err = w.services.device->PutCachedSessions(cached)) std::abort();
  }
  st.counters["devices"] = kDevices;
}
BENCHMARK(BM_FloorSingleEncryptions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
