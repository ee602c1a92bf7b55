/*
 * Runs a websocket server on the loopback interface and plays both ends of the Noise handshake
 * over it. On the io thread, LoopbackServer::Impl accepts a socket, adds TLS if asked, reads the
 * HTTP upgrade and acts on the decision. Each accepted connection then gets a reader task that
 * moves messages into an Inbox, and a ServerConn that hands them to the test as messages or
 * frames. Handshake turns a ServerConn into a ServerNoise, which seals and opens frames with one
 * counter per direction. Impl's mutex guards the request log and the connection lists, which the
 * io thread and the test threads share.
 */
#include "chatlane/testsupport/loopback_server.h"

#include <sodium.h>

#include <limits>
#include <mutex>

#include "chatlane/socket/wsconn_impl.h"
#include "chatlane/testsupport/frames.h"
#include "kit/format.h"

namespace chatlane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using socket::detail::IoThread;
using socket::detail::PlainStream;
using socket::detail::TLSStream;
using socket::detail::WsConnImpl;

// ---- keys and codec ----

KeyPair NewKeyPair() {
  // sodium_init returns 1 when the library is already set up and a negative value only on failure,
  // so calling it for each key pair is fine.
  if (sodium_init() < 0) std::abort();
  KeyPair kp;
  kp.priv.resize(32);
  kp.pub.resize(32);
  // Any 32 random bytes serve as an X25519 private key, because the scalar multiplication clamps
  // the bits it needs fixed.
  randombytes_buf(kp.priv.data(), 32);
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(kp.pub.data()),
                         reinterpret_cast<const unsigned char*>(kp.priv.data()));
  return kp;
}

// The fields have no separators, so the parsers split by position: 32 bytes are a plain key, 48
// are an encrypted key (32 plus a 16-byte tag), and the rest is the encrypted payload.
HandshakeCodec RawNoiseCodec() {
  HandshakeCodec c;
  c.client_hello = [](std::string_view e) { return std::string(e); };
  c.parse_client_hello = [](std::string_view f) -> kit::Result<std::string> {
    if (f.size() != 32) return kit::Errorf("client hello of %d bytes", f.size());
    return std::string(f);
  };
  c.server_hello = [](std::string_view e, std::string_view s, std::string_view p) {
    return std::string(e) + std::string(s) + std::string(p);
  };
  c.parse_server_hello = [](std::string_view f) -> kit::Result<HandshakeCodec::ServerHello> {
    // The payload part has at least 16 bytes, since an empty payload still carries its tag; the
    // shortest hello is therefore 96 bytes. With a 10-byte payload the frame has 32 + 48 + 26 =
    // 106 bytes, and substr(80) yields the last 26.
    if (f.size() < 32 + 48 + 16) return kit::Errorf("server hello of %d bytes", f.size());
    return HandshakeCodec::ServerHello{std::string(f.substr(0, 32)), std::string(f.substr(32, 48)),
                                       std::string(f.substr(80))};
  };
  c.client_finish = [](std::string_view s, std::string_view p) { return std::string(s) + std::string(p); };
  c.parse_client_finish = [](std::string_view f) -> kit::Result<HandshakeCodec::ClientFinish> {
    if (f.size() < 48 + 16) return kit::Errorf("client finish of %d bytes", f.size());
    return HandshakeCodec::ClientFinish{std::string(f.substr(0, 48)), std::string(f.substr(48))};
  };
  return c;
}

// ---- one connection ----

ServerConn::ServerConn(std::shared_ptr<socket::WebsocketConn> conn, UpgradeRequest req, std::shared_ptr<Inbox> inbox)
    : conn_(std::move(conn)), request_(std::move(req)), inbox_(std::move(inbox)) {}

// The reader task holds its own reference to the connection, so letting go of conn_ alone would
// not end it; the abort is explicit.
ServerConn::~ServerConn() { conn_->Abort(); }

kit::Result<std::string> ServerConn::ReadMessage(const kit::Context& ctx) {
  auto m = inbox_->messages.Recv(ctx);
  if (!m.ok() && kit::Is(m.error(), kit::ErrChanClosed)) {
    // The reader closes the channel just before it sets `ended`. Waiting here keeps to the rule
    // that error and close_code are read only after `ended`. When the context ends first, its
    // error is returned instead of the connection's.
    if (kit::Error e = inbox_->ended.Wait(ctx)) return e;
    return inbox_->error;
  }
  return m;
}

kit::Error ServerConn::SendMessage(const kit::Context& ctx, std::string data) {
  auto op = conn_->Write(std::move(data));
  // A context that ends first gives up only the waiting; nothing here takes back the queued write.
  if (kit::Error e = op->done.Wait(ctx)) return e;
  return op->err;
}

