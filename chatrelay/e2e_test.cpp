// The real chatrelay program end to end: started as a process on a linked
// session.db against the routing fake chat service (in this process), with
// the loopback media host, and spoken to over its HTTP API with curl. The
// other side of every conversation is a real chat client of another
// account, a member of the gateway's groups: it writes in the groups, sees
// the gateway's reactions, typing and quoted replies, presses its buttons,
// downloads its documents. The account's own phone, a real client too,
// writes in the account's own chat.
//
// The burst test kills the program with SIGKILL by its PID in the middle of
// a burst of incoming messages and starts it again: every message whose
// receipt the service saw is in the inbox once, and none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/media/download.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/sendtypes.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/adv_identity.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/paired_device.h"
#include "chatrelay/testing/process.h"
#include "kit/encoding.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

using chatlane::Client;
using chatlane::binary::Node;
using chatlane::testsupport::FakeChat;
using chatlane::testsupport::JournalEntry;
using chatlane::types::JID;
using Json = nlohmann::json;
using testing::Curl;
using testing::HTTPResult;
using testing::Process;
using Kind = JournalEntry::Kind;
namespace events = chatlane::events;
namespace sqlstore = chatlane::sqlstore;
namespace testsupport = chatlane::testsupport;
using WAMessage = WAWebProtobufsE2E::Message;

const std::string kToken = "e2e-token-for-tests-only";
const std::string kEyes = "\xF0\x9F\x91\x80";

JID J(const std::string& s) { return *chatlane::types::ParseJID(s); }

const std::string kOwner = "5511900000001";   // the gateway's account
const std::string kMember = "5511900000002";  // another member of the groups
const JID kGroup = J("120363000000000501@g.us");
const JID kOther = J("120363000000000502@g.us");  // a group never allowed at first

JID User(const std::string& u) { return J(u + "@s.whatsapp.net"); }
JID LIDUser(const std::string& u) { return J("9" + u.substr(4) + "@lid"); }
JID Dev(const std::string& u, uint16_t d) { return JID{u, 0, d, 0, std::string(chatlane::types::DefaultUserServer)}; }
JID LIDDev(const std::string& u, uint16_t d) {
  JID l = LIDUser(u);
  l.Device = d;
  return l;
}

