// A fake chat service for tests: the loopback server grown into the
// service's side of a connection, speaking the real protocol.
//
// `FakeChat` listens on 127.0.0.1 (LoopbackServer) and serves every accepted
// websocket on a task of its own, following a `Script`:
//   1. the Noise XX responder inside the service's `HandshakeMessage`
//      envelope, with a certificate chain (intermediate and leaf) signed by
//      the service's own root key (`RootKey`, what clients under test trust),
//      forged on request (`CertFault`) or with a malformed server hello
//      (`HelloFault`);
//   2. the client's login or registration payload, decoded and kept;
//   3. the login outcome (`success` with "t" from the service's clock,
//      `failure` with a reason, or nothing), then the script's stanzas
//      (stream errors, "ib", anything);
//   4. every node the client sends is recorded; info queries are answered
//      by namespace (`IQRule`: a result, an error, no answer, or an answer
//      delayed on the service's clock), replies carrying the query's id;
//   5. a cut of the connection at a chosen point (`CutPoint`), by a
//      websocket close or a dropped TCP connection.
// Tests drive the rest as a conversation through `FakeChatConn`: send a
// node, read the next node, wait for an info query of a namespace, reply.
// A login of a device registered with the service's state (`service()`,
// fakeservice.h) binds the connection to that device: its queries without a
// rule are answered from the state, and its messages, receipts and acks are
// routed between connections and journalled. Undecodable frames are
// journalled as failures.
//
// Each node a connection receives and each end of a connection is announced
// to the test's waits (changes.h).
//
// Library target: chatlane_fakechat (tests and the `fakechat` test program
// only; never linked into a program that ships).
//
// Thread-safety: every method may be called from any thread. Each
// connection has one serving task (owned by the FakeChat) that reads from
// the client; tests read what it recorded. Sends from tests, from the
// serving task and from delayed answers are serialised per connection.
// Destroying the FakeChat ends its tasks, its timers and its connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/testsupport/fakeservice.h"
#include "chatlane/testsupport/loopback_server.h"
#include "chatlane/testsupport/noise_certs.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/event.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatlane::testsupport {

// Where the service ends a connection on purpose.
enum class CutPoint {
  kNone,
  kOnAccept,           // before reading the client hello
  kAfterClientHello,   // the client hello read, no server hello sent
  kAfterServerHello,   // the server hello sent, the client finish not read
  kAfterClientFinish,  // the payload read, no login outcome sent
  kAfterLoginOutcome,  // the outcome and the script's stanzas sent
  kAfterStanzas,       // after `cut_after_stanzas` stanzas from the client
};

// How it ends it: a dropped TCP connection, or a websocket close (1000).
enum class CutKind { kDrop, kClose };

// Server hellos that a sound client refuses.
enum class HelloFault {
  kNone,
  kStall,                // the client hello is never answered
  kGarbage,              // not a HandshakeMessage
  kShortEphemeral,       // a 31-byte ephemeral key
  kNoStatic,             // no encrypted static key
  kNoPayload,            // no encrypted certificate
  kBadStaticCiphertext,  // one bit of the encrypted static key flipped
  kShortStatic,          // a 31-byte static key, encrypted correctly
  kBadCertCiphertext,    // one bit of the encrypted certificate flipped
};

// What answers the payload. kAuto: `success` for a login payload, nothing
// for a registration payload (pairing would follow).
enum class LoginOutcome { kAuto, kSuccess, kFailure, kNone };

// The answer to info queries of one namespace.
struct IQRule {
  enum class Kind { kResult, kError, kUnanswered };
  Kind kind = Kind::kResult;
  binary::Value content;  // of a result
  int error_code = 0;     // of an error
  std::string error_text;
  // Answered this long after the query, on the service's clock (0: at once).
  kit::Duration delay{};
};

