// fakechat: the fake chat service as a process, with a phone that links, for
// tests that start a program (the gateway's) against it.
//
// Protocol:
//   - Starts the service on 127.0.0.1 with a port of the system's choosing
//     and writes one JSON line to standard output:
//       {"url":"ws://127.0.0.1:PORT/ws/chat","root_key":"<64 hex digits>"}
//     The test passes the URL and the root key to the program under test.
//   - Every connection follows the default script: a login payload is
//     answered with success; pings, passive queries and the joined-groups
//     query ("w:g2": one group "Equipe", id 120363000000000001@g.us, with
//     two participants) and the logout query ("md") are answered with a
//     result.
//   - A connection with a registration payload (a device to be linked)
//     receives a "pair-device" query with six references from the phone.
//   - Each line of standard input is a QR text the test "scanned" (for
//     example from the gateway's status). The phone scans it, sends
//     "pair-success" on the connection that was given that reference,
//     checks the client's "pair-device-sign" and ends the stream with code
//     515; the client's next connection is a login and gets success. For
//     each line one JSON line follows on standard output:
//       {"linked":"<device JID>"}   the pairing was confirmed
//       {"error":"<text>"}          it was not (unknown code, bad answer …)
//   - A linked device is registered with the service's state (its account
//     signed by the phone's key, its noise key checked at login), so its
//     prekeys, device lists and messages are served and routed.
//   - A line that starts with "{" is a command to the service's state, and
//     one JSON line answers it: {"ok":true, ...} or {"error":"<text>"}.
//     Keys travel in hex; JIDs in their text form.
//       {"cmd":"account","user":J,"lid":J?}            -> "account_key"
//       {"cmd":"device","jid":J,"identity":H,"noise":H?,"registration_id":N?,
//        "signed_prekey":{"id":N,"pub":H,"signature":H}?}
//       {"cmd":"group","jid":J,"subject":S,"members":[J],"admins":[J]?}
//       {"cmd":"wait_delivered","to":J,"id":S,"timeout_ms":N?}  -> "entry"
//       {"cmd":"wait_ack","to":J,"id":S,"timeout_ms":N?}        -> "entry"
//       {"cmd":"wait_receipt","to":J,"id":S,"type":S?,"timeout_ms":N?}
//       {"cmd":"journal"}                                -> "journal": [entry]
//       {"cmd":"deliver_again","to":J,"id":S}   message S to device J once more
//     An entry is {"seq":N,"kind":S,"from":J,"to":J,"id":S,"detail":S}.
//     Waits are bounded (10 s unless "timeout_ms" says otherwise).
//   - The end of standard input ends the connections and the program
//     (exit status 0).
//
// Test-only: built with the tests, never installed.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "chatlane/binary/attrs.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/fakephone.h"
#include "kit/encoding.h"
#include "kit/task_group.h"

namespace {

using chatlane::binary::Node;
using chatlane::binary::Nodes;
using chatlane::testsupport::FakeChat;
using chatlane::testsupport::FakeChatConn;
using chatlane::testsupport::FakePhone;

// How long one step of a link may take before the phone gives up; real
// seconds, since the client under test runs on the real clock.
constexpr kit::Duration kStepBound = 20 * kit::kSecond;

std::mutex out_mu;

bool WriteLine(const nlohmann::ordered_json& line) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::string out = line.dump() + "\n";
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

bool IsResultFor(const Node& n, const std::string& id) {
  auto ag = n.AttrGetter();
  return n.Tag.view() == "iq" && ag.OptionalString("id") == id &&
         (ag.OptionalString("type") == "result" || ag.OptionalString("type") == "error");
}

chatlane::testsupport::Script LinkingScript() {
  using chatlane::binary::Value;
  chatlane::testsupport::Script s = chatlane::testsupport::Script::Default();
  Nodes participants;
  for (const char* user : {"5511988887777", "5511977776666"}) {
    participants.push_back(
        Node{"participant", {{"jid", chatlane::types::JID{user, 0, 0, 0, "s.whatsapp.net"}}}, Value{}});
  }
  Node group{"group", {{"id", "120363000000000001"}, {"subject", "Equipe"}}, std::move(participants)};
  s.iq["md"] = chatlane::testsupport::IQRule{};  // the logout query
  s.iq["w:g2"] = chatlane::testsupport::IQRule{};
  s.iq["w:g2"].content = Nodes{Node{"groups", {}, Nodes{std::move(group)}}};
  return s;
}

// The linking side: the phone and the connections waiting for a scan.
class Linker {
 public:
  explicit Linker(FakeChat* fake) : fake_(fake) {}

