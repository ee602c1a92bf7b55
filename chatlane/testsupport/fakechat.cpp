/*
 * Plays the service's side of chat connections for tests, one serving task per accepted socket.
 * AcceptLoop pairs each socket with a script and starts Serve, which runs the Noise handshake,
 * sends the login outcome, then reads stanzas until the connection ends. What the client sends
 * passes through Record into a list guarded by m_, where test threads wait on a condition
 * variable. What goes back passes through QueueNode, which send_mu_ serialises. The two meet in
 * Handshake, which takes both locks to publish the session that later sends and reads depend on.
 */
#include "chatlane/testsupport/fakechat.h"

#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/socket/noisehandshake.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/types/jid.h"
#include "kit/format.h"

namespace chatlane::testsupport {

using binary::Node;
using binary::Nodes;
using binary::Value;

// ---- stanzas ----

Script Script::Default() {
  Script s;
  s.iq["w:p"] = IQRule{};
  s.iq["passive"] = IQRule{};
  // This sits in fallback_iq and not in iq because ReadLoop asks the service between the two. A
  // bound device's "encrypt" query can thus be handled from the service's state, and the 501 goes
  // out when the service does not take it.
  s.fallback_iq["encrypt"] = IQRule{IQRule::Kind::kError, {}, 501, "feature-not-implemented", {}};
  return s;
}

namespace {

Node WithExtra(Node n, const binary::AttrMap& extra) {
  for (const auto& [k, v] : extra) n.Attrs.Set(k, v);
  return n;
}

}  // namespace

Node SuccessNode(kit::Time server_time, binary::AttrMap extra) {
  return WithExtra(Node{"success", {{"t", server_time.Unix()}}, {}}, extra);
}

Node FailureNode(int reason, binary::AttrMap extra) {
  return WithExtra(Node{"failure", {{"reason", int64_t{reason}}}, {}}, extra);
}

// An empty argument leaves out its attribute or child, so two empty ones give a bare stream:error
// node.
Node StreamErrorNode(std::string_view code, std::string_view conflict) {
  Node n{"stream:error", {}, {}};
  if (!code.empty()) n.Attrs.Set("code", Value(code));
  if (!conflict.empty()) n.Content = Nodes{Node{"conflict", {{"type", Value(conflict)}}, {}}};
  return n;
}

Node IBNode(Nodes children) { return Node{"ib", {}, std::move(children)}; }

namespace {

Node ReplyTo(const Node& query, std::string_view type, Value content) {
  Node r{"iq", {{"type", Value(type)}, {"from", types::UserServerJID}}, std::move(content)};
  // The id is copied as the Value it arrived in, without conversion, so the client can match the
  // reply to its query. A query without an id gets a reply without one.
  if (const Value* id = query.Attrs.Find("id")) r.Attrs.Set("id", *id);
  return r;
}

}  // namespace

Node IQResultNode(const Node& query, Value content) { return ReplyTo(query, "result", std::move(content)); }

Node IQErrorNode(const Node& query, int code, std::string_view text) {
  Node err{"error", {{"code", int64_t{code}}}, {}};
  if (!text.empty()) err.Attrs.Set("text", Value(text));
  return ReplyTo(query, "error", Nodes{std::move(err)});
}

std::string IQNamespace(const Node& node) {
  if (node.Tag.view() != "iq") return {};
  const Value* ns = node.Attrs.Find("xmlns");
  // An xmlns that is not held as text counts as no namespace. ReadLoop relies on the empty result
  // to skip the rule lookup.
  if (ns == nullptr || ns->Text() == nullptr) return {};
  return std::string(ns->Text()->view());
}

// ---- one connection ----

FakeChatConn::FakeChatConn(int index, Script script, std::shared_ptr<ServerConn> conn,
                           std::shared_ptr<kit::Clock> clock)
    : index_(index), script_(std::move(script)), conn_(std::move(conn)), clock_(std::move(clock)) {}

FakeChatConn::~FakeChatConn() { StopTimers(); }

kit::Error FakeChatConn::WaitHandshake(const kit::Context& ctx) {
  // An error here comes from the wait itself, such as a context that ended first. The handshake's
  // own result is read afterwards under m_, since Serve stores it before setting the event.
  if (kit::Error e = handshake_done_.Wait(ctx)) return e;
  std::lock_guard<std::mutex> lk(m_);
  return handshake_err_;
}

std::string FakeChatConn::ClientStatic() const {
  std::lock_guard<std::mutex> lk(m_);
  return client_static_;
}

WAWebProtobufsWa6::ClientPayload FakeChatConn::Payload() const {
  std::lock_guard<std::mutex> lk(m_);
  return payload_;
}

bool FakeChatConn::IsLogin() const {
  std::lock_guard<std::mutex> lk(m_);
  // Tests for the presence of the field, not its value. Before the handshake has stored a payload
  // the answer is false.
  return payload_.has_username();
}

kit::Result<std::shared_ptr<socket::WriteOp>> FakeChatConn::QueueNode(const Node& node) {
  // Encoding happens before the lock is taken, so a node that cannot be encoded fails without
  // touching the session or holding up other senders.
  std::string data = TRY(binary::Marshal(node));
  // Held across QueueFrame so that frames are encrypted and queued as one step. Noise transport
  // ciphers count their messages, so two senders whose frames left in another order than they were
  // encrypted would break decryption at the client.
  std::lock_guard<std::mutex> lk(send_mu_);
  if (!noise_) return kit::NewError("fake chat connection: no handshake yet");
  return noise_->QueueFrame(data);
}

// Reports a failure to encode or queue the node. The outcome of the write itself is dropped with
// the op; use SendNode where that matters.
kit::Error FakeChatConn::Post(const Node& node) {
  auto op = TRY(QueueNode(node));
  (void)op;
  return {};
}

std::optional<types::JID> FakeChatConn::Device() const {
  std::lock_guard<std::mutex> lk(m_);
  return device_;
}

void FakeChatConn::SetDevice(const types::JID& device) {
  std::lock_guard<std::mutex> lk(m_);
  device_ = device;
}

kit::Error FakeChatConn::SendNode(const kit::Context& ctx, const Node& node) {
  auto op = TRY(QueueNode(node));
  // Two different failures are possible: the wait can end early, and a write that did finish can
  // carry its own error in the op.
  if (kit::Error e = op->Wait(ctx)) return e;
  return op->err;
}

// Scans the recorded nodes for the first untaken match, then sleeps until Record, MarkEnded or the
// context wakes it. The match function runs with m_ held, so it must not call methods of this
// connection that lock m_, such as Received or Payload.
kit::Result<Node> FakeChatConn::WaitForNode(const kit::Context& ctx, const std::function<bool(const Node&)>& match) {
  // Registered before m_ is locked, because the callback locks it too. Taking the lock there means
  // a cancellation cannot slip in between the context check below and the wait, which would lose
  // the wakeup.
  kit::Subscription sub = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(m_);
  // Survives the wakeups, so each node is offered to match at most once per call. Indices stay
  // valid because received_ only grows. With five nodes scanned and a sixth arriving, the next
  // pass looks at index 5 alone.
  size_t from = 0;
  for (;;) {
    for (; from < received_.size(); from++) {
      if (!taken_[from] && match(received_[from])) {
        taken_[from] = true;
        return received_[from];
      }
    }
    // Checked after the scan, so nodes that arrived before the end are still handed out. The same
    // holds for a context that is already done: a waiting match wins over the error.
    if (over_) return ErrConnEnded;
    if (kit::Error e = ctx.Err()) return e;
    cv_.wait(lk);
  }
}

kit::Result<Node> FakeChatConn::ReadNode(const kit::Context& ctx) {
  return WaitForNode(ctx, [](const Node&) { return true; });
}

kit::Result<Node> FakeChatConn::WaitForIQ(const kit::Context& ctx, std::string_view xmlns) {
  // Matches on the namespace alone, whatever the iq's type. An empty xmlns would also match nodes
  // that are not iqs, as IQNamespace returns empty for them.
  return WaitForNode(ctx, [xmlns](const Node& n) { return IQNamespace(n) == xmlns; });
}

kit::Error FakeChatConn::ReplyIQ(const kit::Context& ctx, const Node& query, Value content) {
  return SendNode(ctx, IQResultNode(query, std::move(content)));
}

kit::Error FakeChatConn::ReplyIQError(const kit::Context& ctx, const Node& query, int code, std::string_view text) {
  return SendNode(ctx, IQErrorNode(query, code, text));
}

std::vector<Node> FakeChatConn::Received() const {
  std::lock_guard<std::mutex> lk(m_);
  return received_;
}

kit::Error FakeChatConn::Close(uint16_t code) { return conn_->Close(code); }
kit::Error FakeChatConn::Drop() { return conn_->Drop(); }

kit::Result<int> FakeChatConn::WaitEnded(const kit::Context& ctx) {
  // The ended event is set after ReadLoop has returned, so once this wait succeeds the list of
  // received nodes is complete.
  if (kit::Error e = ended_.Wait(ctx)) return e;
  return conn_->WaitClosed(ctx);
}

void FakeChatConn::Record(Node node, bool taken) {
  std::lock_guard<std::mutex> lk(m_);
  received_.push_back(std::move(node));
  // Runs parallel to received_: both grow under the same lock, and index i in one belongs to index
  // i in the other.
  taken_.push_back(taken);
  cv_.notify_all();
  NoteChange();
}

void FakeChatConn::Answer(const Node& query, const IQRule& rule) {
  if (rule.kind == IQRule::Kind::kUnanswered) return;
  Node reply = rule.kind == IQRule::Kind::kError ? IQErrorNode(query, rule.error_code, rule.error_text)
                                                 : IQResultNode(query, rule.content);
  // A zero or negative delay is answered on the calling task, so the reply is queued before
  // ReadLoop reads the next frame.
  if (rule.delay <= kit::Duration()) {
    (void)QueueNode(reply);
    return;
  }
  // Later, on the service's clock. The timer holds the connection weakly:
  // a connection gone by then answers nothing.
  std::weak_ptr<FakeChatConn> weak = weak_from_this();
  auto timer = clock_->AfterFunc(rule.delay, [weak, reply = std::move(reply)] {
    if (auto self = weak.lock()) (void)self->QueueNode(reply);
  });
  std::lock_guard<std::mutex> lk(m_);
  // StopTimers may have run between the creation of the timer and this lock. Its sweep could not
  // see this timer, so it is stopped here instead of being stored.
  if (timers_stopped_) {
    timer->Stop();
    return;
  }
  timers_.push_back(std::move(timer));
}

void FakeChatConn::StopTimers() {
  std::vector<std::unique_ptr<kit::Timer>> timers;
  {
    std::lock_guard<std::mutex> lk(m_);
    timers_stopped_ = true;
    // Moves the timers out so that they are stopped without m_ held. The flag set in the same
    // locked step makes Answer refuse later ones, and a second call finds an empty list.
    timers.swap(timers_);
  }
  for (auto& t : timers) t->Stop();
}

// Ends the transport and nothing else. The serving task notices through its next read or its wait
// for the close, and goes on to MarkEnded from there.
void FakeChatConn::Cut() {
  if (script_.cut_kind == CutKind::kClose) {
    (void)conn_->Close(1000);
  } else {
    (void)conn_->Drop();
  }
}

void FakeChatConn::MarkEnded() {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (!handshake_done_.IsSet() && !handshake_err_) handshake_err_ = ErrConnEnded;
    // Set under m_ before the notify, so a reader in WaitForNode either sees it after its scan or
    // is already asleep and gets woken.
    over_ = true;
    cv_.notify_all();
  }
  handshake_done_.Set();
  ended_.Set();
  NoteChange();
}

