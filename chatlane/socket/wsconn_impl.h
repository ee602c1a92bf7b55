// Inside of WebsocketConn: the io thread and the Beast stream wrapper, for
// the client dialer and the loopback test server. Not for other users.
//
// Everything that touches the Beast stream runs on the connection's io
// thread; the public calls post work there and wait on ordinary threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "chatlane/socket/wsconn.h"
#include "kit/task_group.h"

namespace chatlane::socket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A NetError for a Boost error code; `Errno` is set for system errors.
kit::Error NetErr(std::string op, const boost::system::error_code& ec);

// One io_context run by one thread. Destroying it stops the context and
// joins the thread (or lets it finish alone when destroyed on that thread).
class IoThread {
 public:
  explicit IoThread(const std::string& name);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return shared_->io; }
  bool OnThisThread() const { return shared_->id.load() == std::this_thread::get_id(); }

 private:
  struct Shared {
    asio::io_context io{1};
    std::atomic<std::thread::id> id{};
  };
  std::shared_ptr<Shared> shared_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  kit::Event started_;
  kit::TaskGroup tasks_;
};

template <class Stream>
class WsConnImpl : public WebsocketConn, public std::enable_shared_from_this<WsConnImpl<Stream>> {
 public:
  template <class... Args>
  explicit WsConnImpl(std::shared_ptr<IoThread> io, Args&&... args)
      : io_(std::move(io)), ws_(std::forward<Args>(args)...) {}

  ~WsConnImpl() override {
    // Pending writes can no longer complete; their waiters must not hang.
    std::deque<Pending> left;
    {
      std::lock_guard<std::mutex> lk(qm_);
      left.swap(queue_);
    }
    for (auto& p : left) {
      p.op->err = kit::NewError("websocket connection gone");
      p.op->Finish();
    }
  }

  Stream& ws() { return ws_; }
  IoThread& io_thread() { return *io_; }

  // Runs `fn` on the io thread and waits for it to call its `done` argument.
  kit::Error RunAndWait(std::function<void(std::function<void(kit::Error)> done)> fn) {
    auto p = std::make_shared<std::promise<kit::Error>>();
    auto f = p->get_future();
    asio::post(io_->io(), [fn = std::move(fn), p] { fn([p](kit::Error e) { p->set_value(std::move(e)); }); });
    return f.get();
  }

