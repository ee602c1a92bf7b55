// The HTTP server's limits, driven by a fake clock over real loopback
// sockets.
#include "chatrelay/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatrelay/http.h"
#include "chatrelay/testing/raw_conn.h"
#include "kit/event.h"

namespace chatrelay {
namespace {

using testing::RawConn;

class ServerTest : public ::testing::Test {
 protected:
  void Start(HTTPHandler handler, ServerOptions opts = {}) {
    opts.clock = clock_;
    server_ = std::make_unique<HTTPServer>(std::move(handler), opts);
    ASSERT_FALSE(server_->Listen({boost::asio::ip::address_v4::loopback(), 0}));
    port_ = server_->LocalEndpoint().port();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (serving_.joinable()) serving_.join();
      server_->Wait();
    }
  }
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  }
  // Advances the fake clock a second at a time until `conn` is closed;
  // returns the fake time that took (capped at `limit`).
  kit::Duration SecondsUntilClosed(RawConn& conn, kit::Duration limit) {
    kit::Duration elapsed;
    while (elapsed < limit) {
      clock_->Advance(kit::kSecond);
      elapsed = elapsed + kit::kSecond;
      // The cut happens inside Advance (the sweep runs on this thread), so
      // a closed connection shows at once.
      if (conn.ClosedNow()) return elapsed;
      // Let the connection's task reach its next read before time moves on.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return elapsed;
  }

  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  kit::Error served_;
  uint16_t port_ = 0;
};

void Echo(Request& req, Response& res) {
  auto body = req.ReadBody(10);
  res.status = body.ok() ? 200 : 400;
  res.body = body.ok() ? *body : body.error().text();
}

// A chunk extension of `n` bytes.
std::string Extension(size_t n) { return ";e=" + std::string(n - 3, 'v'); }

// A trailer section of `n` bytes (at least 7): its field lines with their
// line ends, without the empty line that ends the section.
std::string Trailer(size_t n) { return "X-T: " + std::string(n - 7, 'v') + "\r\n"; }

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += part;
  return out;
}

TEST_F(ServerTest, AnswersAndKeepsTheConnectionAlive) {
  Start(Echo);
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(c.ReadUntil("hello").find("200 OK"), std::string::npos);
  c.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(c.ReadUntil("abc").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, ABodyIsReadUpToTheLimitAndItsConnectionClosedWhenMoreIsLeft) {
  Start(Echo);
  struct Case {
    std::string name, sent, body;
    bool kept;  // the connection serves a next request
  } cases[] = {
      {"shorter", "Content-Length: 5\r\n\r\nhello", "hello", true},
      {"as long as the limit", "Content-Length: 10\r\n\r\n0123456789", "0123456789", true},
      // Only the limit's bytes are sent: the answer must not wait for more.
      {"a length past the limit", "Content-Length: 100000000\r\n\r\n0123456789", "0123456789", false},
      {"chunked, shorter", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", true},
      // The limit's bytes, then the last chunk: the body ends within the
      // limit, as one of Content-Length 10 does.
      {"chunked, as long as the limit", "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", "0123456789",
       true},
      {"chunked, as long as the limit in two chunks",
       "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", "0123456789", true},
      {"chunked, as long as the limit, with a trailer",
       "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", "0123456789", true},
      // What comes after the limit's bytes is not needed: a broken chunk
      // there leaves the body's value as it was, and ends the connection.
      {"chunked, broken after the limit", "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nzz\r\n", "0123456789",
       false},
      {"chunked, a byte past the limit", "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n1\r\na\r\n0\r\n\r\n",
       "0123456789", false},
      {"a length a byte past the limit", "Content-Length: 11\r\n\r\n0123456789a", "0123456789", false},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n", "1234567812",
       false},
      // What follows the limit's bytes is read under the framing's bounds:
      // past one, the body is the limit's bytes and the connection ends,
      // without waiting for an end that may never come.
      {"chunked, as long as the limit, a trailer at the bound",
       "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n" + Trailer(kMaxTrailer) + "\r\n", "0123456789",
       true},
      {"chunked, as long as the limit, a trailer past the bound",
       "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n" + Trailer(kMaxTrailer + 1) + "\r\n", "0123456789",
       false},
      {"chunked, as long as the limit, then a size line without end",
       "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n1" + Extension(256 << 10), "0123456789", false},
      {"chunked, as long as the limit, then a trailer without end",
       "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\nX-T: " + std::string(256 << 10, 'v'), "0123456789",
       false},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send("POST /x HTTP/1.1\r\nHost: a\r\n" + c.sent);
    std::string got = conn.ReadUntil("\r\n\r\n" + c.body);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body) << c.name;
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, !c.kept) << c.name << ": " << got;
    conn.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(conn.ReadAll().find("200 OK") != std::string::npos, c.kept) << c.name;
  }
}

