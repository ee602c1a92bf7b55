// HTTPServer: the gateway's loopback HTTP/1.1 server on Boost.Beast.
//
// The server runs a few loops (`loops`, one thread each); every accepted
// connection belongs to one of them, taken in turn. A connection waits for
// its request head on its loop, so a connection that sends nothing costs a
// socket and a small buffer, not a thread. Once a head is complete, a
// request without a body that `on_loop` picks is answered right there on
// the loop, and its answer written without blocking (head and body in one
// gather write, at once when the socket takes it all, else the rest when
// the socket is ready; a connection keeps the serialized head of its last
// such answer and writes it again while status, headers, body length,
// method, version and keep-alive stay the same); every other request is
// served on a task of its own with blocking reads and writes, so route
// handlers may wait on the network without holding up other connections.
// The handler reads the body, if it wants it, through Request::ReadBody
// with its own byte limit, enforced while reading (a body over the limit is
// never buffered beyond it); a chunked body's framing is held to bounds of
// its own (kMaxChunkLine, kMaxTrailer), past which the read fails as it
// does for a broken chunk. After the answer, a kept-alive connection goes
// back to its loop to wait for its next request, whichever way it was
// served. A request whose body the handler left unread closes its
// connection after the answer. A body as long as the handler's limit is
// read whole (a chunked one up to its last chunk) and keeps the connection;
// when what follows its bytes is not a clean end (more bytes, a broken
// chunk, a close), the body is those bytes and the connection is closed.
//
// Heads: one the parser refuses is answered 400 (431 when over
// `max_header_bytes`) and its connection closed; so is a head with more
// than one Host, an HTTP/1.1 head without one, and one with the target "*"
// and a method other than OPTIONS. "OPTIONS *" is answered by the server, an empty 200.
//
// Protection: at most `max_conns` connections at once. When all are taken,
// a new connection takes the place of the oldest one that is only waiting
// for a request head (never one whose request is being served); with none
// of those, the new connection is closed. A request head must be complete
// within `header_timeout` of the accept (on a kept-alive connection: of its
// first byte, after at most `idle_timeout` of silence); a body must arrive
// within `body_timeout`, and an answer be taken within `body_timeout`. The
// limits are checked by a sweep on the injected clock once per
// `sweep_interval`, which cuts the connection objects that ran out (a
// connection's socket stays open as long as its object, so a cut never
// reaches a socket that another part of the program opened since).
//
// Every connection removes its own entry from the table when it ends,
// whatever ended it (an answer, a cut, an exception anywhere in serving).
//
// Thread safety: Serve runs on one thread (the program's main routine),
// which runs the first loop and starts the others; Close may be called from
// any thread, once or more. Close stops accepting and cuts every open
// connection at once without draining; Serve returns once every loop has
// ended; Wait joins the request tasks (their handlers run to their end).
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/clock.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatrelay {

inline const kit::Error ErrServerClosed = kit::NewError("http: Server closed");

// The fields of a request head as the server reads them, in memory that
// their connection keeps from one request to the next: a head's fields
// cost no allocation of their own.
using HeadFields = boost::beast::http::basic_fields<std::pmr::polymorphic_allocator<char>>;

// The header fields of a request: those the server read, or those a caller
// of a handler built (boost::beast::http::fields); none when null.
class RequestHeaders {
 public:
  RequestHeaders() = default;
  RequestHeaders(const boost::beast::http::fields* fields) : fields_(fields) {}
  RequestHeaders(const HeadFields* fields) : head_(fields) {}
  // The value of the first field `name` in the order sent; "" when there
  // is none. The parser has named every known field, whatever its letter
  // case.
  std::string_view First(boost::beast::http::field name) const;

 private:
  const boost::beast::http::fields* fields_ = nullptr;
  const HeadFields* head_ = nullptr;
};

struct Request {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // the target without the query
  RequestHeaders headers;
  // Reads the body up to `limit` bytes: all of it, or its first `limit`
  // bytes when it is longer (the rest stays unread, and the connection
  // closes after the answer). A client that sent "Expect: 100-continue"
  // is told to go on first. Once per request.
  std::function<kit::Result<std::string>(size_t limit)> ReadBody;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HTTPHandler = std::function<void(Request& req, Response& res)>;

// The largest request head the server takes by default; a longer one is
// answered 431. Kept below 64 KiB: the parser cannot hold a single header
// line of 65,534 bytes or more.
inline constexpr size_t kMaxRequestHead = 60 << 10;

// The most a chunked body's framing holds: a chunk-size line with its
// extensions (without its line end), and the trailer section after the last
// chunk (all its field lines with their line ends, without the empty line
// that ends it). Extensions are read and ignored. Trailer fields are added
// to the request's fields as the head's are, and act as they would there:
// a trailer Connection: close ends keep-alive, a trailer Content-Length
// fails the body's read. A line or section found longer than its bound
// fails the body's read as a broken chunk does, as soon as the bytes read
// show it, whether it has ended or not.
inline constexpr size_t kMaxChunkLine = 8 << 10;
inline constexpr size_t kMaxTrailer = 8 << 10;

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
  // A request head over this size is answered 431. Kept below 64 KiB: the
  // parser cannot hold a single header line of 65,534 bytes or more.
  size_t max_header_bytes = kMaxRequestHead;
  // The requests answered on the loop that read them, without a task: only
  // those whose handler never waits (on the network, the disk, or a lock
  // held across either), since a loop serves many connections. Asked only
  // for a request without a body, with every field but ReadBody filled in.
  // Null: every request is served on a task.
  std::function<bool(const Request& req)> on_loop;
  // How many loops (threads) share the connections: one a core, up to 8.
  size_t loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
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
  class Conn;

 private:
  // On the first loop.
  void StartAccept();
  // On the connection's loop: waits for the next request head of `conn`
  // (after its first byte when `idle` and nothing is buffered), then
  // answers it there or hands it to a task.
  void ReadHead(const std::shared_ptr<Conn>& conn, bool idle);
  void ReadHeadRest(const std::shared_ptr<Conn>& conn);
  // The head has been read (or `ec` says why not): answers it on the loop
  // or hands it to a task.
  void OnHead(const std::shared_ptr<Conn>& conn, boost::system::error_code ec);
  // On the connection's loop: answers a request that `on_loop` picked.
  void ServeOnLoop(const std::shared_ptr<Conn>& conn, Request req);
  // On the connection's loop, after an answer that keeps the connection.
  void AwaitNext(const std::shared_ptr<Conn>& conn);
  // On a task: answers the request whose head was read (or the error of
  // reading it), then hands a kept-alive connection back to its loop.
  void ServeConn(const std::shared_ptr<Conn>& conn, boost::system::error_code ec);
  void AnswerBadHead(Conn& conn, const boost::system::error_code& why);
  // Answers one request; true when the connection stays open for another.
  bool ServeRequest(Conn& conn);
  // After an answer that leaves part of a request unread.
  void Linger(Conn& conn);

  HTTPHandler handler_;
  ServerOptions opts_;
  // The first loop holds the acceptor and runs on Serve's thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  // The loop the next accepted connection goes to (used on the first loop).
  size_t next_loop_ = 0;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  // The loops after the first.
  kit::TaskGroup loop_tasks_;
  // The requests served off the loops. Its threads are kept for the next
  // request (a few of them for good, the rest for a while), instead of one
  // started and ended for each.
  kit::Executor tasks_;
};

}  // namespace chatrelay