// ---- the service ----

kit::Result<std::unique_ptr<FakeChat>> FakeChat::Start(FakeChatOptions opts) {
  std::unique_ptr<FakeChat> fc(new FakeChat());
  fc->clock_ = opts.clock ? opts.clock : kit::RealClock();
  fc->service_ = std::make_unique<FakeService>(fc->clock_);
  fc->ca_ = CertAuthority::New();
  fc->static_ = NewKeyPair();
  fc->standing_ = std::move(opts.script);
  fc->server_ = TRY(LoopbackServer::Start(std::move(opts.server)));
  FakeChat* self = fc.get();
  // Started last, since the loop uses the server, clock, keys and scripts set above. The raw
  // pointer stays good when the unique_ptr is moved to the caller, and the destructor closes the
  // tasks before anything they use goes.
  fc->tasks_.Go("fake chat accept", [self](const kit::Context& ctx) { self->AcceptLoop(ctx); });
  return fc;
}

FakeChat::~FakeChat() {
  // The tasks go first because they hold a pointer to this object. Connections are shared with
  // tests and may outlive it, so their delayed answers are stopped explicitly before the server is
  // released.
  tasks_.Close();
  accepted_.Close();
  for (auto& c : Conns()) c->StopTimers();
  server_.reset();
}

void FakeChat::SetScript(Script script) {
  std::lock_guard<std::mutex> lk(m_);
  standing_ = std::move(script);
}