// What a chat client dispatched, for the test to wait on by content.
class Seen {
 public:
  void Add(const events::Event& e) {
    std::lock_guard<std::mutex> lk(m_);
    if (const auto* msg = events::Get<events::Message>(e)) {
      if (msg->Message) messages_.push_back(*msg);
    } else if (const auto* cp = events::Get<events::ChatPresence>(e)) {
      presence_.push_back(*cp);
    } else if (events::Get<events::Connected>(e) != nullptr) {
      connected_++;
    }
    cv_.notify_all();
  }
  // The first message (from the start) that `match` accepts.
  std::optional<events::Message> WaitMessage(const kit::Context& ctx,
                                             const std::function<bool(const events::Message&)>& match) {
    return WaitIn(ctx, messages_, match);
  }
  // The `n`th chat state (from 1) that `match` accepts.
  std::optional<events::ChatPresence> WaitPresence(const kit::Context& ctx,
                                                   const std::function<bool(const events::ChatPresence&)>& match,
                                                   size_t n = 1) {
    return WaitIn(ctx, presence_, match, n);
  }
  std::vector<events::Message> Messages() {
    std::lock_guard<std::mutex> lk(m_);
    return messages_;
  }
  bool WaitConnected(const kit::Context& ctx) {
    std::unique_lock<std::mutex> lk(m_);
    while (connected_ == 0) {
      if (ctx.IsDone()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  template <class T>
  std::optional<T> WaitIn(const kit::Context& ctx, const std::vector<T>& list,
                          const std::function<bool(const T&)>& match, size_t n = 1) {
    std::unique_lock<std::mutex> lk(m_);
    size_t from = 0, found = 0;
    for (;;) {
      for (; from < list.size(); from++) {
        if (match(list[from]) && ++found == n) return list[from];
      }
      if (ctx.IsDone()) return std::nullopt;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<events::Message> messages_;
  std::vector<events::ChatPresence> presence_;
  int connected_ = 0;
};

// A real chat client of one device, on its own session.db.
struct Peer {
  std::string name;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<chatlane::store::Device> device;
  std::shared_ptr<testsupport::LogCapture> log = testsupport::LogCapture::New();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Client> cli;
};

// The chatrelay program, its standard error appended to a file (it logs
// every client line, more than a pipe holds).
class Relay {
 public:
  Relay(const std::string& data, const std::string& log, const std::vector<std::string>& env)
      : proc_({"/bin/sh", "-c", "exec \"$0\" -data \"$1\" 2>>\"$2\"", CHATRELAY_BIN, data, log}, env) {}
  bool Start() {
    auto line = Json::parse(proc_.ReadStdoutLine(), nullptr, false);
    if (!line.is_object() || !line.contains("url")) return false;
    url_ = line["url"].get<std::string>();
    return true;
  }
  HTTPResult Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return Curl(method, url_ + path, "Bearer " + kToken, body);
  }
  Json CallJSON(const std::string& method, const std::string& path, int want,
                const std::optional<std::string>& body = {}) {
    HTTPResult r = Call(method, path, body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  pid_t pid() const { return proc_.pid(); }
  int Stop() {
    proc_.Signal(SIGTERM);
    return proc_.Wait();
  }
  // SIGKILL to this process (the shell exec'ed the program: same PID).
  void Kill() {
    ::kill(proc_.pid(), SIGKILL);
    proc_.Wait();
  }

 private:
  Process proc_;
  std::string url_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The messages of the burst: 200 in the suite; scripts/check runs the long
// variant with CHATRELAY_E2E_BURST=1000.
int BurstCount() {
  const char* n = std::getenv("CHATRELAY_E2E_BURST");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 200;
}

// Rounds of the kill-and-deliver-again test: 1 in the suite; scripts/check
// runs more with CHATRELAY_E2E_REDELIVER.
int RedeliverRounds() {
  const char* n = std::getenv("CHATRELAY_E2E_REDELIVER");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1;
}

// The texts of the burst: short ones, or with CHATRELAY_E2E_BURST_TEXT=escaped
// (a run of scripts/check's long step) 65,535 characters each that
// "state.json" writes as six-byte escapes, so that a full inbox takes about
// 79 MB of the file.
bool EscapedBurst() {
  const char* kind = std::getenv("CHATRELAY_E2E_BURST_TEXT");
  return kind != nullptr && std::string_view(kind) == "escaped";
}
std::string BurstText(int i) { return EscapedBurst() ? std::string(65535, '<') : "mensagem " + std::to_string(i); }

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testsupport::MediaHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().text();
    host_ = std::move(*h);
    testsupport::FakeChatOptions opts;
    opts.clock = clock_;
    opts.script = testsupport::Script::Default();
    testsupport::IQRule media_conn;
    media_conn.content = chatlane::binary::Nodes{
        Node{"media_conn",
             {{"auth", host_->Auth()}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
             chatlane::binary::Nodes{Node{"host", {{"hostname", host_->Hostname()}}, {}}}}};
    opts.script.iq["w:m"] = media_conn;
    opts.script.iq["privacy"] = testsupport::IQRule{};
    opts.script.iq["md"] = testsupport::IQRule{};
    auto f = FakeChat::Start(std::move(opts));
    ASSERT_TRUE(f.ok()) << f.error().text();
    fake_ = std::move(*f);

    owner_key_ = chatlane::keys::NewKeyPair();
    member_key_ = chatlane::keys::NewKeyPair();
    ASSERT_FALSE(svc().AddAccount(User(kOwner), owner_key_, LIDUser(kOwner)));
    ASSERT_FALSE(svc().AddAccount(User(kMember), member_key_, LIDUser(kMember)));
    ASSERT_FALSE(svc().CreateGroup(kGroup, "Equipe", {User(kOwner), User(kMember)}, {User(kOwner)}));
    ASSERT_FALSE(svc().CreateGroup(kOther, "Outro", {User(kOwner), User(kMember)}, {User(kOwner)}));

    // The gateway's linked device in its session.db, as a pairing leaves it.
    data_ = dir_.path() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    {
      auto c = sqlstore::Container::New(deadline_, data_ + "/session.db", chatlane::waLog::DiscardLogger());
      ASSERT_TRUE(c.ok()) << c.error().text();
      auto d = testsupport::SavePairedDevice(deadline_, **c, owner_key_, Dev(kOwner, 1), LIDDev(kOwner, 1), "Velmo");
      ASSERT_TRUE(d.ok()) << d.error().text();
      ASSERT_FALSE(svc().AddStoreDevice(**d));
      (void)(*c)->Close();
    }
    ca_ = dir_.path() + "/media-ca.pem";
    std::ofstream(ca_) << host_->CAPEM();
    log_ = dir_.path() + "/chatrelay.log";
    member_ = AddPeer(kMember, member_key_, 2);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string log = ReadFile(log_);
      std::cerr << "chatrelay's log (last 20000 bytes):\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
      for (const auto& e : svc().Failures()) std::cerr << "service failure: " << e.detail << "\n";
      for (Peer* p : {member_.get(), phone_.get()}) {
        if (p == nullptr) continue;
        auto lines = p->log->Lines();
        for (size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); i++) {
          std::cerr << p->name << ": " << lines[i] << "\n";
        }
      }
    }
    if (relay_) relay_->Stop();
    relay_.reset();
    for (Peer* p : {member_.get(), phone_.get()}) {
      if (p != nullptr && p->cli) p->cli->Disconnect();
    }
    for (Peer* p : {member_.get(), phone_.get()}) {
      if (p != nullptr) p->cli.reset();
    }
    fake_.reset();
    for (Peer* p : {member_.get(), phone_.get()}) {
      if (p == nullptr) continue;
      p->device.reset();
      if (p->container) (void)p->container->Close();
    }
  }

  testsupport::FakeService& svc() { return fake_->service(); }

  // A linked device of `user` on its own session.db, registered with the
  // service with a stock of prekeys, connected.
  std::unique_ptr<Peer> AddPeer(const std::string& user, const chatlane::keys::KeyPair& account_key, uint16_t device) {
    auto p = std::make_unique<Peer>();
    p->name = user + ":" + std::to_string(device);
    auto c = sqlstore::Container::New(deadline_, dir_.File(p->name + ".db"), chatlane::waLog::DiscardLogger());
    EXPECT_TRUE(c.ok()) << c.error().text();
    p->container = *c;
    auto d = testsupport::SavePairedDevice(deadline_, *p->container, account_key, Dev(user, device),
                                           LIDDev(user, device), "Membro");
    EXPECT_TRUE(d.ok()) << d.error().text();
    p->device = *d;
    EXPECT_FALSE(testsupport::RegisterWithPreKeyStock(deadline_, svc(), *p->device, true));
    chatlane::ServiceSettings service;
    service.ChatURL = fake_->URL();
    service.ServerCertRootKey = fake_->RootKey();
    service.ChatRootCAsPEM = "";
    service.MediaRootCAsPEM = host_->CAPEM();
    p->cli = chatlane::NewClient(p->device, p->log, chatlane::ClientOptions{clock_, nullptr, nullptr}, service);
    p->cli->AddEventHandler([seen = p->seen](const events::Event& e) { seen->Add(e); });
    EXPECT_FALSE(p->cli->Connect());
    EXPECT_TRUE(p->seen->WaitConnected(deadline_)) << p->name;
    return p;
  }

  // Starts the program on the data directory and waits until its client
  // is connected; on the first start also until its prekeys are uploaded.
  void StartRelay() {
    size_t logins = Logins();
    relay_ = std::make_unique<Relay>(data_, log_,
                                     std::vector<std::string>{
                                         "PATH=/usr/bin:/bin",
                                         "TZ=UTC",
                                         "VELMO_WHATSAPP_TOKEN=" + kToken,
                                         "VELMO_WHATSAPP_TEST_ENDPOINT=" + fake_->URL(),
                                         "VELMO_WHATSAPP_TEST_ROOT_KEY=" + kit::HexEncode(fake_->RootKey()),
                                         "VELMO_WHATSAPP_TEST_CA=" + ca_,
                                     });
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(svc()
                    .WaitFor(deadline_,
                             [&, n = size_t{0}](const JournalEntry& e) mutable {
                               return e.kind == Kind::kLogin && e.from == Dev(kOwner, 1) && ++n > logins;
                             })
                    .ok());
    for (;;) {
      Json status = relay_->CallJSON("GET", "/v1/status", 200);
      if (status.value("connected", false)) break;
      ASSERT_FALSE(deadline_.IsDone()) << status.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (svc().PreKeyCount(Dev(kOwner, 1)) <= 0) {
      ASSERT_FALSE(deadline_.IsDone());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  size_t Logins() {
    size_t n = 0;
    for (const auto& e : svc().Journal()) n += e.kind == Kind::kLogin && e.from == Dev(kOwner, 1);
    return n;
  }

  void Allow(const std::vector<JID>& groups) {
    Json body = {{"allowed", Json::array()}};
    for (const JID& g : groups) body["allowed"].push_back(g.String());
    relay_->CallJSON("PUT", "/v1/groups", 200, body.dump());
  }

  // Sends `message` from `p` to `to`; its ID.
  std::string SendFrom(Peer& p, const JID& to, WAMessage message, const std::string& id = {}) {
    std::vector<chatlane::SendOptions> extra;
    if (!id.empty()) {
      chatlane::SendOptions o;
      o.MessageID = id;
      extra.push_back(o);
    }
    auto [res, err] = p.cli->SendMessage(deadline_, to, &message, extra);
    EXPECT_FALSE(err) << err.text();
    return res.ID;
  }
  std::string Say(Peer& p, const JID& to, const std::string& text, const std::string& id = {}) {
    WAMessage m;
    m.set_conversation(text);
    return SendFrom(p, to, std::move(m), id);
  }
  // A press of a quick-reply button, answered as the apps do: a native-flow
  // response carrying the button's parameters.
  std::string Press(Peer& p, const JID& chat, const std::string& params_json) {
    Json params = Json::parse(params_json);
    WAMessage m;
    auto* r = m.mutable_interactiveresponsemessage();
    r->mutable_body()->set_text(params.value("display_text", ""));
    auto* flow = r->mutable_nativeflowresponsemessage();
    flow->set_name("quick_reply");
    flow->set_paramsjson(params_json);
    flow->set_version(1);
    return SendFrom(p, chat, std::move(m));
  }

  // The inbox as "state.json" holds it (written before each receipt).
  std::vector<Json> DiskInbox() {
    Json state = Json::parse(ReadFile(data_ + "/state.json"), nullptr, false);
    std::vector<Json> out;
    if (state.is_object() && state["inbox"].is_array()) {
      for (const auto& item : state["inbox"]) out.push_back(item);
    }
    return out;
  }
  // Waits until the inbox on disk holds an item with `id`.
  std::optional<Json> WaitItem(const std::string& id) {
    for (;;) {
      for (const Json& item : DiskInbox()) {
        if (item.value("id", "") == id) return item;
      }
      if (deadline_.IsDone()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static std::vector<std::string> IDs(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const Json& item : items) out.push_back(item.value("id", ""));
    return out;
  }

  // The member's message `id` from `sender` reacted to with "👀" in `chat`.
  std::optional<events::Message> WaitReaction(Peer& p, const JID& chat, const std::string& id) {
    return p.seen->WaitMessage(deadline_, [&](const events::Message& m) {
      return m.Message->has_reactionmessage() && m.Message->reactionmessage().text() == kEyes &&
             m.Message->reactionmessage().key().id() == id && m.Info.Chat.ToNonAD() == chat;
    });
  }
  // The `n`th chat state `state` of the gateway's account in `chat`.
  bool WaitChatState(Peer& p, const JID& chat, const std::string& state, size_t n = 1) {
    return p.seen
        ->WaitPresence(
            deadline_,
            [&](const events::ChatPresence& cp) {
              return cp.Chat == chat && cp.Sender.ToNonAD() == User(kOwner) && cp.State.str() == state;
            },
            n)
        .has_value();
  }
  // The first message from the gateway's account whose content `match` accepts.
  std::optional<events::Message> WaitFromGateway(Peer& p, const std::function<bool(const WAMessage&)>& match) {
    return p.seen->WaitMessage(deadline_, [&](const events::Message& m) {
      // By its phone number in groups, by its LID in direct chats.
      const JID from = m.Info.Sender.ToNonAD();
      return (from == User(kOwner) || from == LIDUser(kOwner)) && match(*m.Message);
    });
  }
  static bool IsOwnChat(const JID& chat) { return chat.ToNonAD() == User(kOwner) || chat.ToNonAD() == LIDUser(kOwner); }
  // How many copies of message `id` the service handed to `device`.
  size_t Deliveries(const std::string& id, const JID& device) {
    size_t n = 0;
    for (const auto& e : svc().Journal()) {
      n += e.kind == Kind::kDelivered && e.id == id && e.to.ToNonAD() == device.ToNonAD() &&
           e.to.Device == device.Device;
    }
    return n;
  }
  std::vector<Json> Claim() {
    Json r = relay_->CallJSON("POST", "/v1/inbox/claim", 200);
    std::vector<Json> out;
    if (r.is_object() && r["messages"].is_array()) {
      for (const auto& item : r["messages"]) out.push_back(item);
    }
    return out;
  }

  // Each incoming message costs the program a few flushed writes (the
  // session store's and "state.json"'s), so the long burst gets more time.
  kit::Context deadline_ = kit::testing::Deadline(
      BurstCount() > 300 || RedeliverRounds() > 5 || EscapedBurst() ? 840 * kit::kSecond : 200 * kit::kSecond);
  kit::testing::TempDir dir_{"chatrelay-e2e"};
  // The program runs on the real clock, so the service (whose certificates
  // it checks against its clock) and the other clients do too.
  std::shared_ptr<kit::Clock> clock_ = kit::RealClock();
  std::unique_ptr<testsupport::MediaHost> host_;
  std::unique_ptr<FakeChat> fake_;
  chatlane::keys::KeyPair owner_key_, member_key_;
  std::string data_, ca_, log_;
  std::unique_ptr<Peer> member_, phone_;
  std::unique_ptr<Relay> relay_;
};

// One group conversation through the whole gateway: the member's message
// reaches the inbox and gets its "👀"; a claim makes the member see the
// gateway typing; the reply is a quoted reply the member decrypts, and
// "paused" follows. Then buttons and their answer, a document downloaded
// and compared byte for byte, and an approval answered once by its approver.
TEST_F(E2ETest, AGroupConversationWithRepliesButtonsADocumentAndAnApproval) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Json groups = relay_->CallJSON("PUT", "/v1/groups", 200, Json{{"allowed", {kGroup.String()}}}.dump());
  ASSERT_EQ(groups["groups"].size(), 2u) << groups.dump();
  EXPECT_EQ(groups["groups"][0],
            (Json{{"id", kGroup.String()}, {"name", "Equipe"}, {"allowed", true}, {"participants", 2}}));
  EXPECT_EQ(groups["groups"][1]["allowed"], false);

  // 1. The member writes; the item is on disk and the member sees "👀".
  Peer& m = *member_;
  std::string asked = Say(m, kGroup, "Bom dia! Qual o status do deploy?");
  ASSERT_TRUE(WaitReaction(m, kGroup, asked));
  auto claimed = Claim();
  ASSERT_EQ(claimed.size(), 1u);
  Json& item = claimed[0];
  EXPECT_EQ(item["id"], asked);
  EXPECT_EQ(item["chatId"], kGroup.String());
  EXPECT_EQ(item["chatName"], "Equipe");
  EXPECT_EQ(item["senderId"], User(kMember).String());
  EXPECT_EQ(item["text"], "Bom dia! Qual o status do deploy?");
  EXPECT_EQ(item["isGroup"], true);
  EXPECT_NE(item["claimedUntil"], "0001-01-01T00:00:00Z");
  // The claim starts the typing indicator in the group.
  ASSERT_TRUE(WaitChatState(m, kGroup, "composing"));

  // The reply quotes the member's message; "paused" follows it.
  relay_->CallJSON("POST", "/v1/inbox/" + asked + "/reply", 200, Json{{"text", "Em produção desde as 9h."}}.dump());
  auto reply = WaitFromGateway(m, [](const WAMessage& w) { return w.has_extendedtextmessage(); });
  ASSERT_TRUE(reply);
  const auto& ext = reply->Message->extendedtextmessage();
  EXPECT_EQ(reply->Info.Chat, kGroup);
  EXPECT_EQ(ext.text(), "Em produção desde as 9h.");
  EXPECT_EQ(ext.contextinfo().stanzaid(), asked);
  EXPECT_EQ(ext.contextinfo().participant(), User(kMember).String());
  EXPECT_EQ(ext.contextinfo().remotejid(), kGroup.String());
  EXPECT_EQ(ext.contextinfo().quotedmessage().conversation(), "Bom dia! Qual o status do deploy?");
  ASSERT_TRUE(WaitChatState(m, kGroup, "paused"));
  EXPECT_TRUE(DiskInbox().empty());
  EXPECT_TRUE(Claim().empty());

  // 2. Buttons: the member sees a native-flow message and presses one.
  Json sent = relay_->CallJSON(
      "POST", "/v1/buttons", 200,
      Json{{"chatId", kGroup.String()},
           {"text", "Posso fazer o rollback?"},
           {"buttons", {{{"id", "sim"}, {"label", "Sim"}}, {{"id", "nao"}, {"label", "Ainda não, espere um pouco"}}}}}
          .dump());
  std::string buttons_id = sent["messageId"];
  auto shown = WaitFromGateway(m, [](const WAMessage& w) { return w.has_interactivemessage(); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Info.ID, buttons_id);
  const auto& im = shown->Message->interactivemessage();
  EXPECT_EQ(im.body().text(), "Posso fazer o rollback?");
  EXPECT_EQ(im.footer().text(), "Velmo");
  ASSERT_EQ(im.nativeflowmessage().buttons_size(), 2);
  EXPECT_EQ(im.nativeflowmessage().buttons(0).name(), "quick_reply");
  EXPECT_EQ(im.nativeflowmessage().buttons(0).buttonparamsjson(), R"({"display_text":"Sim","id":"sim"})");
  // A label of 27 bytes is cut to 20.
  EXPECT_EQ(im.nativeflowmessage().buttons(1).buttonparamsjson(),
            R"({"display_text":"Ainda não, espere u","id":"nao"})");
  std::string pressed = Press(m, kGroup, im.nativeflowmessage().buttons(1).buttonparamsjson());
  auto answer = WaitItem(pressed);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "Ainda não, espere u");
  EXPECT_EQ((*answer)["chatId"], kGroup.String());
  EXPECT_FALSE(answer->contains("kind"));
  relay_->CallJSON("POST", "/v1/inbox/" + pressed + "/release", 200);

  // 3. A document: uploaded to the media host, downloaded by the member.
  std::string file;
  for (int i = 0; i < 300000; i++)
    file.push_back(static_cast<char>((static_cast<uint32_t>(i) * 7919u + static_cast<uint32_t>(i) / 251u) & 0xffu));
  Json doc = relay_->CallJSON("POST", "/v1/media", 200,
                              Json{{"chatId", kGroup.String()},
                                   {"fileName", "C:\\relatórios\\2026\\deploy.pdf"},
                                   {"mimeType", " application/pdf "},
                                   {"caption", "Relatório do deploy"},
                                   {"dataBase64", kit::Base64Encode(file)}}
                                  .dump());
  auto got = WaitFromGateway(m, [](const WAMessage& w) { return w.has_documentmessage(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Info.ID, doc["messageId"]);
  const auto& dm = got->Message->documentmessage();
  EXPECT_EQ(dm.filename(), "deploy.pdf");
  EXPECT_EQ(dm.title(), "deploy.pdf");
  EXPECT_EQ(dm.mimetype(), "application/pdf");
  EXPECT_EQ(dm.caption(), "Relatório do deploy");
  EXPECT_EQ(dm.filelength(), file.size());
  std::string downloaded;
  ASSERT_FALSE(m.cli->Download(deadline_, chatlane::media::ProtoDownloadable(dm), &downloaded));
  EXPECT_TRUE(downloaded == file) << downloaded.size() << " bytes";
  EXPECT_EQ(host_->CountRequests("POST"), 1u);
  // A large one (a request of more than 8 MiB, whose text the gateway keeps
  // in the request's buffer), with line breaks the route skips in the
  // second: both arrive as sent.
  std::string large;
  for (uint32_t i = 0; i < (7u << 20); i++) large.push_back(static_cast<char>((i * 2654435761u) >> 24));
  for (bool lines : {false, true}) {
    std::string text = kit::Base64Encode(large);
    if (lines) text.insert(1 << 20, "\r\n");
    Json big =
        relay_->CallJSON("POST", "/v1/media", 200,
                         Json{{"chatId", kGroup.String()}, {"fileName", "grande.bin"}, {"dataBase64", text}}.dump());
    const std::string id = big.value("messageId", "");
    auto got_big = m.seen->WaitMessage(
        deadline_, [&](const events::Message& e) { return e.Info.ID == id && e.Message->has_documentmessage(); });
    ASSERT_TRUE(got_big) << big.dump();
    std::string down;
    ASSERT_FALSE(
        m.cli->Download(deadline_, chatlane::media::ProtoDownloadable(got_big->Message->documentmessage()), &down));
    EXPECT_TRUE(down == large) << lines << ": " << down.size() << " bytes";
  }

  // 4. An approval for the member; pressed in another chat (a direct
  // message), then in the group: one "approval" item; pressed again, or an
  // approval named for someone else, nothing.
  Json ap = relay_->CallJSON("POST", "/v1/approvals", 200,
                             Json{{"id", "deploy-42"},
                                  {"chatId", kGroup.String()},
                                  {"title", "Deploy"},
                                  {"body", "Publicar a versão 4.2?"},
                                  {"approveLabel", ""},
                                  {"denyLabel", ""},
                                  {"approverId", User(kMember).String()}}
                                 .dump());
  auto request = WaitFromGateway(m, [&](const WAMessage& w) {
    return w.has_interactivemessage() && w.interactivemessage().body().text() == "Publicar a versão 4.2?";
  });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Info.ID, ap["messageId"]);
  const auto& flow = request->Message->interactivemessage().nativeflowmessage();
  ASSERT_EQ(flow.buttons_size(), 2);
  EXPECT_EQ(flow.buttons(0).buttonparamsjson(), R"({"display_text":"Permitir","id":"approve:deploy-42"})");
  EXPECT_EQ(flow.buttons(1).buttonparamsjson(), R"({"display_text":"Não permitir","id":"deny:deploy-42"})");
  relay_->CallJSON("POST", "/v1/approvals", 200,
                   Json{{"id", "deploy-43"},
                        {"chatId", kGroup.String()},
                        {"body", "Apagar o cache?"},
                        {"approverId", User("5511900000099").String()}}
                       .dump());

  std::string in_direct = Press(m, User(kOwner), flow.buttons(0).buttonparamsjson());
  std::string approved = Press(m, kGroup, flow.buttons(0).buttonparamsjson());
  std::string again = Press(m, kGroup, flow.buttons(0).buttonparamsjson());
  std::string denied_late = Press(m, kGroup, flow.buttons(1).buttonparamsjson());
  std::string not_approver = Press(m, kGroup, R"({"display_text":"Permitir","id":"approve:deploy-43"})");
  // Handled in order: once this one is in, every press before it was seen.
  std::string marker = Say(m, kGroup, "marcador");
  ASSERT_TRUE(WaitItem(marker));
  std::vector<Json> inbox = DiskInbox();
  std::vector<std::string> ids = IDs(inbox);
  EXPECT_EQ(ids, (std::vector<std::string>{pressed, approved, marker}));
  Json& grant = inbox[1];
  EXPECT_EQ(grant["kind"], "approval");
  EXPECT_EQ(grant["approvalId"], "deploy-42");
  EXPECT_EQ(grant["approved"], true);
  EXPECT_EQ(grant["text"], "Permitir");
  EXPECT_EQ(grant["chatName"], "Equipe");
  EXPECT_EQ(grant["senderId"], User(kMember).String());
  for (const auto& id : {in_direct, again, denied_late, not_approver}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
  }
  // A reply to the approval answer only removes it.
  relay_->CallJSON("POST", "/v1/inbox/" + approved + "/reply", 200, Json{{"text", "ok"}}.dump());
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{pressed, marker}));
  EXPECT_TRUE(svc().Failures().empty()) << svc().Failures().front().detail;
  EXPECT_EQ(relay_->Stop(), 0);
  relay_.reset();
}

// The checks at the edges, with the account's phone as a second device of
// the gateway's account: text limits both ways, the account's own chat by
// its LID, a group that is not allowed (its message marked seen), the
// account's own group messages, and direct chats, which are read-only.
TEST_F(E2ETest, LimitsTheOwnChatByItsLIDGroupsNotAllowedAndReadOnlyDirectChats) {
  ASSERT_NO_FATAL_FAILURE(phone_ = AddPeer(kOwner, owner_key_, 0));
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Allow({kGroup});
  Peer& m = *member_;
  Peer& phone = *phone_;
  auto error = [&](const std::string& path, const Json& body) {
    HTTPResult r = relay_->Call("POST", path, body.dump());
    EXPECT_EQ(r.status, 502) << path << " " << r.body;
    return Json::parse(r.body, nullptr, false).value("error", "");
  };

  // Texts from the member: over 65,536 bytes, blank or edited, not taken;
  // exactly 65,536 bytes taken.
  Say(m, kGroup, std::string(65537, 'a'));
  Say(m, kGroup, " \n\t ");
  std::string longest = Say(m, kGroup, std::string(65536, 'b'));
  ASSERT_TRUE(WaitItem(longest));
  EXPECT_EQ(IDs(DiskInbox()), std::vector<std::string>{longest});
  EXPECT_EQ(DiskInbox()[0]["text"].get<std::string>().size(), 65536u);
  Json debug = relay_->CallJSON("GET", "/v1/debug/events", 200)["events"];
  std::vector<std::pair<int64_t, bool>> records;
  for (const auto& e : debug) {
    // (The member's sender-key distributions come as events without text.)
    if (e["chat"] == kGroup.String() && e["textLen"] != 0)
      records.emplace_back(e["textLen"].get<int64_t>(), e["enqueued"].get<bool>());
  }
  EXPECT_EQ(records, (std::vector<std::pair<int64_t, bool>>{{65537, false}, {65536, true}}));

  // Texts to the group: the same limits.
  EXPECT_EQ(error("/v1/send", {{"chatId", kGroup.String()}, {"text", std::string(65537, 'c')}}),
            "a mensagem excede o limite do WhatsApp");
  EXPECT_EQ(error("/v1/send", {{"chatId", kGroup.String()}, {"text", "   "}}), "a mensagem está vazia");
  relay_->CallJSON("POST", "/v1/send", 200,
                   Json{{"chatId", kGroup.String()}, {"text", std::string(65536, 'd')}}.dump());
  auto big = WaitFromGateway(m, [](const WAMessage& w) { return w.conversation().size() == 65536; });
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Message->conversation(), std::string(65536, 'd'));
  Json four = Json::array();
  for (int i = 0; i < 4; i++) four.push_back({{"id", std::to_string(i)}, {"label", "B" + std::to_string(i)}});
  EXPECT_EQ(error("/v1/buttons", {{"chatId", kGroup.String()}, {"text", "Escolha"}, {"buttons", four}}),
            "envie entre 1 e 3 botões");
  EXPECT_EQ(error("/v1/buttons",
                  {{"chatId", kGroup.String()}, {"text", "Escolha"}, {"buttons", {{{"id", "  "}, {"label", "x"}}}}}),
            "todo botão precisa de id e rótulo");
  EXPECT_EQ(relay_
                ->Call("POST", "/v1/approvals",
                       Json{{"id", "a"}, {"chatId", kGroup.String()}, {"body", std::string(4001, 'e')}}.dump())
                .body,
            "{\"error\":\"texto da aprovação muito grande\"}\n");

  // A group that is not allowed: its message is not taken but marked seen,
  // so allowing the group later does not take it when it comes again.
  EXPECT_EQ(error("/v1/send", {{"chatId", kOther.String()}, {"text", "oi"}}),
            "este agente não tem autorização para responder neste grupo");
  Say(m, kOther, "ninguém me ouve", "3EB0NOTALLOWED0001");
  // Its receipt leaves once the gateway has handled it.
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [&](const JournalEntry& e) {
                             return e.kind == Kind::kReceipt && e.from == Dev(kOwner, 1) &&
                                    e.id == "3EB0NOTALLOWED0001";
                           })
                  .ok());
  Allow({kGroup, kOther});
  Say(m, kOther, "ninguém me ouve", "3EB0NOTALLOWED0001");
  std::string heard = Say(m, kOther, "agora sim");
  ASSERT_TRUE(WaitItem(heard));
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{longest, heard}));
  EXPECT_EQ(DiskInbox()[1]["chatName"], "Outro");

  // The account's own message in an allowed group (from its phone) is not
  // taken; the member's next one is.
  Say(phone, kGroup, "eu mesmo");
  std::string after_own = Say(m, kGroup, "depois do dono");
  ASSERT_TRUE(WaitItem(after_own));
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{longest, heard, after_own}));