kit::Error ServerConn::SendText(const kit::Context& ctx, std::string data) {
  auto op = conn_->WriteText(std::move(data));
  if (kit::Error e = op->done.Wait(ctx)) return e;
  return op->err;
}

// Serves from pending_ before it reads another message, so frames merged into one message come out
// one per call and a split frame is joined. For the message 00 00 02 'h' 'i' 00 00 01 'x', the
// first call returns "hi" and keeps 4 bytes; the second returns "x" without reading. If a read
// fails, pending_ keeps the partial frame for the next call.
kit::Result<std::string> ServerConn::ReadFrame(const kit::Context& ctx) {
  for (;;) {
    if (pending_.size() >= socket::FrameLengthSize) {
      auto b = reinterpret_cast<const uint8_t*>(pending_.data());
      // Read as unsigned bytes, since a plain char may be negative and would spoil the sum. 01 02
      // 03 gives 65536 + 512 + 3 = 66051.
      size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
      if (pending_.size() >= 3 + len) {
        std::string frame;
        // When the buffer holds exactly one frame, it is moved out instead of copied. The clear()
        // is needed because a moved-from string has no specified content.
        if (pending_.size() == 3 + len) {
          frame = std::move(pending_);
          frame.erase(0, 3);
          pending_.clear();
        } else {
          frame = pending_.substr(3, len);
          pending_.erase(0, 3 + len);
        }
        return frame;
      }
    }
    std::string m = TRY(ReadMessage(ctx));
    // Only the first message that ReadFrame takes is checked. The header must lie whole in that
    // message; without it the bytes are parsed as frames from the start and saw_header_ stays
    // false.
    if (first_) {
      first_ = false;
      if (m.compare(0, socket::ConnectionHeader.size(), socket::ConnectionHeader) == 0) {
        saw_header_ = true;
        m.erase(0, socket::ConnectionHeader.size());
      }
    }
    if (pending_.empty()) {
      pending_ = std::move(m);
    } else {
      pending_ += m;
    }
  }
}

kit::Error ServerConn::SendFrame(const kit::Context& ctx, std::string_view payload) {
  return SendMessage(ctx, Frame(payload));
}

// The payload must be smaller than socket::FrameMaxSize: Frame writes three length bytes and does
// not check. The caller learns the outcome from the returned operation.
std::shared_ptr<socket::WriteOp> ServerConn::QueueFrame(std::string_view payload) {
  return conn_->Write(Frame(payload));
}

kit::Error ServerConn::Close(uint16_t code) { return conn_->Close(code); }
kit::Error ServerConn::Drop() { return conn_->Drop(); }

kit::Result<int> ServerConn::WaitClosed(const kit::Context& ctx) {
  if (kit::Error e = inbox_->ended.Wait(ctx)) return e;
  return inbox_->close_code;
}

// Must make the same Authenticate, Mix, Encrypt and Decrypt steps, in the same order, as
// RunInitiator does from its side. Each step feeds the handshake state, so a step moved on one
// side only makes the other side's next Decrypt fail.
kit::Result<std::shared_ptr<ServerNoise>> ServerConn::Handshake(const kit::Context& ctx, const KeyPair& server_static,
                                                                std::string_view payload, const HandshakeCodec& codec) {
  socket::NoiseHandshake hs;
  // The connection header is mixed in as the prologue, so both sides must use the same bytes; the
  // initiator passes fs->Header().
  hs.Start(socket::NoisePatternName, socket::ConnectionHeader);
  std::string ce = TRY(codec.parse_client_hello(TRY(ReadFrame(ctx))));
  hs.Authenticate(ce);
  KeyPair eph = NewKeyPair();
  hs.Authenticate(eph.pub);
  TRY(hs.MixSharedSecretIntoKey(eph.priv, ce));
  std::string static_ct = TRY(hs.Encrypt(server_static.pub));
  // Mixed in after the static key is encrypted, because the client has to decrypt that key before
  // it can compute this secret. The payload below is thus protected by both secrets.
  TRY(hs.MixSharedSecretIntoKey(server_static.priv, ce));
  std::string payload_ct = TRY(hs.Encrypt(payload));
  TRY(SendFrame(ctx, codec.server_hello(eph.pub, static_ct, payload_ct)));

  auto finish = TRY(codec.parse_client_finish(TRY(ReadFrame(ctx))));
  auto noise = std::make_shared<ServerNoise>();
  // The client's static key comes first: it is an input to the next mix, and without that mix the
  // payload cannot be decrypted.
  noise->result_.client_static = TRY(hs.Decrypt(finish.static_ct));
  if (noise->result_.client_static.size() != 32) return kit::NewError("client static key is not 32 bytes");
  TRY(hs.MixSharedSecretIntoKey(eph.priv, noise->result_.client_static));
  noise->result_.client_payload = TRY(hs.Decrypt(finish.payload_ct));
  auto keys = TRY(hs.SplitKeys());
  noise->read_ = TRY(gcmutil::Prepare(keys.first));
  noise->write_ = TRY(gcmutil::Prepare(keys.second));
  // The transport shares ownership of the connection, which would otherwise be aborted when the
  // test lets go of its ServerConn.
  noise->conn_ = shared_from_this();
  return noise;
}