void FakeChat::QueueScript(Script script) {
  std::lock_guard<std::mutex> lk(m_);
  queued_.push_back(std::move(script));
}

Script FakeChat::TakeScript() {
  std::lock_guard<std::mutex> lk(m_);
  if (queued_.empty()) return standing_;
  // Each queued script serves one connection, while the standing one is copied out and stays. With
  // A and B queued and S standing, four connections get A, B, S, S.
  Script s = std::move(queued_.front());
  queued_.pop_front();
  return s;
}

kit::Result<std::shared_ptr<FakeChatConn>> FakeChat::NextConn(const kit::Context& ctx) { return accepted_.Recv(ctx); }

std::vector<std::shared_ptr<FakeChatConn>> FakeChat::Conns() {
  std::lock_guard<std::mutex> lk(m_);
  return conns_;
}

void FakeChat::AcceptLoop(const kit::Context& ctx) {
  for (int index = 0;; index++) {
    auto sc = server_->Accept(ctx);
    if (!sc.ok()) return;
    std::shared_ptr<FakeChatConn> conn(new FakeChatConn(index, TakeScript(), *sc, clock_));
    {
      // Listed before it is offered to NextConn or served, so a connection a test holds is already
      // in Conns().
      std::lock_guard<std::mutex> lk(m_);
      conns_.push_back(conn);
    }
    (void)accepted_.TrySend(conn);
    tasks_.Go("fake chat connection", [this, conn](const kit::Context& c) { Serve(c, conn); });
  }
}