  // Direct chats are read-only: nothing is sent and the member's direct
  // message is not taken; an approval may go to a direct chat.
  EXPECT_EQ(error("/v1/send", {{"chatId", User(kMember).String()}, {"text", "oi"}}),
            "o agente só envia para grupos autorizados; conversas diretas são apenas leitura");
  EXPECT_EQ(error("/v1/buttons",
                  {{"chatId", User(kMember).String()}, {"text", "oi"}, {"buttons", {{{"id", "a"}, {"label", "A"}}}}}),
            "mensagens interativas do agente são enviadas apenas para grupos autorizados");
  Say(m, User(kOwner), "posso falar direto?");
  std::string after_direct = Say(m, kGroup, "depois do direto");
  ASSERT_TRUE(WaitItem(after_direct));
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{longest, heard, after_own, after_direct}));
  Json ap =
      relay_->CallJSON("POST", "/v1/approvals", 200,
                       Json{{"id", "pix-7"}, {"chatId", User(kMember).String()}, {"body", "Confirma o pix?"}}.dump());
  auto request = WaitFromGateway(m, [](const WAMessage& w) {
    return w.has_interactivemessage() && w.interactivemessage().body().text() == "Confirma o pix?";
  });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Info.ID, ap["messageId"]);
  EXPECT_FALSE(request->Info.IsGroup);
  // The member answers from the direct chat, which its client addresses by
  // LID (its phone number beside it): the approval named by phone number
  // takes the answer.
  std::string pix =
      Press(m, User(kOwner), request->Message->interactivemessage().nativeflowmessage().buttons(0).buttonparamsjson());
  auto pix_item = WaitItem(pix);
  ASSERT_TRUE(pix_item);
  EXPECT_EQ((*pix_item)["kind"], "approval");
  EXPECT_EQ((*pix_item)["approvalId"], "pix-7");
  EXPECT_EQ((*pix_item)["approved"], true);
  EXPECT_EQ((*pix_item)["isGroup"], false);

  // The own chat by its LID: the phone's note is taken as the own chat's,
  // its reaction goes to the chat of the phone number, and buttons to the
  // LID reach the phone there too.
  std::string note = Say(phone, LIDUser(kOwner), "lembrete: revisar o PR");
  auto self_item = WaitItem(note);
  ASSERT_TRUE(self_item);
  EXPECT_EQ((*self_item)["chatName"], "Você");
  EXPECT_EQ((*self_item)["isSelf"], true);
  EXPECT_EQ((*self_item)["isGroup"], false);
  EXPECT_EQ((*self_item)["text"], "lembrete: revisar o PR");
  // The reaction goes to the own chat (the client addresses it by the LID,
  // with the phone number beside it), one copy for the phone.
  auto seen_note = phone.seen->WaitMessage(deadline_, [&](const events::Message& e) {
    return e.Message->has_reactionmessage() && e.Message->reactionmessage().key().id() == note &&
           e.Message->reactionmessage().text() == kEyes;
  });
  ASSERT_TRUE(seen_note);
  EXPECT_TRUE(IsOwnChat(seen_note->Info.Chat)) << seen_note->Info.Chat.String();
  EXPECT_EQ(Deliveries(seen_note->Info.ID, Dev(kOwner, 0)), 1u);
  EXPECT_EQ(Deliveries(note, Dev(kOwner, 1)), 1u);
  Json own_buttons = relay_->CallJSON(
      "POST", "/v1/buttons", 200,
      Json{{"chatId", LIDUser(kOwner).String()}, {"text", "Feito?"}, {"buttons", {{{"id", "ok"}, {"label", "Feito"}}}}}
          .dump());
  auto on_phone = phone.seen->WaitMessage(deadline_, [&](const events::Message& e) {
    return e.Message->has_interactivemessage() && e.Info.ID == own_buttons["messageId"];
  });
  ASSERT_TRUE(on_phone);
  EXPECT_TRUE(IsOwnChat(on_phone->Info.Chat)) << on_phone->Info.Chat.String();
  EXPECT_EQ(Deliveries(on_phone->Info.ID, Dev(kOwner, 0)), 1u);
  // A reply to the own chat's item removes it and sends nothing.
  relay_->CallJSON("POST", "/v1/inbox/" + note + "/reply", 200, Json{{"text", "ok"}}.dump());
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{longest, heard, after_own, after_direct, pix}));
  EXPECT_EQ(error("/v1/send", {{"chatId", User(kOwner).String()}, {"text", "oi"}}),
            "o agente só envia para grupos autorizados; conversas diretas são apenas leitura");
  EXPECT_EQ(relay_->Stop(), 0);
  relay_.reset();
}

