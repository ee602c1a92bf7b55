/*
 * Checks the request bytes, the option parsing and the pauses as plain functions, then runs whole
 * sessions against a FakeHost on a real socket. A Fixture joins the scripted server, a recording
 * Host and a sleeper that only notes the pauses, so reconnect tests do not wait them out.
 * Responses must be added before Run, since the fake host picks them by connection number. Tests
 * then compare the requests the server saw with the frames, saves and pauses on the client's side.
 */
#include "vigil/src/main/stream_session.h"

#include <gtest/gtest.h>

#include "kit/testing/temp_dir.h"
#include "vigil/src/main/options.h"
#include "vigil/src/main/testing/fake_host.h"

namespace vigil::cli {
namespace {

using kit::testing::TempDir;
using testing::FakeHost;
using testing::Response;

// Stops before the blank line that ends the head, so a test can add an ID header or close the head
// at once.
constexpr std::string_view kHead =
    "GET /v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nConnection: close\r\n";

// Commits IDs as the shadow command does and records frames and saves.
class Host : public SessionHost {
 public:
  std::optional<std::string> LastEventId() override { return last_id; }
  kit::Error BeginBody() override { return {}; }
  kit::Error Frame(const std::optional<std::string>& id, std::string_view data) override {
    // The ID is taken even when the frame has no data, so the next request carries it.
    if (id) last_id = *id;
    if (!data.empty()) frames.emplace_back(data);
    return {};
  }
  kit::Error EndBody() override { return {}; }
  kit::Error AfterConnection() override {
    ++saves;
    return save_error;
  }
  std::optional<std::string> last_id;
  std::vector<std::string> frames;
  int saves = 0;
  // Empty means success; a test sets it to make the save after a connection fail.
  kit::Error save_error;
};

// The members are destroyed in reverse order: the fake host stops and removes its socket before
// the directory goes.
struct Fixture {
  TempDir dir;
  FakeHost host{dir.File("host.sock")};
  Host sess;
  std::vector<uint64_t> waits;

  kit::Error Run(const Args& args) {
    StreamSession s(host.path(), ReconnectSettings::FromArgs(args), &sess,
                    [this](uint64_t ms) { waits.push_back(ms); });
    return s.Run();
  }
};

// No length is announced, so the body lasts until the server closes the connection.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

TEST(StreamRequest, Bytes) {
  EXPECT_EQ(kHead.size(), 88u);
  EXPECT_EQ(BuildStreamRequest(std::nullopt), std::string(kHead) + "\r\n");
  EXPECT_EQ(BuildStreamRequest("42"), std::string(kHead) + "Last-Event-ID: 42\r\n\r\n");
  EXPECT_EQ(BuildStreamRequest(""), std::string(kHead) + "Last-Event-ID: \r\n\r\n");
  // The length 3 keeps the NUL and the byte after it in the string. For each of these IDs the
  // whole header is left out, not just the offending bytes.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(BuildStreamRequest(bad), std::string(kHead) + "\r\n");
  }
}

TEST(StreamRequest, StatusLine) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(ParseStatusLine("HTTP/1.0 +200\n"), 200);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 204 No Content\r\n"), 204);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1\r\n"), 0);
  EXPECT_EQ(ParseStatusLine(""), 0);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 70000\r\n"), 0);
  // The literal is split after \x83 because a hex escape takes every hex digit that follows and
  // would swallow the 200.
  EXPECT_EQ(ParseStatusLine("HTTP/1.1\xe2\x80\x83"
                            "200\r\n"),
            200);  // EM SPACE separates
}

TEST(Reconnect, Settings) {
  EXPECT_EQ(ReconnectSettings::FromArgs({}).counter_limit, 4u);
  EXPECT_EQ(ReconnectSettings::FromArgs({"--max-reconnects", "1"}).counter_limit, 0u);
  EXPECT_EQ(ReconnectSettings::FromArgs({"--max-reconnects", "0"}).counter_limit, 0u);
  // A negative number does not parse as unsigned, so the default of 4 stays.
  EXPECT_EQ(ReconnectSettings::FromArgs({"--max-reconnects", "-1"}).counter_limit, 4u);
  EXPECT_EQ(ReconnectSettings::FromArgs({"--max-backoff-ms", "10"}).max_backoff_ms, 50u);
  EXPECT_EQ(ReconnectSettings::FromArgs({"--max-backoff-ms", "x"}).max_backoff_ms, 5000u);
  auto s = ReconnectSettings::FromArgs({"--max-backoff-ms", "3000"});
  std::vector<uint64_t> waits;
  for (uint32_t c = 1; c <= 7; ++c) waits.push_back(s.BackoffMs(c));
  // The fourth pause would be 250 << 4 = 4000 ms; the cap makes it 3000.
  EXPECT_EQ(waits, (std::vector<uint64_t>{500, 1000, 2000, 3000, 3000, 3000, 3000}));
  auto d = ReconnectSettings{};
  EXPECT_EQ(d.BackoffMs(5), 5000u);
  d.max_backoff_ms = 100000;
  // The shift stops at 5: 250 * 32 = 8000, although the cap would allow more.
  EXPECT_EQ(d.BackoffMs(9), 8000u);
}