  // Settings once the upgrade is done (io thread or before any operation).
  void Configure(uint64_t read_limit) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::milliseconds(kCloseTimeout.Milliseconds());
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.binary(true);
    // Beast masks and deflates outgoing messages through this buffer; at its
    // default (4 KiB) a 64 KiB frame would take sixteen socket writes.
    ws_.write_buffer_bytes(256 * 1024);
    if (read_limit > 0) ws_.read_message_max(read_limit);
  }

  // Makes the io thread linger after its write queue ran empty (see Linger).
  // For the client's connection, whose sender waits for each write; a
  // server that queues its writes without waiting gains nothing by it.
  // Call on the io thread or before any operation.
  void LingerAfterWrites() { linger_ = true; }

  // Reads run ahead of the caller by up to kReadAhead messages, so the io
  // thread fetches the next message while the caller handles this one.
  kit::Result<WsMessage> Read() override {
    std::unique_lock<std::mutex> lk(rm_);
    if (!read_started_) {
      read_started_ = true;
      reading_ = true;
      asio::post(io_->io(), [self = this->shared_from_this()] { self->ReadNext(); });
    }
    rcv_.wait(lk, [this] { return !ready_.empty() || read_error_; });
    if (ready_.empty()) return read_error_;
    WsMessage m = std::move(ready_.front());
    ready_.pop_front();
    if (!reading_ && !read_error_) {
      reading_ = true;
      asio::post(io_->io(), [self = this->shared_from_this()] { self->ReadNext(); });
    }
    return m;
  }

  std::shared_ptr<WriteOp> Write(std::string data) override { return Enqueue(std::move(data), true); }
  std::shared_ptr<WriteOp> WriteText(std::string data) override { return Enqueue(std::move(data), false); }

  std::shared_ptr<WriteOp> Enqueue(std::string data, bool binary) {
    auto op = std::make_shared<WriteOp>();
    bool kick = false;
    {
      std::lock_guard<std::mutex> lk(qm_);
      queue_.push_back(Pending{std::move(data), binary, op, nullptr});
      kick = Engage();
    }
    if (kick) Kick();
    return op;
  }

  std::unique_ptr<MessageInPieces> WriteInPieces(std::string buf) override {
    auto op = std::make_shared<WriteOp>();
    auto pieces = std::make_shared<Pieces>();
    pieces->buf = std::move(buf);
    {
      // Nothing is released yet, so there is nothing to write: the first
      // Release engages the io thread.
      std::lock_guard<std::mutex> lk(qm_);
      queue_.push_back(Pending{{}, true, op, pieces});
    }
    return std::make_unique<PiecesHandle>(this->shared_from_this(), std::move(pieces), std::move(op));
  }

  kit::Error Close(uint16_t code) override {
    auto self = this->shared_from_this();
    return RunAndWait([self, code](std::function<void(kit::Error)> done) {
      self->ws_.async_close(websocket::close_reason(code), [self, done](const boost::system::error_code& ec) {
        done(ec ? NetErr("close", ec) : kit::Error());
      });
    });
  }

  kit::Error Drop() override {
    auto self = this->shared_from_this();
    return RunAndWait([self](std::function<void(kit::Error)> done) {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (sock.is_open()) sock.close(ec);
      done(ec ? NetErr("close", ec) : kit::Error());
    });
  }

  void Abort() override {
    asio::post(io_->io(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  int PeerCloseCode() const override { return peer_code_.load(); }
  bool ClosedCleanly() const override { return closed_cleanly_.load(); }

 private:
  // A message released in pieces. The caller writes into `buf` past
  // `released` while the io thread writes out [sent, released).
  struct Pieces {
    std::string buf;
    size_t released = 0;     // qm_
    bool abandoned = false;  // qm_
    bool over = false;       // qm_: off the queue (written, failed or dropped)
    size_t sent = 0;         // io thread
  };

  struct Pending {
    std::string data;
    bool binary = true;
    std::shared_ptr<WriteOp> op;
    std::shared_ptr<Pieces> pieces;  // set for a message in pieces (then `data` is unused)
  };

  // What the caller of WriteInPieces holds: it keeps the connection, and
  // with it the io thread, alive while it writes into the buffer.
  class PiecesHandle final : public MessageInPieces {
   public:
    PiecesHandle(std::shared_ptr<WsConnImpl> conn, std::shared_ptr<Pieces> p, std::shared_ptr<WriteOp> op)
        : conn_(std::move(conn)), p_(std::move(p)), op_(std::move(op)), data_(p_->buf.data()), size_(p_->buf.size()) {}
    ~PiecesHandle() override {
      if (!complete_) conn_->Abandon(*p_);
    }
    char* data() override { return data_; }
    size_t size() const override { return size_; }
    void Release(size_t n) override {
      n = std::min(n, size_);
      conn_->ReleasePieces(*p_, n);
      if (n == size_) complete_ = true;
    }
    const std::shared_ptr<WriteOp>& op() const override { return op_; }
    std::string TakeBuffer() override { return std::move(p_->buf); }

   private:
    std::shared_ptr<WsConnImpl> conn_;
    std::shared_ptr<Pieces> p_;
    std::shared_ptr<WriteOp> op_;
    char* data_;
    size_t size_;
    bool complete_ = false;
  };

  // Called under qm_ when there is something new to write: true when the
  // io thread must be engaged (the caller then calls Kick after unlocking).
  bool Engage() {
    if (writing_) return false;  // the io thread is at it and will see it
    writing_ = true;
    return true;
  }
  void Kick() {
    asio::post(io_->io(), [self = this->shared_from_this()] { self->WriteNext(); });
  }

  void ReleasePieces(Pieces& p, size_t n) {
    bool kick = false;
    {
      std::lock_guard<std::mutex> lk(qm_);
      if (p.over || n <= p.released) return;
      p.released = n;
      kick = Engage();
    }
    if (kick) Kick();
  }

  void Abandon(Pieces& p) {
    bool kick = false;
    {
      std::lock_guard<std::mutex> lk(qm_);
      if (p.over) return;
      p.abandoned = true;
      kick = Engage();
    }
    if (kick) Kick();
  }

  // A processor-time budget (see Linger), not a deadline.
  static constexpr std::chrono::microseconds kLinger{100};
  static constexpr size_t kReadAhead = 2;
  static constexpr size_t kMinReadReserve = 512;
  static constexpr size_t kMaxReadReserve = 1 << 20;

  // io thread; `reading_` is set. Each message is read straight into the
  // string that is handed to the reader, so no message is copied on its way
  // up; room for one as large as the last is reserved up front.
  void ReadNext() {
    rstr_ = std::string();
    rstr_.reserve(rhint_);
    rbuf_.emplace(rstr_);
    ws_.async_read(*rbuf_, [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
      WsMessage m;
      kit::Error err;
      if (ec) {
        self->closed_cleanly_ = (ec == websocket::error::closed);
        self->peer_code_ = self->ws_.reason().code;
        err = NetErr("read", ec);
      } else {
        m.data = std::move(self->rstr_);
        m.binary = self->ws_.got_binary();
        self->rhint_ = std::clamp(m.data.size(), kMinReadReserve, kMaxReadReserve);
      }
      self->rbuf_.reset();
      self->rstr_ = std::string();
      bool more = false;
      {
        std::lock_guard<std::mutex> lk(self->rm_);
        if (err) {
          self->read_error_ = err;
        } else {
          self->ready_.push_back(std::move(m));
        }
        more = !err && self->ready_.size() < kReadAhead;
        self->reading_ = more;
      }
      self->rcv_.notify_all();
      if (more) self->ReadNext();
    });
  }

  // io thread; `writing_` is set. Writes the front of the queue: a whole
  // message, or the released and unsent part of a message in pieces. When
  // there is nothing to write (the queue is empty, or its front waits for
  // its next piece) it clears `writing_`: the next Write or Release kicks.
  void WriteNext() {
    const char* bytes;
    size_t from, to;
    bool binary, pieces, fin;
    {
      std::unique_lock<std::mutex> lk(qm_);
      for (;;) {
        if (queue_.empty() || WaitsForItsNextPiece(queue_.front())) {
          writing_ = false;
          lk.unlock();
          if (linger_) Linger(std::chrono::steady_clock::now() + kLinger);
          return;
        }
        Pending& p = queue_.front();  // references into a deque survive push_back
        if (!p.pieces) {
          bytes = p.data.data();
          from = 0;
          to = p.data.size();
          fin = true;
          pieces = false;
        } else if (!p.pieces->abandoned) {
          bytes = p.pieces->buf.data();
          from = p.pieces->sent;
          to = p.pieces->released;
          fin = to == p.pieces->buf.size();
          pieces = true;
        } else {
          // The rest of this message never comes, and its start may be out
          // already: no later message can follow it on this connection.
          auto op = PopFront();
          lk.unlock();
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
          op->err = ErrMessageAbandoned;
          op->Finish();
          lk.lock();
          continue;
        }
        binary = p.binary;
        break;
      }
    }
    if (from == 0) ws_.binary(binary);  // the type of the next message; no write is in flight
    auto done = [self = this->shared_from_this(), to, fin](const boost::system::error_code& ec, size_t) {
      std::shared_ptr<WriteOp> op;
      {
        std::lock_guard<std::mutex> lk(self->qm_);
        Pending& p = self->queue_.front();
        if (p.pieces) p.pieces->sent = to;
        if (fin || ec) op = self->PopFront();
      }
      if (op) {
        if (ec) op->err = NetErr("write", ec);
        op->Finish();
      }
      self->WriteNext();
    };
    if (!pieces) {
      ws_.async_write(asio::buffer(bytes, to), std::move(done));
    } else {
      ws_.async_write_some(fin, asio::buffer(bytes + from, to - from), std::move(done));
    }
  }

  // Under qm_: a message in pieces whose released bytes are all sent.
  static bool WaitsForItsNextPiece(const Pending& p) {
    return p.pieces && !p.pieces->abandoned && p.pieces->released == p.pieces->sent;
  }

  // Under qm_: takes the front entry off the queue; its op gets the spent
  // buffer of a whole message.
  std::shared_ptr<WriteOp> PopFront() {
    Pending& p = queue_.front();
    std::shared_ptr<WriteOp> op = std::move(p.op);
    if (p.pieces) {
      p.pieces->over = true;
    } else {
      op->spent = std::move(p.data);
    }
    queue_.pop_front();
    return op;
  }

  // io thread, after the write queue ran empty. A sender that waits for
  // each write queues its next frame a few microseconds after this one's
  // end; a sleeping io thread would first have to be woken for it (the
  // poster interrupts epoll_wait, the thread is scheduled again), which
  // costs as much as a frame's write on a virtual machine. So the thread
  // keeps going round the io context for at most kLinger: this handler
  // posts itself again while no write is queued, and between two rounds
  // the context polls its sockets without blocking, so reads and every
  // other handler run as usual. It ends as soon as a write is queued.
  void Linger(std::chrono::steady_clock::time_point until) {
    {
      std::lock_guard<std::mutex> lk(qm_);
      if (writing_) return;  // the next write is posted
    }
    if (std::chrono::steady_clock::now() >= until) return;
    asio::post(io_->io(), [self = this->shared_from_this(), until] { self->Linger(until); });
  }

  std::shared_ptr<IoThread> io_;  // first: outlives the stream
  Stream ws_;
  // The message being read and the dynamic buffer over it (io thread).
  std::string rstr_;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rbuf_;
  size_t rhint_ = kMinReadReserve;
  std::mutex rm_;  // guards the read-ahead state below
  std::condition_variable rcv_;
  std::deque<WsMessage> ready_;
  kit::Error read_error_;  // sticky once a read failed
  bool read_started_ = false;
  bool reading_ = false;  // a read is in flight or posted
  std::atomic<int> peer_code_{0};
  std::atomic<bool> closed_cleanly_{false};
  std::mutex qm_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool linger_ = false;  // io thread
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Both connection types are compiled once, in wsconn.cpp (at its
// optimisation level); other users, such as the loopback test server, link
// to those instead of compiling the Beast stream code again.
extern template class WsConnImpl<PlainStream>;
extern template class WsConnImpl<TLSStream>;

}  // namespace chatlane::socket::detail