// The receipts of the service's journal that the gateway's device sent for
// incoming messages (delivery receipts and message acks; a retry receipt
// asks for the message again and does not count), by message ID.
std::set<std::string> Acknowledged(const std::vector<JournalEntry>& journal, const JID& device) {
  std::set<std::string> out;
  for (const auto& e : journal) {
    if (e.from != device) continue;
    if (e.kind == Kind::kReceipt && e.detail != "retry") {
      out.insert(e.id);
      for (const Node& list : e.node.GetChildren()) {
        if (list.Tag.view() != "list") continue;
        for (const Node& item : list.GetChildren()) out.insert(item.AttrGetter().OptionalString("id"));
      }
    } else if (e.kind == Kind::kClientAck && e.detail == "message") {
      out.insert(e.id);
    }
  }
  return out;
}

// A graceful restart with claimed items loses none and keeps their leases;
// then SIGKILL in the middle of a burst: what the service saw acknowledged
// is on disk once, and after a restart the rest comes in with no item twice.
TEST_F(E2ETest, ARestartLosesNoItemAndAKillDuringABurstKeepsEachAcknowledgedMessageOnce) {
  svc().RedeliverUnanswered(true);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Allow({kGroup});
  Peer& m = *member_;

  std::string first = Say(m, kGroup, "primeira");
  std::string second = Say(m, kGroup, "segunda");
  ASSERT_TRUE(WaitItem(first));
  ASSERT_TRUE(WaitItem(second));
  ASSERT_EQ(Claim().size(), 2u);
  EXPECT_EQ(relay_->Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  std::string third = Say(m, kGroup, "terceira");
  ASSERT_TRUE(WaitItem(third));
  // The leases of the first two outlived the restart.
  auto claimed = Claim();
  ASSERT_EQ(IDs(claimed), std::vector<std::string>{third});
  EXPECT_EQ(IDs(DiskInbox()), (std::vector<std::string>{first, second, third}));
  for (const auto& id : {first, second, third}) {
    relay_->CallJSON("POST", "/v1/inbox/" + id + "/reply", 200, Json{{"text", "visto: " + id}}.dump());
  }
  auto quoted = WaitFromGateway(m, [&](const WAMessage& w) {
    return w.has_extendedtextmessage() && w.extendedtextmessage().contextinfo().stanzaid() == first;
  });
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Message->extendedtextmessage().contextinfo().quotedmessage().conversation(), "primeira");
  EXPECT_TRUE(DiskInbox().empty());

  // The burst: the member sends without waiting for the gateway; once the
  // service has seen a tenth of them acknowledged, the program is killed.
  const int count = BurstCount();
  const size_t kill_after = static_cast<size_t>(count) / 10;
  std::vector<std::string> ids;
  for (int i = 0; i < count; i++) {
    std::string n = std::to_string(i);
    ids.push_back("3EB0BURST" + std::string(6 - std::min<size_t>(6, n.size()), '0') + n);
  }
  const std::set<std::string> burst(ids.begin(), ids.end());
  const JID gw = Dev(kOwner, 1);
  std::thread sender([&] {
    for (int i = 0; i < count; i++) Say(m, kGroup, BurstText(i), ids[i]);
  });
  // Killed once a tenth is acknowledged and more have been handed to the
  // program than it has acknowledged (stanzas in flight).
  std::set<std::string> delivered_before, acked_before;
  auto seen = svc().WaitFor(deadline_, [&](const JournalEntry& e) {
    if (e.kind == Kind::kDelivered && e.to == gw && burst.count(e.id) != 0) delivered_before.insert(e.id);
    if (e.from == gw && (e.kind == Kind::kReceipt || e.kind == Kind::kClientAck)) {
      for (const auto& id : Acknowledged({e}, gw)) {
        if (burst.count(id) != 0) acked_before.insert(id);
      }
    }
    return acked_before.size() >= kill_after && delivered_before.size() > acked_before.size();
  });
  relay_->Kill();
  ASSERT_TRUE(seen.ok());
  // What the service saw acknowledged before the kill, and what the
  // program left on disk.
  std::set<std::string> acked, delivered;
  for (const auto& e : svc().Journal()) {
    if (e.kind == Kind::kDelivered && e.to == gw && burst.count(e.id) != 0) delivered.insert(e.id);
  }
  for (const auto& id : Acknowledged(svc().Journal(), gw)) {
    if (burst.count(id) != 0) acked.insert(id);
  }
  std::vector<std::string> on_disk = IDs(DiskInbox());
  std::set<std::string> unique(on_disk.begin(), on_disk.end());
  EXPECT_EQ(unique.size(), on_disk.size()) << "an item twice on disk";
  ASSERT_LT(on_disk.size(), 200u) << "the inbox filled up before the kill; nothing is checked below";
  for (const auto& id : acked) EXPECT_EQ(unique.count(id), 1u) << id << " acknowledged but not on disk";
  RecordProperty("delivered_before_kill", std::to_string(delivered.size()));
  RecordProperty("acknowledged_before_kill", std::to_string(acked.size()));
  RecordProperty("on_disk_at_kill", std::to_string(on_disk.size()));

  // The restart: the unanswered ones come again, the rest follows.
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  sender.join();
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [&, got = std::set<std::string>()](const JournalEntry& e) mutable {
                             for (const auto& id : Acknowledged({e}, gw)) {
                               if (burst.count(id) != 0) got.insert(id);
                             }
                             return got.size() == burst.size();
                           })
                  .ok());
  // The inbox keeps the newest 200, each once; every message came in once
  // only (one reaction each at most).
  std::vector<std::string> final_ids = IDs(DiskInbox());
  std::set<std::string> final_unique(final_ids.begin(), final_ids.end());
  EXPECT_EQ(final_ids.size(), std::min<size_t>(200, burst.size()));
  EXPECT_EQ(final_unique.size(), final_ids.size());
  for (const auto& id : final_ids) EXPECT_EQ(burst.count(id), 1u) << id;
  // A burst the inbox holds whole is in it whole.
  if (burst.size() <= 200) {
    EXPECT_EQ(final_unique, burst);
  }
  std::map<std::string, int> reactions;
  for (const auto& e : m.seen->Messages()) {
    if (e.Message->has_reactionmessage()) reactions[e.Message->reactionmessage().key().id()]++;
  }
  // The reaction to an item does not wait for its write: with the long
  // escaped texts a write lasts long enough that the kill can fall after
  // the reaction of a message in flight and before its write. Not
  // acknowledged, that message comes again after the restart and is
  // reacted to again, once in the inbox all the same (checked above).
  for (const auto& [id, n] : reactions) {
    EXPECT_LE(n, EscapedBurst() && acked.count(id) == 0 ? 2 : 1) << id << " taken in twice";
  }
  // The messages in flight at the kill were handed over again: each one the
  // service handed to the killed connection and did not see acknowledged
  // before the restart logged in. (The program may still get every receipt
  // out between the moment seen above and the kill; then none is in flight.)
  const std::vector<JournalEntry> journal = svc().Journal();
  auto relogin = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& e) {
    return e.kind == Kind::kLogin && e.from == gw && e.seq > seen->seq;
  });
  ASSERT_NE(relogin, journal.end());
  const std::vector<JournalEntry> before_restart(journal.begin(), relogin);
  std::set<std::string> in_flight;
  for (const auto& e : before_restart) {
    if (e.kind == Kind::kDelivered && e.to == gw && burst.count(e.id) != 0) in_flight.insert(e.id);
  }
  for (const auto& id : Acknowledged(before_restart, gw)) in_flight.erase(id);
  std::map<std::string, int> handed;
  for (const auto& e : journal) {
    if (e.kind == Kind::kDelivered && e.to == gw && burst.count(e.id) != 0) handed[e.id]++;
  }
  RecordProperty("in_flight_at_kill", std::to_string(in_flight.size()));
  for (const auto& id : in_flight) EXPECT_GT(handed[id], 1) << id << " was in flight at the kill and never came again";
  EXPECT_EQ(relay_->Stop(), 0);
  relay_.reset();
}