void FakeChat::Serve(const kit::Context& ctx, const std::shared_ptr<FakeChatConn>& conn) {
  kit::Error err = Handshake(ctx, *conn);
  {
    // The result must be stored before the event is set, as WaitHandshake reads it right after
    // waking.
    std::lock_guard<std::mutex> lk(conn->m_);
    conn->handshake_err_ = err;
  }
  conn->handshake_done_.Set();
  if (!err) {
    const Script& s = conn->script_;
    if (s.cut == CutPoint::kAfterClientFinish) {
      conn->Cut();
    } else {
      // A login of a registered device must come with its noise key.
      std::optional<types::JID> device = LoginDevice(*conn);
      // A device is refused when CheckLogin returns an error. The client then gets failure 401,
      // and the script's outcome and after_login stanzas are skipped.
      const bool refused = device && service_->CheckLogin(*device, conn->ClientStatic());
      if (refused) {
        (void)conn->QueueNode(FailureNode(401));
      } else {
        SendOutcome(*conn);
      }
      if (s.cut == CutPoint::kAfterLoginOutcome) conn->Cut();
      // Attached after the outcome is queued, so anything the service queues for the device from
      // then on follows the success stanza.
      if (device && !refused && ServedAsLogin(*conn)) (void)service_->Attach(conn, *device);
    }
    // Also runs after a cut or a refusal: it drains what the client still sends and returns when
    // reading fails.
    ReadLoop(ctx, *conn);
    service_->Detach(*conn);
  } else {
    // Whatever ended the handshake, the connection is over: wait for its
    // end (the client closing after a fault, or the cut) before recording
    // it.
    if (conn->script_.hello == HelloFault::kStall) (void)ctx.Wait();
    (void)conn->conn_->WaitClosed(ctx);
  }
  conn->MarkEnded();
}

namespace {

const kit::Error ErrCut = kit::NewError("connection cut on purpose");

void FlipBit(std::string& s) {
  if (!s.empty()) s[s.size() / 2] ^= 0x01;
}

}  // namespace