// A chunked body as long as the limit whose last chunk comes later: the
// server waits for it and keeps the connection.
TEST_F(ServerTest, ABodyAsLongAsTheLimitWaitsForItsLastChunk) {
  Start(Echo);
  RawConn conn(port_);
  conn.Send("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n");
  // Not an assertion on time: only so that the server has read the limit's
  // bytes before the last chunk is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn.Send("0\r\n\r\n");
  std::string got = conn.ReadUntil("\r\n\r\n0123456789");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  conn.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(conn.ReadAll().find("200 OK"), std::string::npos);
}

// A route's body step as the API runs it: the body read as JSON under a
// limit far above the bodies sent here, its "text" answered, a body that
// cannot be read answered 400 with the reader's error.
void JSONEcho(Request& req, Response& res) {
  const BodySpec spec{kMiB, {{"text"}}};
  auto body = readJSONLimit(req, spec);
  if (!body.ok()) {
    OrderedJson error = OrderedJson::object();
    error["error"] = body.error().text();
    return writeJSON(res, 400, error);
  }
  res.body = (*body)["text"].get<std::string>();
}

// A chunked body below its limit: a chunk-size line (with its extensions)
// and the trailer section are each taken up to their bound and ignored;
// past it the body is refused as a broken chunk is, at once, whether the
// line or section ever ends or not, and its connection closed. Hostile
// sizes are refused the same way. The server goes on serving.
TEST_F(ServerTest, AChunkedBodysFramingIsHeldUnderItsBounds) {
  Start(JSONEcho);
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk of the 13 bytes {"text":"hi"}, after its size line.
  const std::string data = "\r\n{\"text\":\"hi\"}\r\n";
  const std::string last = "0\r\n\r\n";
  const std::string closing = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // What the server answers a body with a plainly broken chunk.
  const std::string refused = testing::Exchange(port_, head + "zz\r\n");
  ASSERT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
  ASSERT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  ASSERT_NE(refused.find("\r\n\r\n{\"error\":\"JSON inválido\"}\n"), std::string::npos) << refused;
  struct Case {
    std::string name, sent;
    bool accepted;
    // Sent a moment later, once the server has read `sent` (mostly).
    std::string later = "";
  } cases[] = {
      {"extensions on every chunk", "6;a=1;b=\"q r\"\r\n{\"text\r\n7;c\r\n\":\"hi\"}\r\n0;z=9\r\n\r\n", true},
      {"an extension, the line at the bound", "d" + Extension(kMaxChunkLine - 1) + data + last, true},
      {"an extension, the line a byte past the bound", "d" + Extension(kMaxChunkLine) + data + last, false},
      {"leading zeros, the line at the bound", std::string(kMaxChunkLine - 1, '0') + "d" + data + last, true},
      {"leading zeros, the line a byte past the bound", std::string(kMaxChunkLine, '0') + "d" + data + last, false},
      {"the last chunk's line at the bound", "d" + data + "0" + Extension(kMaxChunkLine - 1) + "\r\n\r\n", true},
      {"the last chunk's line a byte past the bound", "d" + data + "0" + Extension(kMaxChunkLine) + "\r\n\r\n", false},
      {"a trailer", "d" + data + "0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", true},
      {"a trailer at the bound", "d" + data + "0\r\n" + Trailer(kMaxTrailer) + "\r\n", true},
      {"a trailer a byte past the bound", "d" + data + "0\r\n" + Trailer(kMaxTrailer + 1) + "\r\n", false},
      {"small trailer lines up to the bound", "d" + data + "0\r\n" + Repeat("X-N: 1\r\n", kMaxTrailer / 8) + "\r\n",
       true},
      {"small trailer lines adding past the bound",
       "d" + data + "0\r\n" + Repeat("X-N: 1\r\n", kMaxTrailer / 8 + 1) + "\r\n", false},
      // A line or trailer at its bound whose end comes later is waited
      // for; one a byte past it is refused while still on its way, with
      // nothing more sent (the body's deadline never passes here).
      {"the line at the bound, its end later", "d" + Extension(kMaxChunkLine - 1) + "\r", true, data.substr(1) + last},
      {"the line a byte past the bound, on its way", "d" + Extension(kMaxChunkLine), false},
      {"the last chunk's line at the bound, its trailer later",
       "d" + data + "0" + Extension(kMaxChunkLine - 1) + "\r\n", true, "X-Sum: 1\r\n\r\n"},
      {"a trailer at the bound, its end later", "d" + data + "0\r\n" + Trailer(kMaxTrailer) + "\r", true, "\n"},
      {"a trailer a byte past the bound, on its way", "d" + data + "0\r\n" + Trailer(kMaxTrailer + 1), false},
      // Nothing more comes: the answer must not wait for the body's deadline.
      {"a chunk-size line without end", "d" + Extension(256 << 10), false},
      {"a size of zeros without end", std::string(256 << 10, '0'), false},
      {"a size line without end after a chunk", "d" + data + "1" + Extension(256 << 10), false},
      {"a trailer without end", "d" + data + "0\r\nX-T: " + std::string(256 << 10, 'v'), false},
      {"trailer lines without end", "d" + data + "0\r\n" + Repeat("X-N: 1\r\n", 32 << 10), false},
      // Hostile sizes.
      {"a size past 64 bits", "10000000000000000\r\n{\"text\":\"hi\"}\r\n" + last, false},
      {"a negative size", "-d" + data + last, false},
      {"a size after a space", " d" + data + last, false},
      {"a size ended by a bare LF", "d\n{\"text\":\"hi\"}\r\n" + last, false},
      {"a size ended by a bare LF, nothing more", "d\n{\"text\":\"hi\"}", false},
      {"the last chunk ended by a bare LF", "d" + data + "0\n\r\n", false},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(head + c.sent);
    if (!c.later.empty()) {
      // Not an assertion on time: only so that the server reads the parts
      // apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      conn.Send(c.later);
    }
    if (c.accepted) {
      std::string got = conn.ReadUntil("\r\n\r\nhi");
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << got.substr(0, 200);
      EXPECT_EQ(got.find("Connection: close"), std::string::npos) << c.name << ": " << got.substr(0, 200);
      // The connection serves its next request.
      conn.Send(head + "d" + data + last);
      EXPECT_NE(conn.ReadUntil("\r\n\r\nhi").find("200 OK"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(conn.ReadAll(), refused) << c.name;
    }
    // And the server the next connection.
    EXPECT_NE(testing::Exchange(port_, closing + "d" + data + last).find("\r\n\r\nhi"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// A valid chunked request (extensions, a trailer) is answered the same
// however its bytes are split between reads, and a request sent right
// after a chunked body with a trailer, in the same write, is served next.
// Trailer fields act as the head's do.
TEST_F(ServerTest, AChunkedBodyIsReadWhereverItsBytesAreSplit) {
  Start(JSONEcho);
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string request = head + "6;a=1\r\n{\"text\r\n7;c\r\n\":\"hi\"}\r\n0;z\r\nX-A: 1\r\n\r\n";
  const std::string closing = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string body = "d\r\n{\"text\":\"hi\"}\r\n0\r\n\r\n";
  {
    // One connection for all: each answer keeps it.
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    for (size_t i = 1; i < request.size(); i++) {
      conn.Send(request.substr(0, i));
      // Not an assertion on time: only so that the server reads the first
      // part before the rest is there.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      conn.Send(request.substr(i));
      std::string got = conn.ReadUntil("\r\n\r\nhi");
      ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "split at " << i << ": " << got;
      ASSERT_EQ(got.find("Connection: close"), std::string::npos) << "split at " << i << ": " << got;
      ASSERT_EQ(got.substr(got.find("\r\n\r\n") + 4), "hi") << "split at " << i;
    }
  }
  struct Case {
    std::string name, sent, want;
  } cases[] = {
      // Two requests in one write, the first with a trailer: both answered.
      {"a request after a trailer", request + closing + body, "hi"},
      {"a request after a trailer at the bound",
       head + "d\r\n{\"text\":\"hi\"}\r\n0\r\n" + Trailer(kMaxTrailer) + "\r\n" + closing + body, "hi"},
      // A trailer's Connection: close ends the connection after the answer:
      // the request after it is not served.
      {"a trailer's Connection: close",
       head + "d\r\n{\"text\":\"hi\"}\r\n0\r\nConnection: close\r\n\r\n" + closing + body, ""},
  };
  for (const auto& c : cases) {
    std::string got = testing::Exchange(port_, c.sent);
    const size_t first = got.find("\r\n\r\nhi");
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << got.substr(0, 200);
    ASSERT_NE(first, std::string::npos) << c.name << ": " << got.substr(0, 200);
    std::string second = got.substr(first + 6);
    if (c.want.empty()) {
      EXPECT_EQ(second, "") << c.name;
      EXPECT_NE(got.substr(0, first).find("Connection: close"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(got.substr(0, first).find("Connection: close"), std::string::npos) << c.name;
      EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << second;
      EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), c.want) << c.name << ": " << second;
    }
  }
  // A Content-Length in the trailer fails the body: the broken chunk's
  // answer.
  const std::string refused = testing::Exchange(port_, head + "zz\r\n");
  EXPECT_EQ(testing::Exchange(port_, head + "d\r\n{\"text\":\"hi\"}\r\n0\r\nContent-Length: 13\r\n\r\n"), refused);
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// What HTTP/1.1 asks of a head beyond its syntax: exactly one Host (HTTP/1.0
// needs none, and may have no more than one), and "*" only as the target of
// OPTIONS, which the server answers itself. A refused head gets the malformed head's answer.
TEST_F(ServerTest, AHeadNeedsOneHostAndTheTargetStarIsOnlyForOptions) {
  std::atomic<int> handled{0};
  Start([&](Request& req, Response& res) {
    handled++;
    res.body = "handled " + req.method + " " + req.target;
  });
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 15\r\n\r\n400 Bad Request";
  struct Case {
    std::string name, sent, want;
    int handled;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", bad, 0},
      {"HTTP/1.1 with two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nhost: b\r\nConnection: close\r\n\r\n", bad, 0},
      {"HTTP/1.0 with two Hosts", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", bad, 0},
      {"HTTP/1.1 with an empty Host", "GET /x HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhandled GET /x", 1},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 14\r\n\r\nhandled GET /x", 1},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0},
      {"GET *", "GET * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", bad, 0},
      {"OPTIONS of a path", "OPTIONS /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\nhandled OPTIONS /x", 1},
  };
  for (const auto& c : cases) {
    handled = 0;
    EXPECT_EQ(testing::Exchange(port_, c.sent), c.want) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
  }
  // OPTIONS * on a kept-alive connection keeps it.
  RawConn conn(port_);
  conn.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(conn.ReadAll(),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhandled GET /x");
}

// "OPTIONS *" is the server's own to answer, also where every request may be
// served on the loop: it never reaches the routes.
TEST_F(ServerTest, OptionsStarIsNeverRoutedAlsoOnTheLoop) {
  ServerOptions opts;
  opts.on_loop = [](const Request&) { return true; };
  std::atomic<int> handled{0};
  Start([&](Request&, Response& res) { handled++, res.status = 404; }, opts);
  EXPECT_EQ(testing::Exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(handled, 0);
}

// A connection's heads share its head memory, taken back at each new head:
// heads small and large, pipelined, answered on the loop or on a task,
// with a body or without, each see their own fields.
TEST_F(ServerTest, EachHeadOfAConnectionSeesItsOwnFields) {
  ServerOptions opts;
  opts.on_loop = [](const Request& req) { return req.path == "/loop"; };
  Start(
      [](Request& req, Response& res) {
        auto body = req.ReadBody(100);
        res.body = std::string(req.headers.First(boost::beast::http::field::user_agent)) + "|" +
                   std::string(req.headers.First(boost::beast::http::field::host)) + "|" + (body.ok() ? *body : "");
      },
      opts);
  auto many = [](int n, char c) {
    std::string out;
    for (int i = 0; i < n; i++) out += "X-F" + std::to_string(i) + ": " + std::string(40, c) + "\r\n";
    return out;
  };
  struct Step {
    std::string target, fields, body, want;
  } steps[] = {
      {"/loop", "", "", "a1|h1|"},
      {"/task", many(600, 'x'), "", "a2|h2|"},
      {"/loop", "", "", "a3|h3|"},
      {"/task", many(300, 'y'), "hello", "a4|h4|hello"},
      {"/loop", many(600, 'z'), "", "a5|h5|"},
      {"/task", "", "bye", "a6|h6|bye"},
  };
  std::string sent, want;
  int n = 0;
  for (const Step& step : steps) {
    n++;
    const std::string last = n == static_cast<int>(std::size(steps)) ? "Connection: close\r\n" : "";
    sent += "POST " + step.target + " HTTP/1.1\r\nHost: h" + std::to_string(n) + "\r\n" + step.fields +
            "User-Agent: a" + std::to_string(n) + "\r\n" + last +
            (step.body.empty() ? "" : "Content-Length: " + std::to_string(step.body.size()) + "\r\n") + "\r\n" +
            step.body;
    want += step.want + "\n";
  }
  // The loop's requests have no body; the task's read theirs.
  RawConn conn(port_);
  conn.Send(sent);
  std::string got = conn.ReadAll(), bodies;
  for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4)) {
    size_t end = got.find("HTTP/1.1 ", at);
    bodies += got.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4) + "\n";
  }
  EXPECT_EQ(bodies, want) << got.substr(0, 400);
}

TEST_F(ServerTest, HeaderTimeoutCutsASlowOrSilentHeader) {
  Start(Echo);
  // The limit runs from the accept: a connection that never sends a byte
  // is cut like one that stops in the middle of its head.
  for (std::string sent : {"GET /x HTTP/1.1\r\nHost:", ""}) {
    RawConn c(port_);
    c.Send(sent);
    ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; })) << sent;
    kit::Duration took = SecondsUntilClosed(c, 200 * kit::kSecond);
    EXPECT_GE(took, 10 * kit::kSecond) << sent;
    EXPECT_LT(took, 2 * kit::kMinute) << sent;  // the header limit, not the idle one
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; })) << sent;
  }
}

TEST_F(ServerTest, AHugeHeaderLineIsAnsweredAndItsConnectionForgotten) {
  struct Case {
    std::string name;
    size_t max_header_bytes;  // 0: the default
    std::string want;         // the answer's start; empty: closed without one
  } cases[] = {
      {"default limit", 0, "HTTP/1.1 431 Request Header Fields Too Large"},
      // With a head limit above what the parser holds, the parser throws;
      // the connection still ends and leaves the table.
      {"limit beyond the parser", 1 << 20, ""},
  };
  for (const auto& c : cases) {
    TearDown();
    server_.reset();
    ServerOptions o;
    if (c.max_header_bytes != 0) o.max_header_bytes = c.max_header_bytes;
    Start(Echo, o);
    for (int i = 0; i < 3; i++) {
      RawConn conn(port_);
      conn.Send("GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n");
      std::string got = conn.ReadAll();
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got.substr(0, 80);
      if (c.want.empty()) {
        EXPECT_EQ(got, "") << c.name;
      }
    }
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; })) << c.name;
    RawConn ok(port_);
    ok.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ok.ReadAll().find("200 OK"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, AKeptAliveConnectionWaitsTheIdleLimitAndAPartOfANextHeadTheHeaderLimit) {
  // After an answer the connection waits the idle limit for its next
  // request; the part of a next head that came with the request is cut
  // after the header limit instead. The same on a task and on the loop.
  struct Case {
    std::string after;  // sent behind the first request
    kit::Duration at_least, below;
  } cases[] = {
      {"", 2 * kit::kMinute, 300 * kit::kSecond},
      {"GET /y HTTP/1.1\r\nHost:", 10 * kit::kSecond, 2 * kit::kMinute},
  };
  for (const Case& c : cases) {
    for (bool on_loop : {false, true}) {
      TearDown();
      server_.reset();
      ServerOptions o;
      if (on_loop) o.on_loop = [](const Request&) { return true; };
      Start(Echo, o);
      RawConn conn(port_);
      conn.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + c.after);
      ASSERT_NE(conn.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos) << on_loop << c.after;
      kit::Duration took = SecondsUntilClosed(conn, 300 * kit::kSecond);
      EXPECT_GE(took, c.at_least) << on_loop << c.after;
      EXPECT_LT(took, c.below) << on_loop << c.after;
    }
  }
}

