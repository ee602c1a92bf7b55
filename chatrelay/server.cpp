#include "chatrelay/server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace chatrelay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

using Answer = http::response<http::string_body>;

int64_t NowNanos(kit::Clock& clock) { return clock.Now().UnixNano(); }

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // One thread runs each loop.
  for (size_t i = 0; i < std::max<size_t>(n, 1); i++) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

// The threads of the requests served off the loops: a request's handler may
// wait (a send, a write of the state), so there is no cap and a request
// never queues behind another; a few threads stay for the next requests,
// the others end after a while without one.
kit::ExecutorOptions RequestWorkers() {
  kit::ExecutorOptions o;
  o.workers = 4;
  o.max_workers = std::numeric_limits<size_t>::max();
  o.surplus_idle = 10 * kit::kSecond;
  return o;
}

// Runs `loop` until it has nothing left to do. An exception out of one
// connection's step ends that connection (its holders unwind) and nothing
// else: the loop goes on.
void RunLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception&) {}
  }
}

// The path of a request-target: the text before the query, also of an
// absolute form ("http://host:port/path?query"), whose path is "/" when it
// has none.
std::string TargetPath(std::string_view target) {
  if (!target.empty() && target[0] != '/') {
    // A scheme: a letter, then letters, digits, "+", "-" or ".".
    size_t colon = target.find("://");
    bool scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0]));
    for (size_t i = 0; scheme && i < colon; i++) {
      const unsigned char c = static_cast<unsigned char>(target[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) {
      size_t at = target.find_first_of("/?", colon + 3);
      if (at == std::string_view::npos || target[at] != '/') return "/";
      target.remove_prefix(at);
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadParser = http::request_parser<http::empty_body, HeadAllocator>;
using BodyParser = http::request_parser<http::buffer_body, HeadAllocator>;
using HeadHeader = http::request_header<HeadFields>;

template <class Fields>
std::string_view FirstField(const Fields& fields, http::field name) {
  for (const auto& f : fields) {
    if (f.name() == name) return f.value();
  }
  return {};
}

// The bounds of a chunked body's framing (kMaxChunkLine, kMaxTrailer), held
// while the body is read. The parser takes one part of the body at a time
// (a chunk-size line, some of a chunk's data, the last chunk with its
// trailer) from the start of the bytes it is handed, and only a whole one:
// a line or trailer still on its way stays in the connection's buffer.
// The bound of a whole one is checked from the parser's view of it (the
// chunk-header callback's extensions lie in the bytes it was handed), that
// of one on its way from the bytes buffered.
class ChunkBounds {
 public:
  // Before each parse: the bytes handed to the parser.
  // The view is of the connection's buffer and only read during that
  // parse.
  void Begin(std::string_view in) {
    in_ = in;
    line_end_ = 0;
  }
  // The parser's chunk-header callback: the line runs from the start of the
  // bytes (after the line end of the chunk before) to the end of its
  // extensions.
  void operator()(std::uint64_t, boost::beast::string_view ext, boost::system::error_code& ec) {
    const char* begin = in_.data() + (in_.substr(0, 2) == "\r\n" ? 2 : 0);
    const char* end = ext.data() + ext.size();
    const std::less_equal<const char*> before;
    // The extensions lie in the bytes handed over; were they ever a copy,
    // their own length would still count, and the trailer's bound would
    // then hold only while the trailer is on its way (Unfinished), not
    // once it has come whole (Ended).
    const bool inside = before(begin, ext.data()) && before(end, in_.data() + in_.size());
    const size_t line = inside ? static_cast<size_t>(end - begin) : ext.size();
    if (line > kMaxChunkLine) {
      ec = http::error::bad_chunk;
      return;
    }
    line_end_ = inside ? static_cast<size_t>(end - in_.data()) + 2 : 0;
  }
  // After a parse that took `used` bytes and ended the body: the trailer
  // section is what lay between the last chunk's line and the empty line.
  boost::system::error_code Ended(size_t used) const {
    if (line_end_ != 0 && used >= line_end_ + 2 && used - line_end_ - 2 > kMaxTrailer) return http::error::header_limit;
    return {};
  }
  // The parser needs more of a chunked body's framing than `buffered`
  // holds: a size line on its way, or the last chunk's trailer. A line
  // feed without its carriage return never belongs in a size line (the
  // parser refuses it once the line ends): such a line is refused now.
  static boost::system::error_code Unfinished(std::string_view buffered) {
    if (buffered.substr(0, 2) == "\r\n") buffered.remove_prefix(2);
    // A CR at the end may be the start of a line end.
    auto without_cr = [](std::string_view s) { return s.size() - (!s.empty() && s.back() == '\r' ? 1 : 0); };
    const size_t eol = buffered.find("\r\n");
    const std::string_view line = buffered.substr(0, eol);
    if (line.find('\n') != std::string_view::npos) return http::error::bad_chunk;
    if (eol == std::string_view::npos) {
      return without_cr(line) > kMaxChunkLine ? http::error::bad_chunk : boost::system::error_code();
    }
    // A whole line that the parser did not take: the last chunk's, whose
    // trailer is on its way.
    if (line.size() > kMaxChunkLine) return http::error::bad_chunk;
    if (without_cr(buffered.substr(eol + 2)) > kMaxTrailer) return http::error::header_limit;
    return {};
  }

 private:
  std::string_view in_;
  // Where the last chunk's line ended in the bytes handed over (after its
  // line end); 0 when no line was parsed.
  size_t line_end_ = 0;
};

// Reads into `buf` and parses the next part of a body, as
// http::read_some does, but holds a chunked body's framing under its
// bounds: a size line or trailer found longer fails the read (bad_chunk,
// header_limit) instead of being read on until it ends. The parser must
// not be eager: ChunkBounds measures a size line from the start of the
// bytes handed over, which holds only when each parse takes one part of
// the body; an eager parser fails the read at once.
void ReadBodySome(Tcp::socket& sock, boost::beast::flat_buffer& buf, BodyParser& parser, ChunkBounds& bounds,
                  boost::system::error_code& ec) {
  ec = {};
  if (parser.eager()) {
    ec = asio::error::operation_not_supported;
    return;
  }
  for (;;) {
    if (buf.size() != 0) {
      const auto in = buf.data();
      bounds.Begin(std::string_view(static_cast<const char*>(in.data()), in.size()));
      const size_t used = parser.put(in, ec);
      if (!ec && parser.is_done() && parser.chunked()) ec = bounds.Ended(used);
      buf.consume(used);
      if (ec != http::error::need_more) return;
      if (parser.chunked()) {
        const auto rest = buf.data();
        ec = ChunkBounds::Unfinished(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
        if (ec) return;
      }
    }
    const size_t room = boost::beast::read_size(buf, 65536);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      return;
    }
    buf.commit(sock.read_some(buf.prepare(room), ec));
    if (ec == asio::error::eof) {
      // The end of the connection ends only a body that needs no more.
      ec = {};
      parser.put_eof(ec);
      return;
    }
    if (ec) return;
  }
}

// The request of a complete head, without its ReadBody.
Request HeadRequest(const HeadParser& head) {
  const auto& header = head.get();
  Request req;
  req.method = std::string(header.method_string());
  req.target = std::string(header.target());
  req.path = TargetPath(req.target);
  req.headers = &header.base();
  return req;
}

// An HTTP/1.1 request whose client waits to hear "100 Continue" before it
// sends the body.
bool ExpectsContinue(const HeadHeader& header) {
  return header.version() >= 11 && boost::beast::iequals(header[http::field::expect], "100-continue");
}

// The handler's answer as it goes on the wire. WireHead keeps the head of
// the last one made, keyed by everything read here (the Response without
// its body, the body's length, HEAD or not, version, keep-alive): an input
// added here must join WireHead's key and Matches, or a kept head goes
// stale.
Answer WireAnswer(Response res, const std::string& method, unsigned version, bool keep_alive) {
  Answer out{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = std::move(res.body);
  out.prepare_payload();
  if (method == "HEAD") {
    size_t length = out.body().size();
    out.body().clear();
    out.content_length(length);
  }
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

std::string_view RequestHeaders::First(http::field name) const {
  if (head_ != nullptr) return FirstField(*head_, name);
  if (fields_ != nullptr) return FirstField(*fields_, name);
  return {};
}

// Named, not anonymous: HTTPServer::Conn, a class of the header, holds one.
namespace server_detail {

// The head of the last answer a connection wrote on its loop, as Beast
// serialized it, with what it was made of. An answer made of the same
// (status, headers, body length, method HEAD or not, version, keep-alive)
// has the same head: WireAnswer builds it from nothing else. (A HEAD
// answer's head is the GET answer's of the same length; HEAD is in the key
// for safety only.) A connection's answers on its loop mostly repeat their
// head (a client asking the same route again), so the answer's fields are
// only built and serialized when that changes.
struct WireHead {
  bool valid = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_length = 0;
  bool head_method = false;
  unsigned version = 0;
  bool keep_alive = false;
  std::string bytes;

  bool Matches(const Response& res, bool is_head, unsigned v, bool ka) const {
    return valid && status == res.status && body_length == res.body.size() && head_method == is_head && version == v &&
           keep_alive == ka && headers == res.headers;
  }
};

}  // namespace server_detail

namespace {

// Writes what the socket `fd` takes of `bufs` now, without waiting;
// returns the bytes written (0 when it takes none now). `ec` is set when the
// connection failed.
size_t SendNow(int fd, const std::array<asio::const_buffer, 2>& bufs, boost::system::error_code& ec) {
  std::array<iovec, 2> iov;
  for (size_t i = 0; i < bufs.size(); i++) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

// The bytes of `out`'s head: the serializer's own, up to the body.
bool SerializeHead(Answer& out, std::string& bytes) {
  bytes.clear();
  http::serializer<false, http::string_body> sr{out};
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return !ec;
}

}  // namespace

// What the connections, the loop and the sweep timer share with the server.
struct HTTPServer::Shared {
  std::mutex m;
  bool closed = false;
  uint64_t next_id = 0;
  // Every live connection, oldest first. Weak: a connection's life is that
  // of the steps serving it, and its end removes its entry.
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  std::unique_ptr<kit::Timer> sweep;
  // Keep the loops after the first running while they have no connection,
  // from Serve until Close.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;

  // The live connections among `conns` (under `m`). The caller drops them
  // after releasing `m`: the last reference ends a connection, which takes
  // `m` to remove its entry.
  std::vector<std::shared_ptr<Conn>> LiveLocked() {
    std::vector<std::shared_ptr<Conn>> out;
    out.reserve(conns.size());
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

// One accepted connection, held by whatever serves it now: the pending read
// or write on its loop or the task answering its request. When the last holder lets
// go (after an answer, a cut, or an exception unwinding it), the destructor
// removes the entry from the table and closes the socket. The socket is
// only ever closed there, so Cut, which needs a holder, never touches a
// descriptor that was closed and reused.
class HTTPServer::Conn {
 public:
  enum Phase : int { kWaiting, kServing, kEvicted };

  Conn(std::shared_ptr<Shared> shared, uint64_t id, Tcp::socket s)
      : sock(std::move(s)), fd_(sock.native_handle()), id_(id), shared_(std::move(shared)) {}
  ~Conn() {
    {
      std::lock_guard<std::mutex> lk(shared_->m);
      shared_->conns.erase(id_);
    }
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  // Ends every read and write on the connection, now and later. Called
  // from any thread while the task or the loop serving the connection uses
  // the socket object, so it goes by the descriptor, which stays this
  // connection's as long as the object lives.
  void Cut() { ::shutdown(fd_, SHUT_RDWR); }
  // Cuts a connection that is only waiting for a request head, to make
  // room; false when it is serving a request (or already gone).
  bool Evict() {
    int want = kWaiting;
    if (!phase_.compare_exchange_strong(want, kEvicted)) return false;
    Cut();
    return true;
  }
  // The head has arrived: from now on the connection is not evicted. False
  // when it was evicted first.
  bool BeginServing() {
    int want = kWaiting;
    return phase_.compare_exchange_strong(want, kServing);
  }
  // Back to waiting for the next request head.
  void EndServing() { phase_.store(kWaiting); }

  void SetDeadline(kit::Clock& clock, kit::Duration d) {
    deadline_.store(NowNanos(clock) + d.Nanoseconds(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }
  uint64_t id() const { return id_; }
  bool Expired(int64_t now) const {
    int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }

  // Starts the parser of the next request head. Its fields go into the
  // connection's head memory, taken back whole from the last head first
  // (nothing of that head is used any more: its parser is gone, and with it
  // the body's parser, which lives no longer than its request's serving).
  void NewHead() {
    head.reset();
    head_memory_.release();
    head.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&head_memory_)));
  }

  Tcp::socket sock;
  boost::beast::flat_buffer buf;

 private:
  // A usual head's fields fit here; a larger one takes more from the heap
  // until the next head.
  alignas(std::max_align_t) std::array<std::byte, 2048> head_bytes_;
  std::pmr::monotonic_buffer_resource head_memory_{head_bytes_.data(), head_bytes_.size()};

 public:
  std::optional<HeadParser> head;
  // An answer being written by the loop: its head's bytes and its body
  // (or, for an answer whose head is not kept, the whole message).
  server_detail::WireHead wire_head;
  std::string wire_body;
  std::optional<Answer> answer;
  // The handler's answer on the loop, kept for the next request's.
  Response response;

 private:
  const int fd_;
  const uint64_t id_;
  const std::shared_ptr<Shared> shared_;
  std::atomic<int> phase_{kWaiting};
  // Unix nanoseconds on the server's clock after which the connection is
  // cut; 0 while no limit runs (a handler at work).
  std::atomic<int64_t> deadline_{0};
};

namespace {

void ArmSweep(const std::shared_ptr<HTTPServer::Shared>&, const std::shared_ptr<kit::Clock>&, kit::Duration);

}  // namespace

HTTPServer::HTTPServer(HTTPHandler handler, ServerOptions options)
    : handler_(std::move(handler)),
      opts_(std::move(options)),
      loops_(MakeLoops(opts_.loops)),
      acceptor_(*loops_[0]),
      shared_(std::make_shared<Shared>()),
      tasks_(kit::Background(), RequestWorkers()) {}

HTTPServer::~HTTPServer() {
  Close();
  Wait();
}

kit::Error HTTPServer::Listen(const Tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(Tcp::acceptor::reuse_address(true), ec);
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

Tcp::endpoint HTTPServer::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

size_t HTTPServer::OpenConnections() {
  std::lock_guard<std::mutex> lk(shared_->m);
  return shared_->conns.size();
}

namespace {

void Sweep(const std::shared_ptr<HTTPServer::Shared>& shared, const std::shared_ptr<kit::Clock>& clock) {
  int64_t now = NowNanos(*clock);
  std::vector<std::shared_ptr<HTTPServer::Conn>> live;
  {
    std::lock_guard<std::mutex> lk(shared->m);
    live = shared->LiveLocked();
  }
  for (const auto& c : live) {
    if (c->Expired(now)) c->Cut();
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

// A read of the request head that failed on the request's own bytes (not
// on the connection's end).
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// What a head that parsed still gets wrong, answered as a malformed one:
// more than one Host, none in an HTTP/1.1 request, or the target "*" with a
// method other than OPTIONS (it names no resource).
boost::system::error_code HeadFault(const HeadHeader& header) {
  // Along the list, by the parser's names: cheaper for a usual head than
  // the fields' own count, which compares the names' texts.
  int hosts = 0;
  for (const auto& f : header) hosts += f.name() == http::field::host ? 1 : 0;
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return http::error::bad_field;
  if (header.target() == "*" && header.method() != http::verb::options) return http::error::bad_target;
  return {};
}

}  // namespace

kit::Error HTTPServer::Serve() {
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    if (shared_->closed) return ErrServerClosed;
    for (size_t i = 1; i < loops_.size(); i++) shared_->keep.emplace_back(loops_[i]->get_executor());
  }
  ArmSweep(shared_, opts_.clock, opts_.sweep_interval);
  StartAccept();
  for (size_t i = 1; i < loops_.size(); i++) {
    asio::io_context* loop = loops_[i].get();
    loop_tasks_.Go("http-loop", [loop](const kit::Context&) { RunLoop(*loop); });
  }
  // The first loop ends when the acceptor is closed and its last
  // connection has gone.
  RunLoop(*loops_[0]);
  bool closed;
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    closed = shared_->closed;
  }
  if (!closed) {
    for (size_t i = 1; i < loops_.size(); i++) loops_[i]->stop();
  }
  loop_tasks_.Wait();
  if (closed) return ErrServerClosed;
  return kit::NewError("accept: listening socket failed");
}

void HTTPServer::StartAccept() {
  asio::io_context& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_.async_accept(loop, [this](boost::system::error_code ec, Tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // A failed accept (for example out of descriptors) ends nothing but
      // this one connection.
      StartAccept();
      return;
    }
    std::shared_ptr<Conn> conn;
    // Dropped after the lock: a last reference ends its connection, which
    // takes the lock.
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard<std::mutex> lk(shared_->m);
      if (shared_->closed) return;
      if (shared_->conns.size() >= opts_.max_conns) {
        // Make room by the oldest connection that only waits for a head;
        // its entry goes now, the connection itself once its read ends.
        live = shared_->LiveLocked();
        for (const auto& c : live) {
          if (c->Evict()) {
            shared_->conns.erase(c->id());
            break;
          }
        }
      }
      if (shared_->conns.size() < opts_.max_conns) {
        uint64_t id = ++shared_->next_id;
        conn = std::make_shared<Conn>(shared_, id, std::move(sock));
        shared_->conns.emplace(id, conn);
      }
    }
    live.clear();
    if (!conn) {
      boost::system::error_code ignored;
      sock.close(ignored);
    } else {
      // From the accept, not from the first byte: a connection that says
      // nothing is gone after the header timeout.
      conn->SetDeadline(*opts_.clock, opts_.header_timeout);
      asio::post(conn->sock.get_executor(), [this, conn] { ReadHeadRest(conn); });
    }
    StartAccept();
  });
}

void HTTPServer::ReadHead(const std::shared_ptr<Conn>& conn, bool idle) {
  if (idle && conn->buf.size() == 0) {
    conn->sock.async_read_some(conn->buf.prepare(4096), [this, conn](boost::system::error_code ec, size_t n) {
      if (ec) return;
      conn->buf.commit(n);
      conn->SetDeadline(*opts_.clock, opts_.header_timeout);
      ReadHeadRest(conn);
    });
    return;
  }
  // Bytes of the next head came with the last request: it is a head being
  // read now, under the header's limit rather than the idle one.
  if (idle) conn->SetDeadline(*opts_.clock, opts_.header_timeout);
  ReadHeadRest(conn);
}

void HTTPServer::ReadHeadRest(const std::shared_ptr<Conn>& conn) {
  conn->NewHead();
  conn->head->header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
  // The route decides the body's limit when it reads it.
  conn->head->body_limit(boost::none);
  if (conn->buf.size() != 0) {
    // A head already read whole (a request's first read mostly holds all
    // of it) is parsed here, without another trip through the loop.
    boost::system::error_code ec;
    conn->buf.consume(conn->head->put(conn->buf.data(), ec));
    if (ec != http::error::need_more) return OnHead(conn, ec);
  }
  http::async_read_header(conn->sock, conn->buf, *conn->head,
                          [this, conn](boost::system::error_code ec, size_t) { OnHead(conn, ec); });
}

void HTTPServer::OnHead(const std::shared_ptr<Conn>& conn, boost::system::error_code ec) {
  // A connection that ended says nothing more; one evicted meanwhile is
  // gone.
  if (ec && !IsParseError(ec)) return;
  if (!ec) ec = HeadFault(conn->head->get());
  if (!conn->BeginServing()) return;
  // "*" is the server's to answer, on a task.
  if (!ec && conn->head->is_done() && opts_.on_loop && conn->head->get().target() != "*") {
    Request req = HeadRequest(*conn->head);
    if (opts_.on_loop(req)) return ServeOnLoop(conn, std::move(req));
  }
  tasks_.Submit("http-conn", [this, conn, ec](const kit::Context&) { ServeConn(conn, ec); });
}

void HTTPServer::ServeOnLoop(const std::shared_ptr<Conn>& conn, Request req) {
  conn->ClearDeadline();
  const auto& header = conn->head->get();
  // No body: the handler reads an empty one, once.
  bool body_read = false;
  req.ReadBody = [&body_read](size_t) -> kit::Result<std::string> {
    if (body_read) return kit::NewError("http: body already read");
    body_read = true;
    return std::string();
  };
  // The connection's answer of its last request, emptied: its headers'
  // vector and its body keep their buffers from one answer to the next.
  Response& res = conn->response;
  res.status = 200;
  res.headers.clear();
  res.body.clear();
  handler_(req, res);
  const bool keep_alive = header.keep_alive();
  const unsigned version = header.version();
  const bool is_head = req.method == "HEAD";
  server_detail::WireHead& wire = conn->wire_head;
  if (wire.Matches(res, is_head, version, keep_alive)) {
    // The same head as the last answer: only the body is new.
    if (is_head) {
      conn->wire_body.clear();
    } else {
      // The last body's buffer goes back to the answer, for the next one.
      conn->wire_body.swap(res.body);
    }
  } else {
    wire.valid = false;
    wire.status = res.status;
    wire.headers = res.headers;
    wire.body_length = res.body.size();
    wire.head_method = is_head;
    wire.version = version;
    wire.keep_alive = keep_alive;
    Answer out = WireAnswer(std::move(res), req.method, version, keep_alive);
    if (out.chunked() || !SerializeHead(out, wire.bytes)) {
      // A chunked body would be framed by the serializer: such an answer
      // goes out whole through it, and its head is not kept (the key stays
      // invalid).
      conn->answer.emplace(std::move(out));
    } else {
      wire.valid = true;
      conn->wire_body = std::move(out.body());
    }
  }
  // For a write that waits for the socket: the answer must be taken within
  // the body's limit.
  auto written = [this, keep_alive](std::shared_ptr<Conn> c) {
    c->SetDeadline(*opts_.clock, opts_.body_timeout);
    return [this, c = std::move(c), keep_alive](boost::system::error_code ec, size_t) {
      c->answer.reset();
      if (ec || !keep_alive) return;
      AwaitNext(c);
    };
  };
  if (conn->answer) {
    http::async_write(conn->sock, *conn->answer, written(conn));
    return;
  }
  // Head and body in one write. An answer mostly fits the socket's send
  // buffer: it is written at once, without a trip through the loop, and
  // only what the socket did not take waits for it.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(wire.bytes), asio::buffer(conn->wire_body)};
  boost::system::error_code ec;
  const size_t sent = SendNow(conn->sock.native_handle(), bufs, ec);
  if (ec) return;
  if (sent < bufs[0].size() + bufs[1].size()) {
    const size_t from_body = sent > bufs[0].size() ? sent - bufs[0].size() : 0;
    bufs[0] += sent;
    bufs[1] += from_body;
    asio::async_write(conn->sock, bufs, written(conn));
    return;
  }
  if (!keep_alive) return;
  if (conn->buf.size() != 0) {
    // A next request already read is answered from the loop, not from
    // here, so a long run of pipelined requests does not nest calls.
    asio::post(conn->sock.get_executor(), [this, conn] { AwaitNext(conn); });
    return;
  }
  AwaitNext(conn);
}

void HTTPServer::AwaitNext(const std::shared_ptr<Conn>& conn) {
  // Waiting for the next request, the connection may be evicted.
  conn->SetDeadline(*opts_.clock, opts_.idle_timeout);
  conn->EndServing();
  ReadHead(conn, /*idle=*/true);
}

void HTTPServer::Close() {
  std::vector<std::shared_ptr<Conn>> live;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  {
    std::lock_guard<std::mutex> lk(shared_->m);
    if (shared_->closed) return;
    shared_->closed = true;
    if (shared_->sweep) shared_->sweep->Stop();
    live = shared_->LiveLocked();
    keep = std::move(shared_->keep);
  }
  for (const auto& c : live) c->Cut();
  live.clear();
  // Each loop ends once its last connection has gone.
  keep.clear();
  asio::post(*loops_[0], [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

void HTTPServer::Wait() {
  tasks_.Close();
  loop_tasks_.Close();
}

void HTTPServer::Linger(Conn& conn) {
  // The client may still be sending: close our side, then drop what
  // arrives until it stops, so the answer is not lost to a reset.
  boost::system::error_code ec;
  conn.sock.shutdown(Tcp::socket::shutdown_send, ec);
  conn.SetDeadline(*opts_.clock, opts_.linger_timeout);
  char scratch[16384];
  while (!ec) conn.sock.read_some(asio::buffer(scratch), ec);
}

void HTTPServer::ServeConn(const std::shared_ptr<Conn>& conn, boost::system::error_code ec) {
  if (ec) {
    if (IsParseError(ec)) AnswerBadHead(*conn, ec);
    return;
  }
  if (!ServeRequest(*conn)) return;
  // The loop waits for the next request; this task ends.
  std::lock_guard<std::mutex> lk(shared_->m);
  if (shared_->closed) return;
  asio::post(conn->sock.get_executor(), [this, conn] { AwaitNext(conn); });
}

void HTTPServer::AnswerBadHead(Conn& conn, const boost::system::error_code& why) {
  // A malformed request gets one plain answer before the close.
  bool too_big = why == http::error::header_limit;
  http::response<http::string_body> bad{
      too_big ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  bad.set(http::field::content_type, "text/plain; charset=utf-8");
  bad.set(http::field::connection, "close");
  bad.body() = too_big ? "431 Request Header Fields Too Large" : "400 Bad Request";
  bad.prepare_payload();
  conn.SetDeadline(*opts_.clock, opts_.body_timeout);
  boost::system::error_code ec;
  http::write(conn.sock, bad, ec);
  if (!ec) Linger(conn);
}

bool HTTPServer::ServeRequest(Conn& conn) {
  kit::Clock& clock = *opts_.clock;
  conn.ClearDeadline();
  HeadParser& head = *conn.head;
  const auto& header = head.get();
  const unsigned version = header.version();
  const bool head_keep_alive = header.keep_alive();
  Request req = HeadRequest(head);
  bool has_body = !head.is_done();
  bool body_read = false;
  bool conn_broken = false;
  // The body goes on past the limit the handler read it to.
  bool body_left = false;
  // Before the parser, which calls it.
  ChunkBounds bounds;
  std::optional<BodyParser> body_parser;
  req.ReadBody = [&](size_t limit) -> kit::Result<std::string> {
    if (body_read) return kit::NewError("http: body already read");
    body_read = true;
    if (!has_body) return std::string();
    body_parser.emplace(std::move(head));
    req.headers = &body_parser->get().base();
    // The limit is the reader's: the parser stops where the buffer ends.
    body_parser->body_limit(boost::none);
    // One part of the body a parse (ReadBodySome relies on it).
    body_parser->eager(false);
    body_parser->on_chunk_header(bounds);
    conn.SetDeadline(clock, opts_.body_timeout);
    boost::system::error_code rec;
    if (ExpectsContinue(body_parser->get())) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      http::write(conn.sock, go_on, rec);
    }
    // The body's first `limit` bytes. Room for the length the head gives
    // (at most the limit) is reserved at once, but only what arrives is
    // touched: the buffer's size grows with the bytes read, to at most
    // twice them, so a head alone costs no resident memory.
    std::string body;
    size_t got = 0;
    const auto length = body_parser->content_length();
    const size_t most = length ? static_cast<size_t>(std::min<uint64_t>(*length, limit)) : limit;
    body.reserve(length ? most : 0);
    // After the limit's bytes, without a length (a length past the limit
    // says at once that more follows): reads on into a byte of room until
    // the parser ends (true) or has a byte more for it. Whatever goes wrong
    // on the way (a broken chunk, framing past its bounds, a close, the
    // body's deadline) counts as more following: the limit's bytes are
    // answered, the connection not kept.
    auto ends_here = [&] {
      if (length) return false;
      char probe = 0;
      auto& into = body_parser->get().body();
      into.data = &probe;
      into.size = 1;
      boost::system::error_code ec;
      while (!ec && into.size == 1 && !body_parser->is_done()) {
        ReadBodySome(conn.sock, conn.buf, *body_parser, bounds, ec);
        if (ec == http::error::need_buffer) ec = {};
      }
      return !ec && into.size == 1;
    };
    while (!rec && !body_parser->is_done()) {
      if (got == body.size()) {
        if (got == limit) {
          // A body as long as the limit is whole when the parser ends
          // without another byte: a chunked one ends only with its last
          // chunk, which may still have to be read.
          body_left = !ends_here();
          break;
        }
        body.resize(std::min(most, got + std::max<size_t>(got, 64 << 10)));
      }
      auto& into = body_parser->get().body();
      into.data = body.data() + got;
      into.size = body.size() - got;
      // Some at a time: the limit's bytes end the read whether or not more
      // has come.
      ReadBodySome(conn.sock, conn.buf, *body_parser, bounds, rec);
      got = body.size() - into.size;
      // The buffer is full; the loop decides whether to go on.
      if (rec == http::error::need_buffer) rec = {};
    }
    conn.ClearDeadline();
    if (rec) {
      conn_broken = true;
      return kit::NewError("http: reading body: " + rec.message());
    }
    body.resize(got);
    return body;
  };

  Response res;
  if (req.target == "*") {
    // OPTIONS about the server in general (HeadFault refused "*" with any
    // other method): an empty 200. OPTIONS of a path goes to the handler.
    res.status = 200;
  } else {
    handler_(req, res);
  }

  bool keep_alive = (body_parser ? body_parser->get().keep_alive() : head_keep_alive) && !conn_broken && !body_left &&
                    (!has_body || body_read);
  Answer out = WireAnswer(std::move(res), req.method, version, keep_alive);
  conn.SetDeadline(clock, opts_.body_timeout);
  boost::system::error_code ec;
  http::write(conn.sock, out, ec);
  if (ec) return false;
  if (!keep_alive && has_body && (!body_read || conn_broken || body_left)) Linger(conn);
  return keep_alive;
}

}  // namespace chatrelay