TEST(StreamSession, PlainBodyAndResume) {
  Fixture f;
  f.host.Add({{kOk + "id: 1\ndata: {\"a\":1}\n\nid: 2\ndata: {\"b\""}});  // closed mid-frame
  f.host.Add({{kOk, "data: {\"b\":2}\n\n"}});
  // Two connections in all, hence one reconnect and one pause of 500 ms.
  EXPECT_FALSE(f.Run({"--reconnect", "--max-reconnects", "2"}));
  auto req = f.host.Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0], std::string(kHead) + "\r\n");
  // The cut-off frame's ID was not committed: it is asked for again.
  EXPECT_EQ(req[1], std::string(kHead) + "Last-Event-ID: 1\r\n\r\n");
  EXPECT_EQ(f.sess.frames, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_EQ(f.sess.saves, 2);
  EXPECT_EQ(f.waits, (std::vector<uint64_t>{500}));
}

TEST(StreamSession, ChunkedHeadersSelectDecoding) {
  for (std::string header :
       {"Transfer-Encoding: chunked", "TRANSFER-ENCODING :Chunked", "transfer-encoding: gzip, chunked"}) {
    Fixture f;
    std::string body = "data: 1\n\n";
    // The chunk size 9 is the length of the body: 7 characters and two line feeds.
    std::string wire = "HTTP/1.1 200 OK\r\n" + header + "\r\nX: y\r\n\r\n9\r\n" + body + "\r\n0\r\n\r\n";
    // Pieces of 3 bytes put boundaries inside header names, line ends and the chunk itself, so the
    // readers must join what arrives apart.
    f.host.Add({testing::Split(wire, 3)});
    EXPECT_FALSE(f.Run({})) << header;
    EXPECT_EQ(f.sess.frames, (std::vector<std::string>{"1"})) << header;
  }
  Fixture f;
  f.host.Add({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n9\r\ndata: 1\n\n"}});
  EXPECT_FALSE(f.Run({}));
  // Not chunked: "9" is an ignored line of the body, not a chunk size.
  EXPECT_EQ(f.sess.frames, (std::vector<std::string>{"1"}));
}

TEST(StreamSession, RefusalsAndLimit) {
  Fixture f;
  // Only the first connection fails. The four after it end normally with empty bodies, yet the
  // final error is still the 503.
  f.host.Add({{"HTTP/1.1 503 Busy\r\n\r\n"}});
  f.host.Add({{kOk}});
  f.host.Add({{kOk}});
  f.host.Add({{kOk}});
  f.host.Add({{kOk}});
  kit::Error err = f.Run({"--reconnect"});
  EXPECT_EQ(err.text(), "reconnect esgotado: o app recusou o stream (503)");
  EXPECT_EQ(f.host.Connections(), 5);
  EXPECT_EQ(f.waits, (std::vector<uint64_t>{500, 1000, 2000, 4000}));
  EXPECT_EQ(f.sess.saves, 5);
}

TEST(StreamSession, WithoutReconnectTheFirstErrorEnds) {
  Fixture f;
  // The line has one piece and no line end, so no status can be read and it counts as 0.
  f.host.Add({{"HTTP/1.1"}});
  EXPECT_EQ(f.Run({}).text(), "o app recusou o stream (0)");
  EXPECT_EQ(f.sess.saves, 1);
  // Nothing is scripted for this host, so it takes the request and closes without an answer.
  Fixture g;  // closed before any byte
  EXPECT_EQ(g.Run({}).text(), "o app recusou o stream (0)");
}

TEST(StreamSession, SaveFailureIsFatal) {
  Fixture f;
  // Both the response and the save fail; the save's error must win and prevent a second
  // connection.
  f.host.Add({{"HTTP/1.1 500 x\r\n\r\n"}});
  f.sess.save_error = kit::NewError("não consegui gravar s.tmp: x");
  EXPECT_EQ(f.Run({"--reconnect"}).text(), "não consegui gravar s.tmp: x");
  EXPECT_EQ(f.host.Connections(), 1);
}

TEST(StreamSession, HeadLineBound) {
  Fixture f;
  // The value alone fills the bound, so the header's name and line end push the line over it.
  f.host.Add({{"HTTP/1.1 200 OK\r\nX: " + std::string(StreamSession::kMaxHeadLine, 'a') + "\r\n\r\n"}});
  EXPECT_EQ(f.Run({}).text(), "linha do cabeçalho da resposta longa demais");
}

TEST(StreamSession, SocketErrors) {
  TempDir dir;
  Host sess;
  std::string missing = dir.File("none.sock");
  StreamSession s(missing, {}, &sess, [](uint64_t) {});
  EXPECT_EQ(s.Run().text(), "socket " + missing + ": No such file or directory (os error 2)");

  // 5 + 99 = 104 bytes, one more than the longest path accepted.
  std::string long_path = "/tmp/" + std::string(99, 'p');
  ASSERT_EQ(long_path.size(), 104u);
  StreamSession l(long_path, {}, &sess, [](uint64_t) {});
  EXPECT_EQ(l.Run().text(), "socket " + long_path + ": path must be shorter than SUN_LEN");

  // The length 8 is given so that the string does not end at its NUL.
  std::string nul("/tmp/a\0b", 8);
  StreamSession n(nul, {}, &sess, [](uint64_t) {});
  EXPECT_EQ(n.Run().text(), "socket " + nul + ": paths must not contain interior null bytes");

  // An empty path names no socket. Were the terminating zero counted, it
  // would be Linux's abstract name "", and a process listening there would
  // get the session (here nothing listens, so that would be refused).
  StreamSession e("", {}, &sess, [](uint64_t) {});
  EXPECT_EQ(e.Run().text(), "socket : Invalid argument (os error 22)");
}

}  // namespace
}  // namespace vigil::cli