kit::Error FakeChat::Handshake(const kit::Context& ctx, FakeChatConn& conn) {
  const Script& s = conn.script_;
  ServerConn& sc = *conn.conn_;
  if (s.cut == CutPoint::kOnAccept) {
    conn.Cut();
    return ErrCut;
  }
  socket::NoiseHandshake nh;
  nh.Start(socket::NoisePatternName, socket::ConnectionHeader);
  WAWebProtobufsWa6::HandshakeMessage hello;
  TRY(proto::Unmarshal(TRY(sc.ReadFrame(ctx)), &hello));
  // A message without a client hello yields an empty key here, since protobuf accessors return
  // defaults, and the length check rejects it.
  const std::string ce = hello.clienthello().ephemeral();
  if (ce.size() != 32) return kit::Errorf("client hello with a %d-byte ephemeral key", ce.size());
  if (s.cut == CutPoint::kAfterClientHello) {
    conn.Cut();
    return ErrCut;
  }
  if (s.hello == HelloFault::kStall) return kit::NewError("client hello left unanswered on purpose");

  KeyPair eph = NewKeyPair();
  // Both ephemeral keys enter the transcript hash, the client's first. The client hashes them in
  // the same order, and any difference would make the encrypted fields below fail to decrypt.
  nh.Authenticate(ce);
  nh.Authenticate(eph.pub);
  TRY(nh.MixSharedSecretIntoKey(eph.priv, ce));
  // The short key is encrypted like a sound one, so the client decrypts it successfully and has to
  // reject it by its length of 31. The Diffie-Hellman step below still uses the real private key.
  std::string static_plain = s.hello == HelloFault::kShortStatic ? static_.pub.substr(0, 31) : static_.pub;
  std::string static_ct = TRY(nh.Encrypt(static_plain));
  // Must come between the two encryptions: the static key is sealed under the ephemeral-ephemeral
  // secret, the certificate under a key that also mixes in the service's static key.
  TRY(nh.MixSharedSecretIntoKey(static_.priv, ce));
  std::string cert_ct = TRY(nh.Encrypt(ca_.Chain(static_.pub, clock_->Now(), s.cert)));

  std::string hello_frame;
  if (s.hello == HelloFault::kGarbage) {
    hello_frame = std::string("\x12\xff", 2);
  } else {
    // Damaged after encryption, so this side's transcript keeps the sound ciphertext and the
    // client's authentication check fails.
    if (s.hello == HelloFault::kBadStaticCiphertext) FlipBit(static_ct);
    if (s.hello == HelloFault::kBadCertCiphertext) FlipBit(cert_ct);
    WAWebProtobufsWa6::HandshakeMessage sh;
    auto* m = sh.mutable_serverhello();
    m->set_ephemeral(s.hello == HelloFault::kShortEphemeral ? eph.pub.substr(0, 31) : eph.pub);
    if (s.hello != HelloFault::kNoStatic) m->set_static_(static_ct);
    if (s.hello != HelloFault::kNoPayload) m->set_payload(cert_ct);
    hello_frame = sh.SerializeAsString();
  }
  TRY(sc.SendFrame(ctx, hello_frame));
  if (s.cut == CutPoint::kAfterServerHello) {
    conn.Cut();
    return ErrCut;
  }

  WAWebProtobufsWa6::HandshakeMessage finish;
  TRY(proto::Unmarshal(TRY(sc.ReadFrame(ctx)), &finish));
  HandshakeResult result;
  result.client_static = TRY(nh.Decrypt(finish.clientfinish().static_()));
  // Checked before the key is used in the next Diffie-Hellman step, whose result is needed to
  // decrypt the payload.
  if (result.client_static.size() != 32) return kit::NewError("client static key is not 32 bytes");
  TRY(nh.MixSharedSecretIntoKey(eph.priv, result.client_static));
  result.client_payload = TRY(nh.Decrypt(finish.clientfinish().payload()));
  WAWebProtobufsWa6::ClientPayload payload;
  if (kit::Error err = proto::Unmarshal(result.client_payload, &payload)) {
    return kit::Errorf("undecodable client payload: %w", err);
  }
  auto keys = TRY(nh.SplitKeys());
  // Copied out because result is moved into the session on the next line.
  std::string client_static = result.client_static;
  auto noise = TRY(ServerNoise::FromKeys(conn.conn_, keys, std::move(result)));
  // Takes both locks at once without risk of deadlock. QueueNode looks at noise_ under send_mu_
  // and the accessors read the key and payload under m_, so both groups of readers see finished
  // values.
  std::scoped_lock lk(conn.send_mu_, conn.m_);
  conn.noise_ = std::move(noise);
  conn.client_static_ = std::move(client_static);
  conn.payload_ = std::move(payload);
  return {};
}

std::optional<types::JID> FakeChat::LoginDevice(const FakeChatConn& conn) {
  if (!conn.IsLogin()) return std::nullopt;
  const auto payload = conn.Payload();
  return types::JID{std::to_string(payload.username()), 0, static_cast<uint16_t>(payload.device()), 0,
                    std::string(types::DefaultUserServer)};
}