// ---- the encrypted transport, server side ----

kit::Result<std::shared_ptr<ServerNoise>> ServerNoise::FromKeys(std::shared_ptr<ServerConn> conn,
                                                                const std::pair<std::string, std::string>& keys,
                                                                HandshakeResult result) {
  // Both counters start at zero, so the keys must not have carried a transport frame yet.
  auto noise = std::make_shared<ServerNoise>();
  noise->read_ = TRY(gcmutil::Prepare(keys.first));
  noise->write_ = TRY(gcmutil::Prepare(keys.second));
  noise->conn_ = std::move(conn);
  noise->result_ = std::move(result);
  return noise;
}

// Each call uses up one counter value. The client counts the frames it receives, so sealed frames
// must go out in the order they were sealed, with none left out, unless the test wants decryption
// to fail.
std::string ServerNoise::Seal(std::string_view plaintext) {
  std::string buf(plaintext);
  if (write_->SealInPlace(socket::generateIV(write_counter_++), buf, "")) std::abort();
  return buf;
}

kit::Error ServerNoise::SendFrame(const kit::Context& ctx, std::string_view plaintext) {
  return conn_->SendFrame(ctx, Seal(plaintext));
}

kit::Result<std::shared_ptr<socket::WriteOp>> ServerNoise::QueueFrame(std::string_view plaintext) {
  // Sealed behind room for the length, so the frame is built in one buffer.
  std::string buf;
  // Reserves for the tag too, so that sealing need not move the buffer. For 10 bytes of plaintext
  // that is 3 + 10 + 16 = 29.
  buf.reserve(3 + plaintext.size() + gcmutil::kTagSize);
  buf.resize(3);
  buf.append(plaintext);
  // The last argument makes sealing start behind the three length bytes, which stay outside the
  // ciphertext and are filled in below.
  TRY(write_->SealInPlace(socket::generateIV(write_counter_++), buf, "", 3));
  // The length counts the tag, so the size limit applies to the sealed frame: 10 bytes of
  // plaintext give n = 26 and the length bytes 00 00 1a.
  size_t n = buf.size() - 3;
  if (n >= socket::FrameMaxSize) return kit::NewError("frame too large");
  PutFrameLength(buf.data(), n);
  return conn_->conn_->Write(std::move(buf));
}

kit::Result<std::string> ServerNoise::ReadFrame(const kit::Context& ctx) {
  std::string frame = TRY(conn_->ReadFrame(ctx));
  // The counter moves on even when a frame fails to open, so one corrupted frame does not shift
  // the frames after it. A failed read from the connection uses no value.
  TRY(read_->OpenInPlace(socket::generateIV(read_counter_++), frame, ""));
  return frame;
}