// Decrypted plaintexts still in the event buffer of a session.db; -1 when
// it cannot be read.
int BufferedPlaintexts(const std::string& db) {
  sqlite3* h = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM chatlane_event_buffer WHERE plaintext IS NOT NULL", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// SIGKILL the moment the service sees the receipt of the last of six
// messages (the receipt may be lost with the connection, so the service may
// deliver them again). After the restart the host claims and answers the
// six, then the service hands all six over again: none comes back into the
// inbox, and no plaintext of a receipted message stays in session.db. The
// kill is repeated CHATRELAY_E2E_REDELIVER times (scripts/check's long
// step), once in the suite.
TEST_F(E2ETest, AKillAsTheReceiptLeavesAndADeliveryAgainAfterTheAnswersTakeNothingTwice) {
  const int rounds = RedeliverRounds();
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Allow({kGroup});
  Peer& m = *member_;
  const JID gw = Dev(kOwner, 1);
  // Times the service saw message `id` acknowledged by the gateway.
  auto acks = [&](const std::string& id) {
    size_t n = 0;
    for (const auto& e : svc().Journal()) n += Acknowledged({e}, gw).count(id);
    return n;
  };
  // The delivery receipts of the gateway the service saw (a plain ack
  // after a failed decryption is not one).
  auto receipted = [&](const JournalEntry& e) {
    return e.kind == Kind::kReceipt ? Acknowledged({e}, gw) : std::set<std::string>();
  };
  int left_at_kill = 0;
  for (int round = 0; round < rounds; round++) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; i++) ids.push_back("3EB0AGAIN" + std::to_string(1000 + round) + std::to_string(i));
    const pid_t pid = relay_->pid();
    for (int i = 0; i < 6; i++) Say(m, kGroup, "pergunta " + std::to_string(round) + "." + std::to_string(i), ids[i]);
    auto seen = svc().WaitFor(deadline_, [&](const JournalEntry& e) {
      if (receipted(e).count(ids.back()) == 0) return false;
      ::kill(pid, SIGKILL);
      return true;
    });
    relay_->Kill();
    ASSERT_TRUE(seen.ok()) << "round " << round;
    std::set<std::string> got;
    for (const auto& e : svc().Journal()) {
      for (const auto& id : receipted(e)) got.insert(id);
    }
    size_t unreceipted = 0;
    for (const auto& id : ids) unreceipted += got.count(id) == 0;
    // Two payloads at most a message (the sender key's and the group's).
    const int left = BufferedPlaintexts(data_ + "/session.db");
    EXPECT_LE(left, static_cast<int>(2 * unreceipted))
        << "round " << round << ": plaintexts of receipted messages left in session.db";
    left_at_kill += std::max(left, 0);
    const std::vector<std::string> on_disk = IDs(DiskInbox());
    const std::set<std::string> disk(on_disk.begin(), on_disk.end());
    ASSERT_EQ(disk.size(), on_disk.size()) << "round " << round;
    for (const auto& id : ids) {
      if (got.count(id) != 0) {
        ASSERT_EQ(disk.count(id), 1u) << id << " receipted but not on disk";
      }
    }

    // After the restart the host answers what is in the inbox.
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    std::set<std::string> answered;
    while (answered.size() < disk.size()) {
      for (const Json& item : Claim()) {
        const std::string id = item.value("id", "");
        relay_->CallJSON("POST", "/v1/inbox/" + id + "/reply", 200, Json{{"text", "visto"}}.dump());
        EXPECT_TRUE(answered.insert(id).second) << id << " claimed twice";
      }
      ASSERT_FALSE(deadline_.IsDone()) << answered.size() << " answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(answered, disk);
    ASSERT_TRUE(DiskInbox().empty());
    // The service hands all six over again; each is answered again.
    std::map<std::string, size_t> before;
    for (const auto& id : ids) before[id] = acks(id);
    for (const auto& id : ids) ASSERT_FALSE(svc().DeliverAgain(gw, id)) << id;
    for (const auto& id : ids) {
      while (acks(id) <= before[id]) {
        ASSERT_FALSE(deadline_.IsDone()) << id << " not acknowledged again";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // Only what never reached the disk is taken in now, once.
    std::vector<std::string> want;
    for (const auto& id : ids) {
      if (disk.count(id) == 0) want.push_back(id);
    }
    EXPECT_EQ(IDs(DiskInbox()), want) << "round " << round << ": an answered message came back";
    for (const Json& item : Claim()) {
      relay_->CallJSON("POST", "/v1/inbox/" + item.value("id", "") + "/reply", 200, Json{{"text", "visto"}}.dump());
    }
  }
  RecordProperty("plaintexts_left_at_kill", std::to_string(left_at_kill));
  EXPECT_EQ(relay_->Stop(), 0);
  relay_.reset();
  // Every stanza was answered: no plaintext is left.
  EXPECT_EQ(BufferedPlaintexts(data_ + "/session.db"), 0);
}

// 43 texts of 65,535 characters that "state.json" writes as six-byte
// escapes ('<' as \u003c), then a short one: the state grows past 16 MiB,
// and every message is still written before its receipt leaves; an ID no
// inbox route could carry is receipted and left out.
TEST_F(E2ETest, LongEscapedTextsAndAnOverlongIDNeverStopTheReceipts) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Allow({kGroup});
  Peer& m = *member_;
  const JID gw = Dev(kOwner, 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 43; i++) ids.push_back(Say(m, kGroup, std::string(65535, '<')));
  const std::string overlong = Say(m, kGroup, "longo", "3EB0" + std::string(70000, 'A'));
  ids.push_back(Say(m, kGroup, "depois"));
  const std::set<std::string> wanted(ids.begin(), ids.end());
  ASSERT_TRUE(svc()
                  .WaitFor(deadline_,
                           [&, got = std::set<std::string>()](const JournalEntry& e) mutable {
                             for (const auto& id : Acknowledged({e}, gw)) {
                               if (wanted.count(id) != 0 || id == overlong) got.insert(id);
                             }
                             return got.size() == wanted.size() + 1;
                           })
                  .ok());
  EXPECT_EQ(IDs(DiskInbox()), ids);
  EXPECT_GT(std::filesystem::file_size(data_ + "/state.json"), size_t{16} << 20);
  const std::string log = ReadFile(log_);
  EXPECT_EQ(log.find("não foi possível salvar o estado"), std::string::npos);
  EXPECT_NE(log.find("mensagem com ID longo demais (70004 bytes"), std::string::npos);
  relay_->CallJSON("POST", "/v1/inbox/" + ids.back() + "/reply", 200, Json{{"text", "ok"}}.dump());
  EXPECT_EQ(DiskInbox().size(), 43u);
  EXPECT_EQ(relay_->Stop(), 0);
  relay_.reset();
}

}  // namespace
}  // namespace chatrelay