TEST_F(ServerTest, BodyTimeoutCutsASlowBody) {
  ServerOptions o;
  o.body_timeout = 30 * kit::kSecond;
  Start(Echo, o);
  RawConn c(port_);
  c.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n1234");
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  kit::Duration took = SecondsUntilClosed(c, 200 * kit::kSecond);
  EXPECT_GE(took, 30 * kit::kSecond);
  EXPECT_LT(took, 2 * kit::kMinute);
}

TEST_F(ServerTest, AtTheCapANewConnectionTakesTheOldestWaitingOnesPlace) {
  ServerOptions o;
  o.max_conns = 2;
  Start(Echo, o);
  // Silent, then half a head: both only wait for a request.
  RawConn a(port_), b(port_);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 2; }));
  b.Send("GET");
  RawConn c(port_);
  c.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.ReadAll().find("200 OK"), std::string::npos);
  // The oldest made room; the other goes on.
  EXPECT_TRUE(Eventually([&] { return a.ClosedNow(); }));
  b.Send(" /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(b.ReadAll().find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, AtTheCapRequestsBeingServedKeepTheirPlace) {
  ServerOptions o;
  o.max_conns = 2;
  kit::Event release;
  std::atomic<int> entered{0};
  Start(
      [&](Request&, Response& res) {
        entered++;
        (void)release.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first);
        res.body = "done";
      },
      o);
  RawConn a(port_), b(port_);
  a.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  b.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered == 2; }));
  RawConn c(port_);
  c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  release.Set();
  EXPECT_NE(a.ReadAll().find("done"), std::string::npos);
  EXPECT_NE(b.ReadAll().find("done"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(ServerTest, SilentConnectionsDoNotHoldUpARequest) {
  // Both ends of 2,000 connections live in this process.
  rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2400) GTEST_SKIP() << "too few descriptors allowed";
  if (lim.rlim_cur < 2400) {
    lim.rlim_cur = 2400;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Start(Echo);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 2000; i++) {
    silent.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  RawConn c(port_);
  c.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.ReadAll().find("200 OK"), std::string::npos);
  EXPECT_LE(server_->OpenConnections(), ServerOptions().max_conns);
}

TEST_F(ServerTest, CloseCutsRequestsInProgressWithoutAnAnswer) {
  kit::Event entered, release;
  Start([&](Request&, Response& res) {
    entered.Set();
    (void)release.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first);
    res.body = "late";
  });
  RawConn c(port_);
  c.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_FALSE(entered.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first));
  server_->Close();
  serving_.join();
  EXPECT_TRUE(kit::Is(served_, ErrServerClosed));
  EXPECT_EQ(c.ReadAll(), "");
  release.Set();
  server_->Wait();
  RawConn late(port_);
  EXPECT_FALSE(late.ok());
}