// ---- the server ----

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  LoopbackServerOptions opts;
  // Declared before the acceptor, which is built on its io context and has to be destroyed first.
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>("loopback server io");
  asio::ip::tcp::acceptor acceptor{io->io()};
  std::unique_ptr<asio::ssl::context> tls;
  kit::Chan<std::shared_ptr<ServerConn>> accepted{256};
  std::mutex m;
  std::vector<UpgradeRequest> requests;
  // Weak, so that this list does not keep a finished connection alive.
  std::vector<std::weak_ptr<socket::WebsocketConn>> live;       // to end on shutdown
  // Strong, because no pending operation holds a stalled connection; without this reference its
  // socket would close at once.
  std::vector<std::shared_ptr<socket::WebsocketConn>> stalled;  // held open, unanswered
  kit::TaskGroup readers;                                       // last member: joined first

  // The buffers of one upgrade exchange. Asynchronous reads and writes use them after the starting
  // function has returned, so the handlers share ownership.
  struct Upgrade {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
  };

  void Track(const std::shared_ptr<socket::WebsocketConn>& c) {
    std::lock_guard<std::mutex> lk(m);
    live.push_back(c);
  }

  void AcceptNext() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) {
        // After an error the next accept is started only while the acceptor is open; closing it in
        // the destructor is what ends this chain.
        if (self->acceptor.is_open()) self->AcceptNext();
        return;
      }
      boost::system::error_code ignored;
      s.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (self->tls) {
        auto c = std::make_shared<WsConnImpl<TLSStream>>(self->io, std::move(s), *self->tls);
        self->Track(c);
        // Runs asynchronously, and the next accept starts right below, so a client that is slow in
        // its TLS handshake does not hold up others.
        c->ws().next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self, c](const boost::system::error_code& ec) {
                                               if (!ec) self->ReadUpgrade(c);
                                             });
      } else {
        auto c = std::make_shared<WsConnImpl<PlainStream>>(self->io, std::move(s));
        self->Track(c);
        self->ReadUpgrade(c);
      }
      self->AcceptNext();
    });
  }

  // Reads the HTTP request from the stream below the websocket layer instead of letting the
  // websocket accept do it, so Decide sees the request before anything is answered.
  template <class Stream>
  void ReadUpgrade(std::shared_ptr<WsConnImpl<Stream>> c) {
    auto up = std::make_shared<Upgrade>();
    http::async_read(c->ws().next_layer(), up->buf, up->req,
                     [self = shared_from_this(), c, up](const boost::system::error_code& ec, size_t) {
                       if (ec) return;
                       self->Decide(c, up);
                     });
  }

  template <class Stream>
  void Decide(std::shared_ptr<WsConnImpl<Stream>> c, std::shared_ptr<Upgrade> up) {
    UpgradeRequest r;
    r.target = std::string(up->req.target());
    for (const auto& f : up->req) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.extensions = std::string(up->req[http::field::sec_websocket_extensions]);
    {
      // Recorded before the decision, and unlocked again before on_upgrade runs, so the callback
      // may itself call Requests().
      std::lock_guard<std::mutex> lk(m);
      requests.push_back(r);
    }
    UpgradeDecision d;
    // A request that is no websocket upgrade gets status 400 without on_upgrade being asked.
    if (!websocket::is_upgrade(up->req)) {
      d = {UpgradeAction::kRefuse, 400};
    } else if (opts.on_upgrade) {
      d = opts.on_upgrade(r);
    }
    switch (d.action) {
      case UpgradeAction::kStall: {
        std::lock_guard<std::mutex> lk(m);
        stalled.push_back(c);
        return;
      }
      case UpgradeAction::kDrop: {
        boost::system::error_code ignored;
        beast::get_lowest_layer(c->ws()).socket().close(ignored);
        return;
      }
      case UpgradeAction::kRefuse: {
        up->res.result(static_cast<unsigned>(d.status));
        up->res.version(up->req.version());
        up->res.set(http::field::connection, "close");
        up->res.set(http::field::content_type, "text/plain");
        up->res.body() = "refused\n";
        up->res.prepare_payload();
        // The handler holds the connection and the response until the write has ended. Shutting
        // down only the sending side then lets the client read the whole answer, followed by end
        // of stream.
        http::async_write(c->ws().next_layer(), up->res, [c, up](const boost::system::error_code&, size_t) {
          boost::system::error_code ignored;
          beast::get_lowest_layer(c->ws()).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        });
        return;
      }
      case UpgradeAction::kAccept:
        break;
    }
    websocket::permessage_deflate pmd;
    pmd.server_enable = opts.deflate;
    pmd.compLevel = opts.deflate_level;
    // Deflate is still negotiated, but no message reaches this threshold, so all of them go out
    // uncompressed.
    if (!opts.compress) pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
    // Has to be set before async_accept, which negotiates the extension.
    c->ws().set_option(pmd);
    c->ws().async_accept(up->req, [self = shared_from_this(), c, r](const boost::system::error_code& ec) {
      if (ec) return;
      c->Configure(self->opts.read_limit);
      auto inbox = std::make_shared<ServerConn::Inbox>();
      std::shared_ptr<socket::WebsocketConn> wc = c;
      self->readers.Go("loopback server reader", [wc, inbox](const kit::Context& ctx) {
        for (;;) {
          auto m = wc->Read();
          if (!m.ok()) {
            // The results are stored before the channel is closed and `ended` is set, because
            // ServerConn reads them without a lock once it sees `ended`.
            inbox->error = m.error();
            inbox->close_code = wc->PeerCloseCode();
            inbox->messages.Close();
            inbox->ended.Set();
            return;
          }
          // Send fails when the task's context ends. The loop then goes back to Read, which fails
          // on the aborted connection, so the inbox is always finished through the one exit above.
          if (inbox->messages.Send(ctx, std::move(m->data))) {
            wc->Abort();
          }
        }
      });
      std::shared_ptr<ServerConn> sc(new ServerConn(c, r, inbox));
      // This runs on the io thread, which must not block, so a connection that finds the queue of
      // 256 full is aborted instead of waiting.
      if (!self->accepted.TrySend(sc)) c->Abort();
    });
  }
};

