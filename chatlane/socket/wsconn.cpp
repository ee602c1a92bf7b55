/*
 * Opens client WebSocket connections and supplies the non-template code under them: the io thread,
 * error conversion and the wait for a queued write. A dial checks its context, splits the URL,
 * then starts an io thread and a stream on it. The steps resolve, connect, TLS if asked for, and
 * upgrade run as a chain of handlers on that thread, each starting the next, while the calling
 * thread blocks on a future. The chain's flags are touched only on the io thread and so need no
 * lock. The future is fulfilled once, by success or by the first failure.
 */
#include "chatlane/socket/wsconn.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "chatlane/socket/wsconn_impl.h"
#include "kit/format.h"

namespace chatlane::socket {

namespace {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// The release store pairs with the acquire load in Wait, so a waiter that sees true without ever
// touching `done` also sees `err` and `spent`. Both must be written before this call.
void WriteOp::Finish() {
  finished.store(true, std::memory_order_release);
  done.Set();
}

// An empty result says only that the write is over; whether it succeeded is in `err`.
kit::Error WriteOp::Wait(const kit::Context& ctx) const {
  // A processor-time budget, not a deadline: how long this thread may keep
  // a core busy rather than sleep. Nothing observable depends on it.
  using Steady = std::chrono::steady_clock;
  const auto until = Steady::now() + std::chrono::nanoseconds(kWriteSpin.Nanoseconds());
  // Each round takes 64 looks and then reads the clock once. Every fourth round, so after 256
  // looks, it also checks the context and yields. Breaking out on an ended context leaves it to
  // the final wait to report that.
  for (unsigned round = 1;; round++) {
    for (int i = 0; i < 64; i++) {
      if (finished.load(std::memory_order_acquire)) return {};
      SpinPause();
    }
    if (Steady::now() >= until) break;
    if (round % 4 == 0) {
      if (ctx.IsDone()) break;
      // Let a thread waiting for this core (perhaps the writer) run.
      std::this_thread::yield();
    }
  }
  return done.Wait(ctx);
}

namespace detail {

kit::Error NetErr(std::string op, const boost::system::error_code& ec) {
  NetError e;
  e.Op = std::move(op);
  // Only these two categories number their errors as errno does. A value from another category,
  // such as TLS, would be mistaken for an unrelated system error.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    e.Errno = ec.value();
  }
  e.Message = ec.message();
  return kit::MakeError(std::move(e));
}

IoThread::IoThread(const std::string& name)
    : shared_(std::make_shared<Shared>()), work_(asio::make_work_guard(shared_->io)) {
  // The task holds its own reference to the shared state, so the io context outlives this object
  // if the thread is still unwinding. `started` is a plain pointer into the object, which is why
  // the constructor waits for it to be set. The thread id is stored first, so OnThisThread is
  // right as soon as construction ends.
  tasks_.Go(name, [shared = shared_, started = &started_](const kit::Context&) {
    shared->id.store(std::this_thread::get_id());
    started->Set();
    // Handlers catch what they can; anything escaping a handler would end the
    // connection's thread, so keep running until stopped.
    for (;;) {
      try {
        shared->io.run();
        return;
      } catch (...) {}
    }
  });
  started_.WaitForever();
}

IoThread::~IoThread() {
  work_.reset();
  // Releasing the work guard alone would let run() go on until every pending operation had ended,
  // and an idle read might never end. stop() makes it return without them.
  shared_->io.stop();
  tasks_.Close();
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as sent in Host
  std::string path;         // path and query
};

// After the scheme, "h:81?x=1" gives host "h", port "81", Host header "h:81" and path "/?x=1". A
// missing or empty port becomes 443 for wss and 80 for ws. User information before an '@' is
// refused.
kit::Result<Target> ParseURL(std::string_view url) {
  Target t;
  auto bad = [&] { return kit::Errorf("malformed websocket URL %q", url); };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return kit::Errorf("unsupported websocket URL scheme %q", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() == '?') t.path.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  std::string_view port;
  // Colons inside brackets belong to the host, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return bad();
  if (!port.empty()) {
    // The length test comes before stoi: five digits give at most 99999, which fits an int, and
    // the last test then refuses 65536 and above.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(std::string(port)) > 65535) {
      return bad();
    }
  }
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.host_header = std::string(authority);
  return t;
}

// Runs one dial. Every pending handler holds a shared reference to the dialer, so it and the
// connection stay alive until the chain ends.
template <class Stream>
class Dialer : public std::enable_shared_from_this<Dialer<Stream>> {
 public:
  using Conn = detail::WsConnImpl<Stream>;

