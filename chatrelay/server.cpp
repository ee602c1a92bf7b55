#include "chatrelay/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <optional>
#include <mutex>

namespace chatrelay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What the connection tasks and the sweep timer share with the server.
struct HTTPServer::Shared {
  struct Conn {
    int fd;
    // Unix nanoseconds on the server's clock after which the connection is
    // cut; 0 while no limit runs (a handler at work).
    std::atomic<int64_t> deadline{0};
    explicit Conn(int f) : fd(f) {}
  };
  std::mutex m;
  bool closed = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::unique_ptr<kit::Timer> sweep;

  void CutAll() {
    for (auto& [id, c] : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
};

namespace {

void ArmSweep(const std::shared_ptr<HTTPServer::Shared>&, const std::shared_ptr<kit::Clock>&, kit::Duration);

}  // namespace

HTTPServer::HTTPServer(HTTPHandler handler, ServerOptions options)
    : handler_(std::move(handler)), opts_(std::move(options)), acceptor_(io_), shared_(std::make_shared<Shared>()) {}

HTTPServer::~HTTPServer() {
  Close();
  Wait();
}

kit::Error HTTPServer::Listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return kit::NewError("listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                         ec.message());
  }
  return kit::Error();
}

tcp::endpoint HTTPServer::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

size_t HTTPServer::OpenConnections() {
  std::lock_guard<std::mutex> lk(shared_->m);
  return shared_->conns.size();
}

namespace {

int64_t NowNanos(kit::Clock& clock) { return clock.Now().UnixNano(); }

void Sweep(const std::shared_ptr<HTTPServer::Shared>& shared, const std::shared_ptr<kit::Clock>& clock) {
  int64_t now = NowNanos(*clock);
  std::lock_guard<std::mutex> lk(shared->m);
  for (auto& [id, c] : shared->conns) {
    int64_t d = c->deadline.load(std::memory_order_relaxed);
    if (d != 0 && d <= now) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void ArmSweep(const std::shared_ptr<HTTPServer::Shared>& shared, const std::shared_ptr<kit::Clock>& clock,
              kit::Duration every) {
  std::weak_ptr<HTTPServer::Shared> weak = shared;
  auto timer = clock->AfterFunc(every, [weak, clock, every] {
    auto s = weak.lock();
    if (!s) return;
    Sweep(s, clock);
    {
      std::lock_guard<std::mutex> lk(s->m);
      if (s->closed) return;
    }
    ArmSweep(s, clock, every);
  });
  std::lock_guard<std::mutex> lk(shared->m);
  if (shared->closed) {
    timer->Stop();
    return;
  }
  shared->sweep = std::move(timer);
}

}  // namespace

kit::Error HTTPServer::Serve() {
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    if (shared_->closed) return ErrServerClosed;
  }
  ArmSweep(shared_, opts_.clock, opts_.sweep_interval);
  kit::Error failure;
  StartAccept();
  io_.run();
  std::lock_guard<std::mutex> lk(shared_->m);
  if (shared_->closed) return ErrServerClosed;
  return kit::NewError("accept: listening socket failed");
}

void HTTPServer::StartAccept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // A failed accept (for example out of descriptors) ends nothing but
      // this one connection.
      StartAccept();
      return;
    }
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lk(shared_->m);
      if (shared_->closed) return;
      if (shared_->conns.size() >= opts_.max_conns) {
        boost::system::error_code ignored;
        sock.close(ignored);
        StartAccept();
        return;
      }
      id = ++shared_->next_id;
      shared_->conns.emplace(id, std::make_shared<Shared::Conn>(sock.native_handle()));
    }
    auto holder = std::make_shared<tcp::socket>(std::move(sock));
    bool started =
        tasks_.Go("http-conn", [this, holder, id](const kit::Context&) { ServeConn(std::move(*holder), id); });
    if (!started) {
      std::lock_guard<std::mutex> lk(shared_->m);
      shared_->conns.erase(id);
    }
    StartAccept();
  });
}