struct Script {
  CertFault cert = CertFault::kNone;
  HelloFault hello = HelloFault::kNone;
  CutPoint cut = CutPoint::kNone;
  CutKind cut_kind = CutKind::kDrop;
  int cut_after_stanzas = 0;
  LoginOutcome outcome = LoginOutcome::kAuto;
  int failure_reason = 401;
  // Extra attributes of the outcome stanza ("lid", "message", "expire" …).
  binary::AttrMap outcome_attrs;
  // Sent right after the outcome, in order (stream errors, "ib" …).
  std::vector<binary::Node> after_login;
  // Answers by "xmlns"; queries of other namespaces are left to the test.
  std::map<std::string, IQRule> iq;
  // Answers by "xmlns" for queries that the routing service does not take
  // (a connection not bound to a registered device).
  std::map<std::string, IQRule> fallback_iq;

  // Pings ("w:p") and the passive/active query ("passive") answered with
  // an empty result; prekey queries ("encrypt") of unregistered devices
  // with error 501, so their login skips the upload; everything else as
  // the defaults above.
  static Script Default();
};

// The stanzas a test sends most, in the service's shapes.
binary::Node SuccessNode(kit::Time server_time, binary::AttrMap extra = {});
binary::Node FailureNode(int reason, binary::AttrMap extra = {});
// `conflict` empty: no conflict child.
binary::Node StreamErrorNode(std::string_view code, std::string_view conflict = {});
binary::Node IBNode(binary::Nodes children);
binary::Node IQResultNode(const binary::Node& query, binary::Value content = {});
binary::Node IQErrorNode(const binary::Node& query, int code, std::string_view text);
// The "xmlns" of an iq node; empty for any other node.
std::string IQNamespace(const binary::Node& node);

// Reads on a connection that has ended and holds nothing unread.
inline const kit::Error ErrConnEnded = kit::NewError("fake chat connection ended");

class FakeChat;

class FakeChatConn : public std::enable_shared_from_this<FakeChatConn> {
 public:
  ~FakeChatConn();
  // Accept order, from 0.
  int index() const { return index_; }
  const Script& script() const { return script_; }
  const UpgradeRequest& Request() const { return conn_->Request(); }

  // Waits until the handshake has ended: success, or the reason it did not
  // complete (a fault or cut on purpose, or the client going away).
  kit::Error WaitHandshake(const kit::Context& ctx);
  // After a successful handshake: the client's static key (32 bytes) and
  // payload, and whether the payload was a login (not a registration).
  std::string ClientStatic() const;
  WAWebProtobufsWa6::ClientPayload Payload() const;
  bool IsLogin() const;

  // Sends one node as an encrypted frame and waits for its write.
  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node);
  // Queues one node without waiting for its write; the frames of one
  // connection leave in the order they were queued (by Post or SendNode).
  kit::Error Post(const binary::Node& node);
  // The registered device this connection logged in as, once bound.
  std::optional<types::JID> Device() const;
  // The next node from the client that no read took yet (nodes answered
  // by a rule count as taken). ErrConnEnded once the connection has ended
  // with nothing unread.
  kit::Result<binary::Node> ReadNode(const kit::Context& ctx);
  // The next untaken node that `match` accepts; the others stay unread.
  kit::Result<binary::Node> WaitForNode(const kit::Context& ctx, const std::function<bool(const binary::Node&)>& match);
  // The next untaken info query of namespace `xmlns`.
  kit::Result<binary::Node> WaitForIQ(const kit::Context& ctx, std::string_view xmlns);
  kit::Error ReplyIQ(const kit::Context& ctx, const binary::Node& query, binary::Value content = {});
  kit::Error ReplyIQError(const kit::Context& ctx, const binary::Node& query, int code, std::string_view text);
  // Every node received, in order.
  std::vector<binary::Node> Received() const;

  kit::Error Close(uint16_t code = 1000);
  kit::Error Drop();
  // Waits until the connection has ended: the client's close code, or 0.
  kit::Result<int> WaitEnded(const kit::Context& ctx);
  bool Ended() const { return ended_.IsSet(); }

 private:
  friend class FakeChat;
  friend class FakeService;
  FakeChatConn(int index, Script script, std::shared_ptr<ServerConn> conn, std::shared_ptr<kit::Clock> clock);

  // Encrypts and queues a node without waiting for its write.
  kit::Result<std::shared_ptr<socket::WriteOp>> QueueNode(const binary::Node& node);
  void Record(binary::Node node, bool taken);
  void Answer(const binary::Node& query, const IQRule& rule);
  void Cut();
  void MarkEnded();
  void StopTimers();
  void SetDevice(const types::JID& device);

  const int index_;
  const Script script_;
  const std::shared_ptr<ServerConn> conn_;
  const std::shared_ptr<kit::Clock> clock_;

  kit::Event handshake_done_;
  kit::Event ended_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  kit::Error handshake_err_;                         // final once handshake_done_ is set
  std::string client_static_;                        // m_
  WAWebProtobufsWa6::ClientPayload payload_;         // m_
  std::vector<binary::Node> received_;               // m_
  std::vector<bool> taken_;                          // m_
  std::vector<std::unique_ptr<kit::Timer>> timers_;  // m_
  bool timers_stopped_ = false;                      // m_
  bool over_ = false;                                // m_: ended_, as waits under m_ see it
  std::optional<types::JID> device_;                 // m_

  std::mutex send_mu_;                  // orders encryption and queueing of frames
  std::shared_ptr<ServerNoise> noise_;  // set once, under send_mu_ and m_
};