  // Serves the accepted connections until `ctx` ends: a registration gets
  // the pair-device query.
  void Accept(const kit::Context& ctx) {
    for (int n = 1;; n++) {
      auto conn = fake_->NextConn(ctx);
      if (!conn.ok()) return;
      if ((*conn)->WaitHandshake(ctx) || (*conn)->IsLogin()) continue;
      std::vector<std::string> refs;
      for (int i = 1; i <= 6; i++) refs.push_back("2@fake-ref-" + std::to_string(n) + "-" + std::to_string(i));
      const std::string id = "pd-" + std::to_string(n);
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& r : refs) waiting_[r] = *conn;
      }
      (void)(*conn)->SendNode(ctx, phone_.PairDevice(id, refs));
    }
  }

  // Links with one scanned QR text; the device JID or the reason it failed.
  kit::Result<std::string> Link(const std::string& qr) {
    std::lock_guard<std::mutex> serial(link_mu_);
    auto scanned = phone_.Scan(qr);
    if (!scanned.ok()) return scanned.error();
    std::shared_ptr<FakeChatConn> conn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = waiting_.find(scanned->Ref);
      if (it == waiting_.end()) return kit::Errorf("no connection waits for reference %s", scanned->Ref);
      conn = it->second.lock();
    }
    if (!conn || conn->Ended()) return kit::NewError("the connection of that reference has ended");
    auto [ctx, cancel] = kit::WithTimeout(kit::Background(), kStepBound);
    const std::string id = "ps-" + std::to_string(++links_);
    kit::Error err = conn->SendNode(ctx, phone_.PairSuccess(id));
    if (!err) {
      auto answer = conn->WaitForNode(ctx, [&](const Node& n) { return IsResultFor(n, id); });
      err = answer.ok() ? phone_.CheckPairDeviceSign(*answer, id) : answer.error();
    }
    if (!err) err = Register();
    if (!err) err = conn->SendNode(ctx, chatlane::testsupport::StreamErrorNode("515"));
    cancel();
    if (err) return err;
    return phone_.DeviceJID.String();
  }

 private:
  // The linked device joins the service's registry under the phone's
  // account, with the keys the QR code showed.
  kit::Error Register() {
    auto& svc = fake_->service();
    TRY(svc.AddAccount(phone_.DeviceJID.ToNonAD(), phone_.AccountKey, phone_.DeviceLID.ToNonAD()));
    chatlane::testsupport::DeviceKeys keys;
    keys.identity_pub = phone_.Scanned->IdentityPub;
    keys.noise_pub = phone_.Scanned->NoisePub;
    return svc.AddDevice(phone_.DeviceJID, std::move(keys));
  }

  FakeChat* fake_;
  FakePhone phone_;
  std::mutex link_mu_;  // one link at a time; guards phone_ and links_
  int links_ = 0;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<FakeChatConn>> waiting_;  // by reference
};

nlohmann::ordered_json EntryJSON(const chatlane::testsupport::JournalEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["kind"] = std::string(chatlane::testsupport::KindName(e.kind));
  j["from"] = e.from.String();
  j["to"] = e.to.String();
  j["id"] = e.id;
  j["detail"] = e.detail;
  return j;
}

kit::Result<chatlane::types::JID> JIDField(const nlohmann::json& cmd, const char* key) {
  if (!cmd.contains(key) || !cmd[key].is_string()) return kit::Errorf("missing %s", key);
  return chatlane::types::ParseJID(cmd[key].get<std::string>());
}

kit::Result<std::string> HexField(const nlohmann::json& cmd, const char* key) {
  if (!cmd.contains(key) || !cmd[key].is_string()) return kit::Errorf("missing %s", key);
  return kit::HexDecode(cmd[key].get<std::string>());
}

