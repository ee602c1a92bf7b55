// A loopback chat server for tests: websocket, frames and Noise XX.
//
// Library target: chatlane_testsupport (tests only; no program links it).
//
// `LoopbackServer` listens on 127.0.0.1 (plain ws://, or wss:// with a
// certificate from a test CA made at start) and decides every upgrade
// request through `LoopbackServerOptions::on_upgrade`: accept it, refuse it
// with an HTTP status, stall (hold the connection and never answer) or drop
// it. Accepted connections queue up for `Accept`.
//
// `ServerConn` is one accepted connection, seen from the server:
//   - raw websocket messages (`ReadMessage`, `SendMessage`) for tests that
//     split, merge or corrupt frames on purpose;
//   - frames (`ReadFrame`, `SendFrame`), which check and strip the
//     connection header in front of the client's first frame;
//   - the end of the connection (`Close`, `Drop`, `WaitClosed` with the
//     client's close code);
//   - `Handshake`, the responder side of the Noise XX handshake with the
//     server's static key and the payload it is given, which returns the
//     encrypted transport (`ServerNoise`).
//
// How the three handshake messages travel inside frames is a
// `HandshakeCodec`: `RawNoiseCodec` is the plain Noise layout (keys and
// ciphertexts back to back); the client core will plug in the service's
// protocol-buffer envelope. `RunInitiator` is the client's side over a
// FrameSocket with the same codec, for transport tests and benchmarks.
//
// To grow this into a fake chat service, add behaviour around ServerNoise
// (node decoding, stanza handlers) rather than inside the transport.
//
// Thread-safety: every method may be called from any test thread; reads of
// one connection from one thread at a time. Each connection has a reader
// task that keeps reading (as a real server does, so close handshakes are
// answered at once) and queues what arrives for the test. Server-side work runs on one io
// thread that tests never block. Every wait takes a context: give it a
// deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/noisehandshake.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/socket/wsconn.h"
#include "chatlane/testsupport/test_ca.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatlane::testsupport {

struct UpgradeRequest {
  std::string target;  // path and query
  socket::HTTPHeader headers;
  std::string extensions;  // the Sec-WebSocket-Extensions offer
};

enum class UpgradeAction { kAccept, kRefuse, kStall, kDrop };

struct UpgradeDecision {
  UpgradeAction action = UpgradeAction::kAccept;
  int status = 0;  // for kRefuse
};

struct LoopbackServerOptions {
  bool tls = false;
  bool deflate = true;    // agree to permessage-deflate when offered
  int deflate_level = 6;  // zlib level of the server's messages
  // Whether the server compresses its messages once deflate is agreed (the
  // chat service does); false sends them uncompressed, like the client.
  bool compress = true;
  uint64_t read_limit = 64u << 20;
  // Runs on the server's io thread; must return quickly. Empty: accept all.
  std::function<UpgradeDecision(const UpgradeRequest&)> on_upgrade;
};

// The client's static key and payload as the responder saw them.
struct HandshakeResult {
  std::string client_static;
  std::string client_payload;
};

// The three handshake messages inside frames.
struct HandshakeCodec {
  std::function<std::string(std::string_view ephemeral)> client_hello;
  std::function<kit::Result<std::string>(std::string_view frame)> parse_client_hello;  // -> ephemeral
  std::function<std::string(std::string_view ephemeral, std::string_view static_ct, std::string_view payload_ct)>
      server_hello;
  struct ServerHello {
    std::string ephemeral, static_ct, payload_ct;
  };
  std::function<kit::Result<ServerHello>(std::string_view frame)> parse_server_hello;
  std::function<std::string(std::string_view static_ct, std::string_view payload_ct)> client_finish;
  struct ClientFinish {
    std::string static_ct, payload_ct;
  };
  std::function<kit::Result<ClientFinish>(std::string_view frame)> parse_client_finish;
};

// e | e, enc(s), enc(payload) | enc(s), enc(payload): the standard layout.
HandshakeCodec RawNoiseCodec();

struct KeyPair {
  std::string pub, priv;
};
// A fresh X25519 key pair (libsodium).
KeyPair NewKeyPair();