struct FakeChatOptions {
  // The service's clock: validity windows, the "t" of success, delayed
  // answers. Null: the real clock.
  std::shared_ptr<kit::Clock> clock;
  Script script = Script::Default();
  // The websocket side: TLS, upgrade decisions (refusals, stalls).
  LoopbackServerOptions server;
};

class FakeChat {
 public:
  static kit::Result<std::unique_ptr<FakeChat>> Start(FakeChatOptions opts = {});
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // ws://127.0.0.1:port/ws/chat (wss:// with TLS).
  std::string URL() const { return server_->URL(); }
  // The 32-byte root public key that signs the intermediate certificates.
  const std::string& RootKey() const { return ca_.root.pub; }
  const CertAuthority& Authority() const { return ca_; }
  const KeyPair& ServerStatic() const { return static_; }
  LoopbackServer& server() { return *server_; }
  const std::shared_ptr<kit::Clock>& clock() const { return clock_; }
  // The accounts, devices, groups and journal of the service.
  FakeService& service() { return *service_; }

  // The script of the connections accepted from now on.
  void SetScript(Script script);
  // A script for the next connection alone; queued scripts are used in
  // order before the standing one.
  void QueueScript(Script script);

  // The accepted connections, in order; each is handed out once.
  kit::Result<std::shared_ptr<FakeChatConn>> NextConn(const kit::Context& ctx);
  // Every connection accepted so far.
  std::vector<std::shared_ptr<FakeChatConn>> Conns();

 private:
  FakeChat() = default;
  Script TakeScript();
  void AcceptLoop(const kit::Context& ctx);
  void Serve(const kit::Context& ctx, const std::shared_ptr<FakeChatConn>& conn);
  kit::Error Handshake(const kit::Context& ctx, FakeChatConn& conn);
  void SendOutcome(FakeChatConn& conn);
  // The device a login payload names (on the default user server); none
  // for a registration.
  static std::optional<types::JID> LoginDevice(const FakeChatConn& conn);
  // Whether the connection was answered with success.
  static bool ServedAsLogin(const FakeChatConn& conn);
  void ReadLoop(const kit::Context& ctx, FakeChatConn& conn);

  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<kit::Clock> clock_;
  std::unique_ptr<FakeService> service_;
  CertAuthority ca_;
  KeyPair static_;

  std::mutex m_;
  Script standing_;                                   // m_
  std::deque<Script> queued_;                         // m_
  std::vector<std::shared_ptr<FakeChatConn>> conns_;  // m_
  kit::Chan<std::shared_ptr<FakeChatConn>> accepted_{1024};

  kit::TaskGroup tasks_;  // last: its tasks end before the rest goes
};

}  // namespace chatlane::testsupport