  Dialer(std::shared_ptr<Conn> conn, Target t, const DialRequest& req, kit::Context ctx)
      : conn_(std::move(conn)),
        resolver_(conn_->io_thread().io()),
        t_(std::move(t)),
        headers_(req.headers),
        read_limit_(req.read_limit),
        deflate_(req.deflate),
        compress_(req.compress),
        ctx_(std::move(ctx)) {}

  // Call once: the promise gives out its future a single time.
  std::future<kit::Error> Start() {
    auto f = done_.get_future();
    asio::post(conn_->io_thread().io(), [self = this->shared_from_this()] { self->Begin(); });
    return f;
  }

  // Does not complete the dial itself. The aborted operation's handler reports the failure, or, if
  // that operation had already succeeded, the next step sees `cancelled_` and stops.
  void Cancel() {
    asio::post(conn_->io_thread().io(), [self = this->shared_from_this()] {
      if (self->finished_) return;  // too late: the connection is up and belongs to the caller
      self->cancelled_ = true;
      self->resolver_.cancel();
      boost::system::error_code ec;
      beast::get_lowest_layer(self->conn_->ws()).socket().close(ec);
    });
  }

  int status() const { return status_; }

 private:
  void Begin() {
    websocket::permessage_deflate pmd;
    pmd.client_enable = deflate_;
    // Messages below the threshold are sent uncompressed; none reaches this one.
    if (!compress_) pmd.msg_size_threshold = std::numeric_limits<size_t>::max();
    conn_->ws().set_option(pmd);
    // The stream keeps the decorator, so it gets its own copy of the headers. Capturing the dialer
    // there would make a reference cycle through the connection.
    auto headers = headers_;
    conn_->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    resolver_.async_resolve(t_.host, t_.port,
                            [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                              asio::ip::tcp::resolver::results_type res) {
                              if (ec) return self->Fail(NetErr("resolve", ec));
                              self->Connect(res);
                            });
  }

  void Connect(const asio::ip::tcp::resolver::results_type& res) {
    // A cancel may land after the resolver succeeded but before its handler ran. Without this
    // check the connect would reopen the socket that Cancel closed.
    if (cancelled_) return Fail(ctx_.Err());
    beast::get_lowest_layer(conn_->ws())
        .async_connect(res, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                              const asio::ip::tcp::endpoint&) {
          if (ec) return self->Fail(NetErr("connect", ec));
          boost::system::error_code ignored;
          // Small frames then leave without waiting for earlier data to be acknowledged. A failure
          // is ignored because the connection works without the option.
          beast::get_lowest_layer(self->conn_->ws()).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
          self->Secure();
        });
  }