// Answers with a status, two headers and a body that name the request.
void Named(Request& req, Response& res) {
  res.status = req.path == "/missing" ? 404 : 200;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.headers.emplace_back("X-Seen", req.method + " " + req.target);
  res.body = "answer to " + req.path + "\n";
}

TEST_F(ServerTest, AnswersOnTheLoopAreTheBytesOfAnswersOnATask) {
  struct Step {
    std::string sent;
    std::string until;  // the end of its answers; empty: read until the server closes
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"one at a time",
       {{"GET /quick?a=1 HTTP/1.1\r\nHost: a\r\n\r\n", "answer to /quick\n"},
        {"HEAD /quick HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\n"},
        {"GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", ""}}},
      {"pipelined",
       {{"GET /quick HTTP/1.1\r\nHost: a\r\n\r\nHEAD /missing HTTP/1.1\r\nHost: a\r\n\r\n"
         "GET /quick?b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         ""}}},
      {"http/1.0", {{"GET /quick HTTP/1.0\r\n\r\n", ""}}},
      {"http/1.0 kept alive",
       {{"GET /quick HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "answer to /quick\n"},
        {"GET /quick HTTP/1.0\r\n\r\n", ""}}},
      {"head, close", {{"HEAD /quick HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", ""}}},
      // A kept-alive connection's next head, read after its first bytes.
      {"then a head over the limit",
       {{"GET /quick HTTP/1.1\r\nHost: a\r\n\r\n", "answer to /quick\n"},
        {"GET /quick HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(61 << 10, 'a') + "\r\n\r\n", ""}}},
      {"then a malformed head",
       {{"GET /quick HTTP/1.1\r\nHost: a\r\n\r\n", "answer to /quick\n"}, {"GET /quick HTTP/1.1\r\nHost\r\n\r\n", ""}}},
  };
  std::map<std::string, std::string> on_task;
  for (bool on_loop : {false, true}) {
    TearDown();
    server_.reset();
    ServerOptions o;
    if (on_loop) o.on_loop = [](const Request&) { return true; };
    Start(Named, o);
    for (const auto& c : cases) {
      RawConn conn(port_);
      std::string got;
      for (const Step& step : c.steps) {
        conn.Send(step.sent);
        got += step.until.empty() ? conn.ReadAll() : conn.ReadUntil(step.until);
      }
      if (!on_loop) {
        EXPECT_NE(got.find("HTTP/1."), std::string::npos) << c.name;
        if (c.name == "then a head over the limit") {
          EXPECT_NE(got.find("\r\n\r\n431 Request Header Fields Too Large"), std::string::npos) << got;
        }
        if (c.name == "then a malformed head") {
          EXPECT_NE(got.find("\r\n\r\n400 Bad Request"), std::string::npos) << got;
        }
        on_task[c.name] = got;
      } else {
        EXPECT_EQ(got, on_task[c.name]) << c.name;
      }
    }
  }
}

// Answers whose heads repeat or change from one request to the next: the
// same answer again, another body length, status, header value, a header
// twice, framing headers of the handler's own, no body.
void Varied(Request& req, Response& res) {
  struct Answer {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  static const std::map<std::string, Answer> kAnswers = {
      {"/a", {200, {{"X-A", "1"}}, "a"}},
      {"/bb", {200, {{"X-A", "1"}}, "bb"}},
      {"/other", {201, {{"X-A", "1"}}, "bb"}},
      {"/hdr", {200, {{"X-A", "2"}}, "bb"}},
      {"/two", {200, {{"X-A", "1"}, {"x-a", "3"}, {"X-B", "4"}}, "bb"}},
      {"/none", {204, {}, ""}},
      {"/odd", {299, {}, "odd"}},
      {"/chunked", {200, {{"Transfer-Encoding", "chunked"}}, "abc"}},
      {"/length", {200, {{"Content-Length", "99"}}, "abc"}},
      {"/close", {200, {{"Connection", "close"}}, "bb"}},
  };
  const Answer& a = kAnswers.at(req.path);
  res.status = a.status;
  res.headers = a.headers;
  res.body = a.body;
}

TEST_F(ServerTest, AnswersOnTheLoopThatRepeatOrChangeTheirHeadAreTheBytesOfAnswersOnATask) {
  std::string sent;
  for (std::string line : {"GET /a",        "GET /a",      "GET /bb",    "GET /bb",    "HEAD /bb",     "HEAD /bb",
                           "GET /bb",       "GET /other",  "GET /hdr",   "GET /two",   "GET /two",     "HEAD /two",
                           "GET /none",     "GET /none",   "HEAD /none", "GET /odd",   "GET /chunked", "GET /chunked",
                           "HEAD /chunked", "GET /length", "GET /close", "GET /close", "GET /a"}) {
    sent += line + " HTTP/1.1\r\nHost: a\r\n\r\n";
  }
  sent += "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  // Kept alive, then the same answer with only keep-alive changed.
  sent += "GET /bb HTTP/1.1\r\nHost: a\r\n\r\nGET /bb HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string on_task;
  for (bool on_loop : {false, true}) {
    TearDown();
    server_.reset();
    ServerOptions o;
    if (on_loop) o.on_loop = [](const Request&) { return true; };
    Start(Varied, o);
    // All at once, and one request at a time, each answer read before the
    // next request (the answers are those of all at once, cut where each
    // begins: no body here holds "HTTP/1.").
    std::string got = testing::Exchange(port_, sent);
    std::vector<std::string> answers;
    for (size_t at = got.find("HTTP/1."); at != std::string::npos;) {
      size_t next = got.find("HTTP/1.", at + 1);
      answers.push_back(got.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    RawConn conn(port_);
    std::string one_by_one;
    size_t from = 0;
    for (size_t i = 0; from < sent.size(); i++) {
      size_t end = sent.find("\r\n\r\n", from) + 4;
      conn.Send(sent.substr(from, end - from));
      from = end;
      ASSERT_LT(i, answers.size()) << got;
      one_by_one += conn.ReadUntil(answers[i]);
    }
    one_by_one += conn.ReadAll();
    EXPECT_EQ(one_by_one, got);
    if (!on_loop) {
      EXPECT_NE(got.find("HTTP/1.1 299 <unknown-status>"), std::string::npos) << got;
      on_task = got;
    } else {
      EXPECT_EQ(got, on_task);
    }
  }
}

TEST_F(ServerTest, RequestsPickedForTheLoopRunThereAndTheOthersOnTasks) {
  ServerOptions o;
  o.loops = 1;  // the loop is the thread that runs Serve
  o.on_loop = [](const Request& req) { return req.path == "/quick"; };
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  Start(
      [&](Request& req, Response& res) {
        std::lock_guard<std::mutex> lk(mu);
        seen.emplace_back(req.method + " " + req.path, std::this_thread::get_id());
        res.body = "ok";
      },
      o);
  RawConn c(port_);
  // One kept-alive connection goes back and forth between the two.
  for (std::string path : {"/quick", "/slow", "/quick", "/quick", "/slow", "/quick"}) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos) << path;
  }
  // A request with a body is never answered on the loop.
  c.Send("POST /quick HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  ASSERT_NE(c.ReadAll().find("200 OK"), std::string::npos);
  const std::thread::id loop = serving_.get_id();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& [what, thread] : seen) {
    if (what == "GET /quick") {
      EXPECT_EQ(thread, loop) << what;
    } else {
      EXPECT_NE(thread, loop) << what;
    }
  }
}

// Handlers that wait, more of them than the threads kept for requests, hold
// up neither the loop nor another request served off it.
TEST_F(ServerTest, AHandlerThatWaitsDoesNotHoldUpTheLoop) {
  constexpr int kWaiting = 6;  // the server keeps 4 threads for requests
  ServerOptions o;
  o.loops = 1;
  o.on_loop = [](const Request& req) { return req.path == "/quick"; };
  std::atomic<int> entered{0};
  kit::Event all_entered, release;
  Start(
      [&](Request& req, Response& res) {
        if (req.path == "/wait") {
          if (++entered == kWaiting) all_entered.Set();
          (void)release.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first);
        }
        res.body = "done " + req.path;
      },
      o);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; i++) {
    waiting.push_back(std::make_unique<RawConn>(port_));
    waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  ASSERT_FALSE(all_entered.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first));
  for (std::string path : {"/quick", "/other"}) {
    RawConn c(port_);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadAll().find("done " + path), std::string::npos) << path;
  }
  release.Set();
  for (auto& c : waiting) EXPECT_NE(c->ReadAll().find("done /wait"), std::string::npos);
}

// An answer on the loop that the socket does not take at once goes out
// whole, the rest when the client reads, and before the next answer; a
// long run of pipelined requests is answered in order.
TEST_F(ServerTest, AnswersOnTheLoopLargerThanTheSocketTakesAndLongPipelinesArriveWholeInOrder) {
  ServerOptions o;
  o.loops = 1;
  o.on_loop = [](const Request&) { return true; };
  const std::string big(16 << 20, 'b');
  Start([&](Request& req,
            Response& res) { res.body = req.path == "/big" ? big + "end of big\n" : "answer to " + req.target + "\n"; },
        o);
  {
    RawConn c(port_);
    c.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    // The answer is larger than the socket's buffers on both sides, so the
    // server's first write leaves the rest for the socket to take later.
    ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
    std::string got = c.ReadUntil("answer to /after\n");
    const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size() + 11) + "\r\n\r\n" +
                             big + "end of big\nHTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nanswer to /after\n";
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  constexpr int kRequests = 20000;
  std::string sent;
  for (int i = 0; i < kRequests; i++) sent += "GET /n?" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  sent += "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  RawConn c(port_);
  // Sent while the answers are read, so neither side's buffers fill up.
  std::thread sender([&] { c.Send(sent); });
  std::string got = c.ReadAll();
  sender.join();
  size_t at = 0;
  for (int i = 0; i < kRequests; i++) {
    at = got.find("\r\n\r\nanswer to /n?" + std::to_string(i) + "\n", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_NE(got.find("answer to /last\n", at), std::string::npos);
}

TEST_F(ServerTest, CloseEndsEveryLoop) {
  ServerOptions o;
  o.loops = 3;
  o.on_loop = [](const Request& req) { return req.path == "/quick"; };
  Start(Echo, o);
  // Kept-alive connections on every loop, answered on the loops and on
  // tasks, all waiting for their next request.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 7; i++) {
    conns.push_back(std::make_unique<RawConn>(port_));
    conns.back()->Send(std::string("GET ") + (i % 2 ? "/quick" : "/slow") + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(conns.back()->ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos) << i;
  }
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 7; }));
  server_->Close();
  serving_.join();
  EXPECT_TRUE(kit::Is(served_, ErrServerClosed));
  for (auto& c : conns) EXPECT_TRUE(Eventually([&] { return c->ClosedNow(); }));
  // A task that answered a request may still hold its connection until the
  // task itself is gone; Wait joins them.
  server_->Wait();
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// A client that asks to be told to go on hears "100 Continue" when the
// handler reads the body, and only then.
TEST_F(ServerTest, AnExpectedContinueComesWhenTheHandlerReadsTheBody) {
  Start([](Request& req, Response& res) {
    if (req.path == "/refuse") {
      res.status = 401;
      res.body = "no";
      return;
    }
    Echo(req, res);
  });
  const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    std::string name, head;
    bool go_on;        // "100 Continue" comes before the body is sent
    std::string want;  // the start of the answer after it
  } cases[] = {
      {"read", "POST /read HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"},
      {"other letter case", "POST /read HTTP/1.1\r\nHost: a\r\nexpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"},
      {"chunked", "POST /read HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n"},
      {"refused before the body",
       "POST /refuse HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"http/1.0", "POST /read HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(c.head);
    const bool chunked = c.head.find("chunked") != std::string::npos;
    const std::string body = chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello";
    std::string got;
    if (c.go_on) {
      got = conn.ReadUntil(continue_line);
      EXPECT_EQ(got, continue_line) << c.name;
      conn.Send(body);
      got = conn.ReadUntil("hello");
    } else if (c.want.find("401") != std::string::npos) {
      // The answer comes without the body, and the connection closes.
      got = conn.ReadAll();
    } else {
      conn.Send(body);
      got = conn.ReadAll();
    }
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name << ": " << got;
  }
}

// A request-target in absolute form is routed on its path.
TEST_F(ServerTest, TheHandlerSeesThePathOfAnAbsoluteTarget) {
  Start([](Request& req, Response& res) { res.body = "[" + req.path + "]"; });
  struct Case {
    std::string target, path;
  } cases[] = {
      {"/health", "/health"},
      {"/v1/status?x=1", "/v1/status"},
      {"http://127.0.0.1:8080/health", "/health"},
      {"HTTP://localhost/v1/inbox/a%2Fb/reply?x=http://y/z", "/v1/inbox/a%2Fb/reply"},
      {"https://h/x", "/x"},
      {"http://h", "/"},
      {"http://h?q=/a", "/"},
  };
  for (const auto& c : cases) {
    std::string got = testing::Exchange(port_, "GET " + c.target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(got.find("\r\n\r\n[" + c.path + "]"), std::string::npos) << c.target << ": " << got;
  }
}

// The resident size of this process, from the kernel's page counts.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A head that claims a large body costs the server only what arrives: the
// buffer for the body is not filled ahead of its bytes.
TEST_F(ServerTest, AHeadThatClaimsALargeBodyTakesNoMemoryForIt) {
  constexpr size_t kClaimed = 64 << 20;
  constexpr int kConns = 4;
  std::atomic<int> reading{0};
  Start([&](Request& req, Response& res) {
    reading++;
    auto body = req.ReadBody(kClaimed);
    res.body = body.ok() ? std::to_string(body->size()) : body.error().text();
  });
  const size_t before = ResidentBytes();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<RawConn>(port_));
    conns.back()->Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kClaimed) +
                       "\r\n\r\n0123456789");
  }
  ASSERT_TRUE(Eventually([&] { return reading == kConns; }));
  // Each handler is now in its read, past the buffer's set-up; the wait
  // gives a buffer filled ahead of its bytes the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(grown, kConns * kClaimed / 2) << "resident grew by " << grown << " bytes";
}

}  // namespace
}  // namespace chatrelay