// Runs one command line on the service's state.
kit::Result<nlohmann::ordered_json> Command(FakeChat& fake, const std::string& line) {
  using chatlane::testsupport::JournalEntry;
  auto cmd = nlohmann::json::parse(line, nullptr, false);
  if (!cmd.is_object() || !cmd.contains("cmd") || !cmd["cmd"].is_string()) {
    return kit::NewError("a command is a JSON object with \"cmd\"");
  }
  auto& svc = fake.service();
  const std::string name = cmd["cmd"].get<std::string>();
  nlohmann::ordered_json out;
  out["ok"] = true;
  try {
    if (name == "account") {
      chatlane::types::JID user = TRY(JIDField(cmd, "user"));
      chatlane::types::JID lid;
      if (cmd.contains("lid")) lid = TRY(JIDField(cmd, "lid"));
      chatlane::keys::KeyPair key = chatlane::keys::NewKeyPair();
      TRY(svc.AddAccount(user, key, lid));
      out["account_key"] = kit::HexEncode(chatlane::testsupport::KeyBytes(key.Pub));
    } else if (name == "device") {
      chatlane::types::JID jid = TRY(JIDField(cmd, "jid"));
      chatlane::testsupport::DeviceKeys keys;
      keys.identity_pub = TRY(HexField(cmd, "identity"));
      if (cmd.contains("noise")) keys.noise_pub = TRY(HexField(cmd, "noise"));
      keys.registrationID = cmd.value("registration_id", 0u);
      if (cmd.contains("signed_prekey")) {
        const auto& sp = cmd["signed_prekey"];
        std::string pub = TRY(HexField(sp, "pub"));
        std::string sig = TRY(HexField(sp, "signature"));
        if (pub.size() != 32 || sig.size() != 64) return kit::NewError("signed prekey of the wrong size");
        chatlane::keys::PreKey k;
        k.KeyID = sp.value("id", 0u);
        std::copy(pub.begin(), pub.end(), k.KeyPair.Pub.begin());
        chatlane::keys::Signature s;
        std::copy(sig.begin(), sig.end(), s.begin());
        k.Signature = s;
        keys.signed_pre_key = k;
      }
      TRY(svc.AddDevice(jid, std::move(keys)));
    } else if (name == "group") {
      chatlane::types::JID jid = TRY(JIDField(cmd, "jid"));
      std::vector<chatlane::types::JID> members, admins;
      for (const char* key : {"members", "admins"}) {
        if (!cmd.contains(key)) continue;
        if (!cmd[key].is_array()) return kit::Errorf("%s is not a list", key);
        for (const auto& m : cmd[key]) {
          if (!m.is_string()) return kit::Errorf("%s holds a non-text", key);
          (std::string(key) == "members" ? members : admins)
              .push_back(TRY(chatlane::types::ParseJID(m.get<std::string>())));
        }
      }
      TRY(svc.CreateGroup(jid, cmd.value("subject", std::string()), std::move(members), std::move(admins)));
    } else if (name == "wait_delivered" || name == "wait_ack" || name == "wait_receipt") {
      chatlane::types::JID to = TRY(JIDField(cmd, "to"));
      const std::string id = cmd.value("id", std::string());
      const int64_t ms = cmd.value("timeout_ms", int64_t{10000});
      if (ms <= 0 || ms > 600000) return kit::NewError("timeout_ms must be between 1 and 600000");
      auto [ctx, cancel] = kit::WithTimeout(kit::Background(), ms * kit::kMillisecond);
      kit::Result<JournalEntry> e = name == "wait_delivered" ? svc.WaitDelivered(ctx, to, id)
                                    : name == "wait_ack"
                                        ? svc.WaitAck(ctx, to, id)
                                        : svc.WaitReceipt(ctx, to, id, cmd.value("type", std::string()));
      cancel();
      if (!e.ok()) return e.error();
      out["entry"] = EntryJSON(*e);
    } else if (name == "deliver_again") {
      chatlane::types::JID to = TRY(JIDField(cmd, "to"));
      TRY(svc.DeliverAgain(to, cmd.value("id", std::string())));
    } else if (name == "journal") {
      out["journal"] = nlohmann::ordered_json::array();
      for (const auto& e : svc.Journal()) out["journal"].push_back(EntryJSON(e));
    } else {
      return kit::Errorf("unknown command %q", name);
    }
  } catch (const nlohmann::json::exception& e) {
    return kit::Errorf("bad command: %s", e.what());
  }
  return out;
}

}  // namespace

int main() {
  // A reader of our output that goes away must not kill us mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  chatlane::testsupport::FakeChatOptions opts;
  opts.script = LinkingScript();
  auto fake = FakeChat::Start(std::move(opts));
  if (!fake.ok()) {
    std::fprintf(stderr, "fakechat: %s\n", fake.error().text().c_str());
    return 1;
  }
  nlohmann::ordered_json line;
  line["url"] = (*fake)->URL();
  line["root_key"] = kit::HexEncode((*fake)->RootKey());
  if (!WriteLine(line)) return 1;

  int status = 0;
  {
    Linker linker(fake->get());
    kit::TaskGroup tasks;
    tasks.Go("fakechat accept", [&linker](const kit::Context& ctx) { linker.Accept(ctx); });
    // Serve until standard input ends (or fails); each line is a scan.
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string qr = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!qr.empty() && qr.back() == '\r') qr.pop_back();
        if (qr.empty()) continue;
        if (qr.front() == '{') {
          auto answer = Command(**fake, qr);
          nlohmann::ordered_json err;
          if (!answer.ok()) err["error"] = answer.error().text();
          if (!WriteLine(answer.ok() ? *answer : err)) status = 1;
          continue;
        }
        auto linked = linker.Link(qr);
        nlohmann::ordered_json result;
        if (linked.ok()) {
          result["linked"] = *linked;
        } else {
          result["error"] = linked.error().text();
        }
        if (!WriteLine(result)) status = 1;
      }
    }
    tasks.Close();
  }
  fake->reset();
  (void)kit::JoinOrphans(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first);
  return status;
}