kit::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(LoopbackServerOptions opts) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  s->tls_ = impl->opts.tls;
  try {
    if (s->tls_) {
      s->ca_ = TRY(NewTestCA());
      impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain(asio::buffer(s->ca_.cert_pem));
      impl->tls->use_private_key(asio::buffer(s->ca_.key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after bind. The socket listens
    // before Start returns, so a client can connect right away.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    s->port_ = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return kit::Errorf("loopback server: %s", e.what());
  }
  // From here on the acceptor is used on the io thread only; the destructor posts its close there
  // for the same reason.
  asio::post(impl->io->io(), [impl] { impl->AcceptNext(); });
  s->impl_ = std::move(impl);
  return s;
}

// Stops accepting first, then aborts the connections, then closes the reader group, whose tasks
// sit in blocking reads until their connection ends. Must not run on the io thread (from
// on_upgrade, say): it waits for a handler posted there.
LoopbackServer::~LoopbackServer() {
  auto impl = impl_;
  std::promise<void> closed;
  asio::post(impl->io->io(), [impl, &closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::weak_ptr<socket::WebsocketConn>> live;
  std::vector<std::shared_ptr<socket::WebsocketConn>> stalled;
  {
    // The lists are taken out under the lock and aborted without it, so no Abort runs while m is
    // held.
    std::lock_guard<std::mutex> lk(impl->m);
    live.swap(impl->live);
    stalled.swap(impl->stalled);
  }
  for (auto& w : live) {
    if (auto c = w.lock()) c->Abort();
  }
  for (auto& c : stalled) c->Abort();
  impl->accepted.Close();
  // Releases the connections that no test accepted.
  while (impl->accepted.TryRecv()) {}
  impl->readers.Close();
}

std::string LoopbackServer::URL() const {
  return kit::Sprintf("%s://127.0.0.1:%d/ws/chat", tls_ ? "wss" : "ws", port_);
}

kit::Result<std::shared_ptr<ServerConn>> LoopbackServer::Accept(const kit::Context& ctx) {
  return impl_->accepted.Recv(ctx);
}

std::vector<UpgradeRequest> LoopbackServer::Requests() {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->requests;
}

// ---- the client's side ----

kit::Result<std::shared_ptr<socket::NoiseSocket>> RunInitiator(
    const kit::Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs, const KeyPair& client_static,
    std::string_view payload, socket::FrameHandler on_frame, socket::DisconnectHandler on_disconnect,
    std::string* server_payload, const HandshakeCodec& codec) {
  // The mirror of ServerConn::Handshake: each Encrypt there has its Decrypt here at the same
  // point, and the reverse.
  socket::NoiseHandshake hs;
  hs.Start(socket::NoisePatternName, fs->Header());
  KeyPair eph = NewKeyPair();
  hs.Authenticate(eph.pub);
  TRY(fs->SendFrame(codec.client_hello(eph.pub)));
  auto hello = TRY(codec.parse_server_hello(TRY(fs->Frames().Recv(ctx))));
  hs.Authenticate(hello.ephemeral);
  TRY(hs.MixSharedSecretIntoKey(eph.priv, hello.ephemeral));
  std::string server_static = TRY(hs.Decrypt(hello.static_ct));
  if (server_static.size() != 32) return kit::NewError("server static key is not 32 bytes");
  TRY(hs.MixSharedSecretIntoKey(eph.priv, server_static));
  std::string cert = TRY(hs.Decrypt(hello.payload_ct));
  // Handed over before the last message is sent, so it can be filled in even when the handshake
  // fails afterwards.
  if (server_payload) *server_payload = cert;
  // Encrypted before the client's static secret is mixed in, since the server needs this key to
  // compute that secret.
  std::string static_ct = TRY(hs.Encrypt(client_static.pub));
  TRY(hs.MixSharedSecretIntoKey(client_static.priv, hello.ephemeral));
  std::string payload_ct = TRY(hs.Encrypt(payload));
  TRY(fs->SendFrame(codec.client_finish(static_ct, payload_ct)));
  return hs.Finish(fs, std::move(on_frame), std::move(on_disconnect));
}

}  // namespace chatlane::testsupport