// Resolves kAuto the same way SendOutcome does; the two must stay in step, or a connection could
// be attached without having been sent success.
bool FakeChat::ServedAsLogin(const FakeChatConn& conn) {
  LoginOutcome outcome = conn.script_.outcome;
  return outcome == LoginOutcome::kSuccess || (outcome == LoginOutcome::kAuto && conn.IsLogin());
}

void FakeChat::SendOutcome(FakeChatConn& conn) {
  const Script& s = conn.script_;
  LoginOutcome outcome = s.outcome;
  if (outcome == LoginOutcome::kAuto) outcome = conn.IsLogin() ? LoginOutcome::kSuccess : LoginOutcome::kNone;
  if (outcome == LoginOutcome::kSuccess) (void)conn.QueueNode(SuccessNode(clock_->Now(), s.outcome_attrs));
  if (outcome == LoginOutcome::kFailure) (void)conn.QueueNode(FailureNode(s.failure_reason, s.outcome_attrs));
  // Sent whatever the outcome was, so kNone with these stanzas lets a script replace the outcome
  // altogether.
  for (const Node& n : s.after_login) (void)conn.QueueNode(n);
}

void FakeChat::ReadLoop(const kit::Context& ctx, FakeChatConn& conn) {
  const Script& s = conn.script_;
  int stanzas = 0;
  for (;;) {
    std::shared_ptr<ServerNoise> noise;
    {
      std::lock_guard<std::mutex> lk(conn.send_mu_);
      noise = conn.noise_;
    }
    auto frame = noise->ReadFrame(ctx);
    if (!frame.ok()) {
      // The end of the connection ends the loop quietly; a frame that does
      // not decrypt while it is open is a failure (the transport is out of
      // step from there on, so nothing more is read).
      auto [wait, cancel] = kit::WithTimeout(ctx, 100 * kit::kMillisecond);
      const bool ended = conn.conn_->WaitClosed(wait).ok();
      cancel();
      if (!ended && !ctx.IsDone()) service_->RecordUndecodable(conn, frame.error().text());
      return;
    }
    auto data = binary::Unpack(*frame);
    if (!data.ok()) {
      // The frame itself decrypted, so the ciphers are still in step and reading goes on. Such a
      // frame is neither recorded nor counted towards cut_after_stanzas.
      service_->RecordUndecodable(conn, data.error().text());
      continue;
    }
    auto node = binary::Unmarshal(*data);
    if (!node.ok()) {
      service_->RecordUndecodable(conn, node.error().text());
      continue;
    }
    const IQRule* rule = nullptr;
    const IQRule* fallback = nullptr;
    const Value* type = node->Attrs.Find("type");
    // Rules apply to requests alone. A result or error from the client, even one with an xmlns,
    // goes to the service or is left for the test.
    const bool query =
        type != nullptr && type->Text() != nullptr && (type->Text()->view() == "get" || type->Text()->view() == "set");
    if (std::string ns = IQNamespace(*node); query && !ns.empty()) {
      if (auto it = s.iq.find(ns); it != s.iq.end()) rule = &it->second;
      if (auto it = s.fallback_iq.find(ns); it != s.fallback_iq.end()) fallback = &it->second;
    }
    // The order of choice is script rule, service, fallback, test. Under the default script a
    // "w:p" get is answered here without asking the service, while an "encrypt" get reaches the
    // fallback after the service declines it.
    if (rule != nullptr) {
      // Recorded before the answer is queued, so a client that reacts to the reply can count on
      // the query being in Received().
      conn.Record(*node, true);
      conn.Answer(*node, *rule);
    } else if (service_->Handle(conn, *node)) {
      // Stanzas of a bound connection that the service handled count as
      // taken; the rest are left to the test.
      conn.Record(*node, true);
    } else if (fallback != nullptr) {
      conn.Record(*node, true);
      conn.Answer(*node, *fallback);
    } else {
      conn.Record(*node, false);
    }
    stanzas++;
    // Checked after the stanza is recorded and any immediate answer queued. With cut_after_stanzas
    // at 3 the third stanza triggers the cut; 0 and 1 both cut after the first.
    if (s.cut == CutPoint::kAfterStanzas && stanzas >= s.cut_after_stanzas) conn.Cut();
  }
}

}  // namespace chatlane::testsupport
