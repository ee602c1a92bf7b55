/*
 * Runs one HTTPS request as a blocking call: the URL is split and checked, then a chain of
 * asynchronous steps runs on an io_context private to the call until no work is left. Each step's
 * handler holds a shared_ptr to the exchange and either starts the next step or ends the chain
 * through Fail or Finish. The end of the caller's context is posted onto that same io_context, so
 * cancellation and handlers share one thread and need no lock. The result is taken once run() has
 * returned.
 */
#include "chatlane/media/media_http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace chatlane::media {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Target {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

// Splits an https URL. The texts of its errors never quote the URL.
kit::Result<Target> SplitURL(std::string_view url) {
  if (HasUnsafeURLBytes(url)) return ErrInvalidURLCharacters;
  constexpr std::string_view kScheme = "https://";
  // The size test comes first, as std::equal reads as many bytes of the URL as the scheme has.
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return ErrMalformedURL;
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  Target t;
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.target.front() == '?') t.target.insert(0, "/");
  if (t.target.front() != '/' || t.target.find('#') != std::string::npos) return ErrMalformedURL;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return ErrMalformedURL;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return ErrMalformedURL;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ErrMalformedURL;
      port = after.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address needs its brackets: a bare "fe80::1" gives port
    // ":1", which the digit check refuses.
    size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return ErrMalformedURL;
  // The last-byte test catches "h:", whose empty port would otherwise pass as 443; five digits at
  // most keep std::stoi from overflowing.
  if (!port.empty() || authority.back() == ':') {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(std::string(port)) > 65535) {
      return ErrMalformedURL;
    }
  }
  t.port = port.empty() ? "443" : std::string(port);
  t.host_header = std::string(authority);
  return t;
}

kit::Error NetErr(std::string op, const boost::system::error_code& ec) {
  // Only a system code is an errno; a code of another category, such as TLS, gives 0 and keeps its
  // message.
  int errnum = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return kit::MakeError(socket::NetError{std::move(op), errnum, ec.message()});
}

