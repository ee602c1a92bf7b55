// HTTPServer: the gateway's loopback HTTP/1.1 server on Boost.Beast.
//
// Each accepted connection is served on a task of its own with blocking
// reads and writes, so route handlers may wait on the network without
// holding up other connections. A request's header is read first; the
// handler then reads the body, if it wants it, through Request::ReadBody
// with its own byte limit, enforced while reading (a body over the limit is
// never buffered beyond it). Keep-alive connections are reused; a request
// whose body the handler left unread closes its connection after the answer.
//
// Protection: at most `max_conns` connections at once (more are closed on
// accept); a request's header must arrive within `header_timeout` of its
// first byte, its body within `body_timeout`, and a kept-alive connection is
// closed after `idle_timeout` without a new request. The limits are checked
// by a sweep on the injected clock once per `sweep_interval`.
//
// Thread safety: Serve runs on one thread (the program's main routine);
// Close may be called from any thread, once or more. Close stops accepting
// and cuts every open connection at once without draining; Wait joins the
// connection tasks (their handlers run to their end).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatrelay {

inline const kit::Error ErrServerClosed = kit::NewError("http: Server closed");
// The body is longer than the limit the handler gave.
inline const kit::Error ErrBodyTooLarge = kit::NewError("http: request body too large");

struct Request {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // the target without the query
  const boost::beast::http::fields* headers = nullptr;
  // Reads the whole body, at most `limit` bytes. Once per request.
  std::function<kit::Result<std::string>(size_t limit)> ReadBody;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HTTPHandler = std::function<void(Request& req, Response& res)>;

struct ServerOptions {
  std::shared_ptr<kit::Clock> clock = kit::RealClock();
  kit::Duration header_timeout = 10 * kit::kSecond;
  kit::Duration body_timeout = 2 * kit::kMinute;
  kit::Duration idle_timeout = 2 * kit::kMinute;
  // After an answer that leaves part of a request unread, how long the
  // connection keeps reading (and dropping) what the client still sends, so
  // the client sees the answer instead of a reset.
  kit::Duration linger_timeout = kit::kSecond;
  kit::Duration sweep_interval = kit::kSecond;
  size_t max_conns = 256;
  size_t max_header_bytes = 1 << 20;
};

class HTTPServer {
 public:
  HTTPServer(HTTPHandler handler, ServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listening socket.
  kit::Error Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  // Serves until Close; then returns ErrServerClosed. Any other return is a
  // failure of the listening socket.
  kit::Error Serve();
  void Close();
  void Wait();

  // Connections open now (for tests).
  size_t OpenConnections();

  // The connection table shared with the tasks and the sweep timer.
  struct Shared;

 private:
  void StartAccept();
  void ServeConn(boost::asio::ip::tcp::socket sock, uint64_t id);

  HTTPHandler handler_;
  ServerOptions opts_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  kit::TaskGroup tasks_;
};

}  // namespace chatrelay