  void Secure() {
    if (cancelled_) return Fail(ctx_.Err());
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      auto& tls = conn_->ws().next_layer();
      boost::system::error_code ec;
      // Used as a test: an error means the host is a name, not an IP address, and the TLS server
      // name extension carries only names.
      asio::ip::make_address(t_.host, ec);
      if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), t_.host.c_str())) {
        return Fail(kit::NewError("tls: failed to set server name"));
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      // Besides the certificate chain, the certificate must match the host; the chain alone would
      // accept a certificate issued for some other name.
      tls.set_verify_callback(asio::ssl::host_name_verification(t_.host));
      tls.async_handshake(asio::ssl::stream_base::client,
                          [self = this->shared_from_this()](const boost::system::error_code& ec) {
                            if (ec) return self->Fail(NetErr("tls handshake", ec));
                            self->Upgrade();
                          });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    if (cancelled_) return Fail(ctx_.Err());
    // Beast fills in the response only when a whole one was read, and sets
    // its status to 500 beforehand: the status counts only for the errors of
    // a response that was read (a refusal), not for a dropped connection.
    conn_->ws().async_handshake(
        res_, t_.host_header, t_.path, [self = this->shared_from_this()](const boost::system::error_code& ec) {
          if (ec) {
            int code = self->res_.result_int();
            // A 403 is reported as a refusal and kept in `status_`. A 101 whose upgrade fields are
            // wrong is a handshake error instead, and leaves `status_` at 0.
            if (ec == websocket::condition::handshake_failed && code != 0 && code != 101) {
              self->status_ = code;
              return self->Fail(kit::Errorf("websocket upgrade refused with HTTP status %d", code));
            }
            return self->Fail(NetErr("websocket handshake", ec));
          }
          // Done before Finish wakes the dialling thread, so the caller never gets a connection
          // without its limits and timeouts.
          self->conn_->Configure(self->read_limit_);
          self->conn_->LingerAfterWrites();
          self->Finish({});
        });
  }

  void Fail(kit::Error err) {
    // After a cancel the operation fails merely as aborted; the caller gets the context's error,
    // which is the real cause.
    if (cancelled_ && ctx_.Err()) err = ctx_.Err();
    boost::system::error_code ec;
    beast::get_lowest_layer(conn_->ws()).socket().close(ec);
    Finish(std::move(err));
  }

  void Finish(kit::Error err) {
    // Setting the promise twice would throw.
    if (finished_) return;
    finished_ = true;
    done_.set_value(std::move(err));
  }

  // Declared before `resolver_`, which is built from this connection's io context.
  std::shared_ptr<Conn> conn_;
  asio::ip::tcp::resolver resolver_;
  Target t_;
  HTTPHeader headers_;
  uint64_t read_limit_;
  bool deflate_;
  bool compress_;
  kit::Context ctx_;
  websocket::response_type res_;
  std::promise<kit::Error> done_;
  bool finished_ = false;
  bool cancelled_ = false;
  // Written before the promise is set and read after the future returns, which orders the two
  // threads.
  int status_ = 0;
};

template <class Stream, class... Args>
kit::Result<std::shared_ptr<WebsocketConn>> Dial(const kit::Context& ctx, const Target& t, const DialRequest& req,
                                                 int* http_status, Args&&... args) {
  auto io = std::make_shared<IoThread>("websocket io");
  auto conn = std::make_shared<WsConnImpl<Stream>>(io, io->io(), std::forward<Args>(args)...);
  auto dialer = std::make_shared<Dialer<Stream>>(conn, t, req, ctx);
  auto fut = dialer->Start();
  kit::Error err;
  {
    kit::Subscription sub = ctx.OnDone([dialer] { dialer->Cancel(); });
    // The dial sets no timeout of its own, so the context is what cuts short a server that never
    // answers.
    err = fut.get();
  }
  if (err) {
    if (dialer->status() != 0 && http_status != nullptr) *http_status = dialer->status();
    return err;
  }
  return std::shared_ptr<WebsocketConn>(conn);
}

}  // namespace

template class WsConnImpl<PlainStream>;
template class WsConnImpl<TLSStream>;

}  // namespace detail

kit::Result<std::shared_ptr<WebsocketConn>> DialWebsocket(const kit::Context& ctx, const DialRequest& req,
                                                          int* http_status) {
  using namespace detail;
  // An ended context returns here, before any thread is started.
  if (kit::Error e = ctx.Err()) return e;
  Target t = TRY(ParseURL(req.url));
  try {
    if (!t.tls) return Dial<PlainStream>(ctx, t, req, http_status);
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // Certificates given by the caller take the place of the system store; they are not added to
    // it.
    if (req.root_cas_pem.empty()) {
      tls->set_default_verify_paths(ec);
    } else {
      tls->add_certificate_authority(asio::buffer(req.root_cas_pem), ec);
    }
    if (ec) return NetErr("tls trust anchors", ec);
    // The local TLS context may go when this returns, since OpenSSL's connection object holds its
    // own reference to the underlying one.
    return Dial<TLSStream>(ctx, t, req, http_status, *tls);
  } catch (const std::exception& e) {
    return kit::Errorf("websocket dial: %s", e.what());
  }
}

}  // namespace chatlane::socket