// One request and its answer, as a chain of Beast operations on an
// io_context that the calling task runs.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // `req` is held by reference and must outlive the exchange.
  Exchange(asio::io_context& io, asio::ssl::context& tls, Target t, const HTTPRequest& req, kit::Context ctx)
      : resolver_(io), stream_(io, tls), t_(std::move(t)), req_(req), ctx_(std::move(ctx)) {}

  void Start() {
    resolver_.async_resolve(
        t_.host, t_.port,
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::resolver::results_type res) {
          if (ec) return self->Fail(NetErr("resolve", ec));
          self->Connect(res);
        });
  }

  // On the io thread: ends whatever is in flight.
  void Cancel() {
    if (finished_) return;
    // A handler already queued with success is not undone by the close below; the flag makes the
    // step it starts fail instead, so no new connection is opened.
    cancelled_ = true;
    resolver_.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  kit::Result<HTTPResponse> Take() {
    if (!finished_) return kit::NewError("media request did not finish");
    if (err_) return err_;
    return std::move(res_);
  }

 private:
  void Connect(const tcp::resolver::results_type& res) {
    if (cancelled_) return Fail(ctx_.Err());
    beast::get_lowest_layer(stream_).async_connect(
        res, [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
          if (ec) return self->Fail(NetErr("connect", ec));
          boost::system::error_code ignored;
          beast::get_lowest_layer(self->stream_).socket().set_option(tcp::no_delay(true), ignored);
          self->Secure();
        });
  }

  void Secure() {
    if (cancelled_) return Fail(ctx_.Err());
    boost::system::error_code ec;
    // The error code is the test here: it is set when the host is a name and not an IP literal,
    // and server name indication carries names only.
    asio::ip::make_address(t_.host, ec);
    if (ec && !SSL_set_tlsext_host_name(stream_.native_handle(), t_.host.c_str())) {
      return Fail(kit::NewError("tls: failed to set server name"));
    }
    // Both are needed before the handshake: peer verification checks the chain, the callback ties
    // the certificate to this host.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(t_.host));
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (ec) return self->Fail(NetErr("tls handshake", ec));
                              self->Write();
                            });
  }

  void Write() {
    if (cancelled_) return Fail(ctx_.Err());
    request_.method_string(req_.method);
    request_.target(t_.target);
    request_.version(11);
    request_.set(http::field::host, t_.host_header);
    // set() replaces, so a caller's Host wins over the one above, and Content-Length below wins
    // over a caller's.
    for (const auto& [k, v] : req_.headers) request_.set(k, v);
    if (req_.send_body) {
      request_.content_length(req_.body.size());
      // The serializer only reads the body.
      request_.body().data = const_cast<char*>(req_.body.data());
      request_.body().size = req_.body.size();
    } else {
      request_.body().data = nullptr;
      request_.body().size = 0;
    }
    // Tells the serializer that this buffer is the whole body; otherwise it would ask for more and
    // the write would end with an error.
    request_.body().more = false;
    http::async_write(stream_, request_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (ec) return self->Fail(NetErr("write", ec));
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (cancelled_) return Fail(ctx_.Err());
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(req_.max_body);
    // Bytes read past the headers stay in buf_, so the body read must use the same buffer and
    // parser.
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (ec == http::error::body_limit) return self->Fail(ErrBodyTooLarge);
                              if (ec) return self->Fail(NetErr("read", ec));
                              self->OnHeader();
                            });
  }

  void OnHeader() {
    const auto& head = parser_->get();
    res_.status = head.result_int();
    for (const auto& field : head) res_.headers[std::string(field.name_string())] = std::string(field.value());
    // Ends without an error: the caller gets the status and headers with an empty body.
    if (res_.status != 200 && !req_.read_body_on_error) return Finish({});
    if (auto len = parser_->content_length(); len && *len > req_.max_body) return Fail(ErrBodyTooLarge);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (ec == http::error::body_limit) return self->Fail(ErrBodyTooLarge);
      // A peer that closes without a TLS close_notify after a complete
      // answer loses nothing.
      if (ec && !(ec == asio::ssl::error::stream_truncated && self->parser_->is_done())) {
        return self->Fail(NetErr("read", ec));
      }
      self->res_.body = std::move(self->parser_->get().body());
      self->Finish({});
    });
  }

  void Fail(kit::Error err) {
    // Cancellation surfaces as an aborted operation, so the context's own error takes its place.
    if (cancelled_ && ctx_.Err()) err = ctx_.Err();
    // An empty error would make Take report success.
    if (!err) err = kit::NewError("media request cancelled");
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
    Finish(std::move(err));
  }

  void Finish(kit::Error err) {
    // The first outcome stands; later calls change nothing.
    if (finished_) return;
    finished_ = true;
    err_ = std::move(err);
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  tcp::resolver resolver_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  Target t_;
  const HTTPRequest& req_;
  kit::Context ctx_;
  http::request<http::buffer_body> request_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::string_body>> parser_;
  HTTPResponse res_;
  kit::Error err_;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace

bool HasUnsafeURLBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Unsigned, or bytes from 0x80 up would be negative where char is signed and count as control
    // characters.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

kit::Result<HTTPResponse> DoHTTP(const kit::Context& ctx, const socket::HTTPClientConfig& tls, const HTTPRequest& req) {
  Target t = TRY(SplitURL(req.url));
  if (HasUnsafeURLBytes(req.method)) return ErrInvalidURLCharacters;
  if (kit::Error e = ctx.Err()) return e;
  try {
    asio::ssl::context tlsctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // A given PEM replaces the platform's store and is not added to it.
    if (tls.RootCAsPEM.empty()) {
      tlsctx.set_default_verify_paths(ec);
    } else {
      tlsctx.add_certificate_authority(asio::buffer(tls.RootCAsPEM), ec);
    }
    if (ec) return NetErr("tls trust anchors", ec);
    auto io = std::make_shared<asio::io_context>(1);
    auto ex = std::make_shared<Exchange>(*io, tlsctx, std::move(t), req, ctx);
    ex->Start();
    {
      // Weak, so a late cancellation does not keep the exchange alive.
      std::weak_ptr<Exchange> weak = ex;
      kit::Subscription sub = ctx.OnDone([io, weak] {
        // The context may end on another thread, and the exchange is touched only by the thread in
        // run().
        asio::post(*io, [weak] {
          if (auto ex = weak.lock()) ex->Cancel();
        });
      });
      io->run();
    }
    kit::Result<HTTPResponse> res = ex->Take();
    ex.reset();
    // run() leaves the io_context stopped, and poll() would do nothing without the restart.
    io->restart();
    io->poll();  // handlers left behind drop their references
    return res;
  } catch (const std::exception& e) {
    return kit::Errorf("media request: %s", e.what());
  }
}

}  // namespace chatlane::media