class ServerNoise;

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ~ServerConn();
  const UpgradeRequest& Request() const { return request_; }

  // One whole websocket message from the client.
  kit::Result<std::string> ReadMessage(const kit::Context& ctx);
  // Sends one binary message and waits for it to be written.
  kit::Error SendMessage(const kit::Context& ctx, std::string data);
  // The same as a text message, which the chat protocol never uses.
  kit::Error SendText(const kit::Context& ctx, std::string data);

  // The next frame. The first message must start with the connection
  // header; `SawConnectionHeader` tells whether it did.
  kit::Result<std::string> ReadFrame(const kit::Context& ctx);
  // One frame in one message.
  kit::Error SendFrame(const kit::Context& ctx, std::string_view payload);
  // One frame in one message, queued without waiting for the write (as a
  // server that keeps several frames in flight does); frames queued one
  // after another leave in that order.
  std::shared_ptr<socket::WriteOp> QueueFrame(std::string_view payload);
  bool SawConnectionHeader() const { return saw_header_; }

  kit::Error Close(uint16_t code);
  kit::Error Drop();
  // Waits until the connection has ended; the client's close code, or 0
  // when it ended without one.
  kit::Result<int> WaitClosed(const kit::Context& ctx);

  // The responder side of the handshake: server static key, the payload
  // sent (encrypted) in the server hello.
  kit::Result<std::shared_ptr<ServerNoise>> Handshake(const kit::Context& ctx, const KeyPair& server_static,
                                                      std::string_view payload,
                                                      const HandshakeCodec& codec = RawNoiseCodec());

 private:
  friend class LoopbackServer;
  friend class ServerNoise;
  // What the connection's reader task (owned by the server) hands over.
  struct Inbox {
    kit::Chan<std::string> messages{4096};
    kit::Event ended;
    int close_code = 0;  // final once `ended` is set
    kit::Error error;
  };
  ServerConn(std::shared_ptr<socket::WebsocketConn> conn, UpgradeRequest req, std::shared_ptr<Inbox> inbox);

  std::shared_ptr<socket::WebsocketConn> conn_;
  UpgradeRequest request_;
  std::shared_ptr<Inbox> inbox_;
  // Frame reassembly, for the one reader.
  std::string pending_;
  bool first_ = true;
  bool saw_header_ = false;
};

// The server's end of the encrypted transport: it sends with the second
// transport key and receives with the first, each with its own counter.
class ServerNoise {
 public:
  // The transport after a handshake played outside ServerConn::Handshake
  // (a fake service that forges its messages): `keys` as
  // NoiseHandshake::SplitKeys gives them.
  static kit::Result<std::shared_ptr<ServerNoise>> FromKeys(std::shared_ptr<ServerConn> conn,
                                                            const std::pair<std::string, std::string>& keys,
                                                            HandshakeResult result);
  const HandshakeResult& result() const { return result_; }
  ServerConn& conn() { return *conn_; }

  kit::Error SendFrame(const kit::Context& ctx, std::string_view plaintext);
  // Encrypts and queues the next frame without waiting for its write.
  kit::Result<std::shared_ptr<socket::WriteOp>> QueueFrame(std::string_view plaintext);
  // Encrypts the next frame without sending it (for tests that split,
  // merge or corrupt frames on the wire).
  std::string Seal(std::string_view plaintext);
  kit::Result<std::string> ReadFrame(const kit::Context& ctx);

 private:
  friend class ServerConn;
  std::shared_ptr<ServerConn> conn_;
  HandshakeResult result_;
  std::unique_ptr<gcmutil::AESGCM> write_, read_;
  uint32_t write_counter_ = 0, read_counter_ = 0;
};

class LoopbackServer {
 public:
  static kit::Result<std::unique_ptr<LoopbackServer>> Start(LoopbackServerOptions opts = {});
  ~LoopbackServer();

  // ws://127.0.0.1:port/ws/chat (wss:// with TLS).
  std::string URL() const;
  uint16_t port() const { return port_; }
  // The test CA's certificate (TLS only): what clients must trust.
  const std::string& RootCAPEM() const { return ca_.ca_pem; }

  // The next accepted connection.
  kit::Result<std::shared_ptr<ServerConn>> Accept(const kit::Context& ctx);
  // Every upgrade request seen, in order, whatever was decided.
  std::vector<UpgradeRequest> Requests();

 private:
  struct Impl;
  LoopbackServer() = default;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
  TestCA ca_;
};

// The client's side of the handshake over a connected frame socket, in the
// client core's order. `server_payload` receives the decrypted payload of
// the server hello.
kit::Result<std::shared_ptr<socket::NoiseSocket>> RunInitiator(
    const kit::Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs, const KeyPair& client_static,
    std::string_view payload, socket::FrameHandler on_frame, socket::DisconnectHandler on_disconnect,
    std::string* server_payload = nullptr, const HandshakeCodec& codec = RawNoiseCodec());

}  // namespace chatlane::testsupport