void HTTPServer::Close() {
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    if (shared_->closed) return;
    shared_->closed = true;
    if (shared_->sweep) shared_->sweep->Stop();
    shared_->CutAll();
  }
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

void HTTPServer::Wait() { tasks_.Close(); }

void HTTPServer::ServeConn(tcp::socket sock, uint64_t id) {
  std::shared_ptr<Shared::Conn> conn;
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    auto it = shared_->conns.find(id);
    if (it != shared_->conns.end()) conn = it->second;
    if (shared_->closed) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }
  kit::Clock& clock = *opts_.clock;
  auto set_deadline = [&](kit::Duration d) {
    conn->deadline.store(NowNanos(clock) + d.Nanoseconds(), std::memory_order_relaxed);
  };
  auto clear_deadline = [&] { conn->deadline.store(0, std::memory_order_relaxed); };

  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  while (conn) {
    // Wait for the first byte of the next request.
    set_deadline(opts_.idle_timeout);
    if (buf.size() == 0) {
      size_t n = sock.read_some(buf.prepare(4096), ec);
      if (ec) break;
      buf.commit(n);
    }
    set_deadline(opts_.header_timeout);
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
    // The route decides the body's limit when it reads it.
    head.body_limit(boost::none);
    http::read_header(sock, buf, head, ec);
    if (ec) {
      bool parse_error = ec.category() == make_error_code(http::error::bad_method).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parse_error) {
        // A malformed request gets one plain answer before the close.
        bool too_big = ec == http::error::header_limit;
        http::response<http::string_body> bad{
            too_big ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = too_big ? "431 Request Header Fields Too Large" : "400 Bad Request";
        bad.prepare_payload();
        set_deadline(opts_.body_timeout);
        boost::system::error_code ignored;
        http::write(sock, bad, ignored);
      }
      break;
    }
    clear_deadline();

    const auto& header = head.get();
    const unsigned version = header.version();
    const bool head_keep_alive = header.keep_alive();
    Request req;
    req.method = std::string(header.method_string());
    req.target = std::string(header.target());
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers = &header.base();
    bool has_body = !head.is_done();
    bool body_read = false;
    bool conn_broken = false;
    std::optional<http::request_parser<http::string_body>> body_parser;
    req.ReadBody = [&](size_t limit) -> kit::Result<std::string> {
      if (body_read) return kit::NewError("http: body already read");
      body_read = true;
      if (!has_body) return std::string();
      if (auto length = head.content_length(); length && *length > limit) {
        conn_broken = true;
        return ErrBodyTooLarge;
      }
      body_parser.emplace(std::move(head));
      req.headers = &body_parser->get().base();
      body_parser->body_limit(limit);
      set_deadline(opts_.body_timeout);
      boost::system::error_code rec;
      http::read(sock, buf, *body_parser, rec);
      clear_deadline();
      if (rec) {
        conn_broken = true;
        if (rec == http::error::body_limit) return ErrBodyTooLarge;
        return kit::NewError("http: reading body: " + rec.message());
      }
      return std::move(body_parser->get().body());
    };

    Response res;
    handler_(req, res);

    bool keep_alive =
        (body_parser ? body_parser->get().keep_alive() : head_keep_alive) && !conn_broken && (!has_body || body_read);
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::move(res.body);
    out.prepare_payload();
    if (req.method == "HEAD") {
      size_t length = out.body().size();
      out.body().clear();
      out.content_length(length);
    }
    out.keep_alive(keep_alive);
    http::write(sock, out, ec);
    if (ec) break;
    if (!keep_alive) {
      if (has_body && (!body_read || conn_broken)) {
        // The client may still be sending the body: close our side, then
        // drop what arrives until it stops, so the answer is not lost to a
        // reset.
        sock.shutdown(tcp::socket::shutdown_send, ec);
        set_deadline(opts_.linger_timeout);
        char scratch[16384];
        while (!ec) sock.read_some(asio::buffer(scratch), ec);
      }
      break;
    }
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    shared_->conns.erase(id);
    sock.close(ignored);
  }
}

}  // namespace chatrelay
