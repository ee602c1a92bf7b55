// The real chatrelay program, started as a process and spoken to with curl
// over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/util/log/log.h"
#include "chatrelay/state.h"
#include "chatrelay/testing/process.h"
#include "chatrelay/testing/raw_conn.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

using testing::Curl;
using testing::HTTPResult;
using testing::Process;

// A distinctive text, so that tests can search logs, data files and the fake service's output for
// it and show that it did not leak there.
const std::string kToken = "s3cr3t-t0ken-for-tests-only";
const std::string kBearer = "Bearer " + kToken;

// Reads in binary mode, so the comparisons see the exact bytes. A path that cannot be opened gives
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The permission bits alone, without the file type. A path that cannot be examined gives 0, which
// fails a comparison with 0700 or 0600.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Matches the whole of standard error: a date, a time, the message as group 1 and one newline. The
// dot does not match a newline, so a second line of output makes the match fail.
const std::regex kFatalLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");

// One run of the gateway. Start must come before url() and Call, since it reads the address that
// they use; a run that is expected to fail at start-up skips it and goes straight to
// proc().Wait(). Stop ends a running gateway and gives its exit status.
class Program {
 public:
  Program(const std::string& data, std::vector<std::string> args = {}, std::vector<std::string> env_extra = {},
          bool stdin_null = false, bool with_token = true)
      : proc_(Argv(data, std::move(args)), Env(with_token, std::move(env_extra)), stdin_null) {}

  // Static, like Env, because both run in the initializer list, before proc_ exists. The extra
  // arguments follow -data, and an empty `data` leaves that flag out.
  static std::vector<std::string> Argv(const std::string& data, std::vector<std::string> args) {
    std::vector<std::string> argv = {CHATRELAY_BIN};
    if (!data.empty()) {
      argv.push_back("-data");
      argv.push_back(data);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Starts from a fixed list instead of the test's own environment, so variables of the
  // developer's shell are not copied in. A case that wants an empty token turns `with_token` off
  // and passes the variable in `extra`, which leaves one entry for it.
  static std::vector<std::string> Env(bool with_token, std::vector<std::string> extra) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    if (with_token) env.push_back("VELMO_WHATSAPP_TOKEN=" + kToken);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Reads the address line; empty when none came.
  std::string Start() {
    // Kept unparsed as well, because tests later compare it with everything the program wrote to
    // standard output.
    line_ = proc_.ReadStdoutLine();
    auto j = nlohmann::json::parse(line_, nullptr, false);
    // Parsing runs with exceptions off: no line or a broken one gives a discarded value, which is
    // not an object. Callers then see an empty address and can report standard error.
    if (!j.is_object() || !j.contains("url")) return "";
    url_ = j["url"].get<std::string>();
    return url_;
  }
  const std::string& url() const { return url_; }
  const std::string& line() const { return line_; }
  Process& proc() { return proc_; }
  HTTPResult Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return Curl(method, url_ + path, kBearer, body);
  }
  // Sends SIGTERM and returns the exit status; an orderly end gives 0, which is what the tests
  // expect.
  int Stop() {
    proc_.Signal(SIGTERM);
    return proc_.Wait();
  }

 private:
  Process proc_;
  std::string line_, url_;
};

// Does not throw on a malformed body: the result is then a discarded value, so callers that cannot
// be sure of the answer test is_object() before they look up a key.
nlohmann::json JSON(const HTTPResult& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// googletest builds a new fixture for each test, so each has its own temporary directory. The data
// directory below it does not exist until the test or the program creates it.
class ChatrelayTest : public ::testing::Test {
 protected:
  kit::testing::TempDir tmp_;
  std::string data() const { return tmp_.path() + "/data"; }
};

TEST_F(ChatrelayTest, AnnouncesItsAddressAndServesHealthAndStatus) {
  Program p(data());
  std::string url = p.Start();
  std::smatch m;
  // The whole line must match, from the opening brace to the newline, so additional keys or spaces
  // would fail. The group captures the port for the next check.
  ASSERT_TRUE(std::regex_match(p.line(), m, std::regex(R"re(^\{"url":"http://127\.0\.0\.1:(\d+)"\}\n$)re")))
      << p.line();
  // Port 0 means "choose one" when binding and cannot be connected to, so the announced port has
  // to be the one really bound.
  EXPECT_NE(std::stoi(m[1]), 0);

  HTTPResult health = Curl("GET", url + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  EXPECT_EQ(health.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(health.headers["cache-control"], "no-store");
  // HEAD must give GET's status with no body.
  HTTPResult head = Curl("HEAD", url + "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  HTTPResult status = p.Call("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"linked\":false,\"connected\":false,\"pairing\":false}\n");
  // The two empty lists differ on the wire: events are null, groups are an empty array. Both are
  // pinned as text, because a parsed comparison could hide a change that clients notice.
  EXPECT_EQ(p.Call("GET", "/v1/debug/events").body, "{\"events\":null}\n");
  EXPECT_EQ(p.Call("GET", "/v1/groups").body, "{\"groups\":[]}\n");
  HTTPResult chats = p.Call("GET", "/v1/chats");
  // Listing chats needs a connection, unlike the three routes before it, so an unlinked gateway
  // answers 502 with the reason.
  EXPECT_EQ(chats.status, 502);
  EXPECT_EQ(chats.body, "{\"error\":\"whatsapp não está conectado\"}\n");

  EXPECT_EQ(Mode(data()), 0700u);
  EXPECT_EQ(Mode(data() + "/session.db"), 0600u);
  EXPECT_EQ(p.Stop(), 0);
  // Standard output carried the address line and nothing else.
  EXPECT_EQ(p.proc().Stdout(), p.line());
}

TEST_F(ChatrelayTest, BearerCheck) {
  Program p(data());
  std::string url = p.Start();
  ASSERT_FALSE(url.empty());
  // As long as the real token, so its refusal must come from the contents and not from the length.
  // The case with one character appended covers the opposite: a correct beginning is not enough.
  std::string same_length(kToken.size(), 'x');
  struct Case {
    std::optional<std::string> auth;
    int want;
  } cases[] = {
      {std::nullopt, 401},
      {"bearer " + kToken, 401},
      {"Bearer " + same_length, 401},
      {"Bearer " + kToken + "x", 401},
      {"Bearer", 401},
      {kToken, 401},
      {"Bearer  " + kToken, 401},
      {kBearer, 200},
  };
  // The header is compared strictly: a lower-case scheme, a second space or a missing scheme gives
  // 401, and just the exact form passes.
  for (const auto& c : cases) {
    HTTPResult r = Curl("GET", url + "/v1/status", c.auth);
    EXPECT_EQ(r.status, c.want) << (c.auth ? *c.auth : "(none)");
    if (c.want == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // Every /v1 route checks the token before it does anything.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/debug/events"},
                                                                              {"POST", "/v1/pair"},
                                                                              {"DELETE", "/v1/pair"},
                                                                              {"GET", "/v1/groups"},
                                                                              {"PUT", "/v1/groups"},
                                                                              {"GET", "/v1/chats"},
                                                                              {"POST", "/v1/inbox/claim"},
                                                                              {"POST", "/v1/inbox/a/release"},
                                                                              {"POST", "/v1/inbox/a/reply"},
                                                                              {"POST", "/v1/send"},
                                                                              {"POST", "/v1/buttons"},
                                                                              {"POST", "/v1/media"},
                                                                              {"POST", "/v1/approvals"},
                                                                              {"GET", "/v1/status"}}) {
    // With no token, even routes whose other tests end in 400, 502 or 200 must answer 401. The
    // body is valid JSON, so the refusal cannot come from parsing it.
    EXPECT_EQ(Curl(method, url + path, std::nullopt, std::string("{}")).status, 401) << method << " " << path;
  }
  EXPECT_EQ(p.Stop(), 0);
}

// An unknown path gives 404; a known path with the wrong method gives 405 and an Allow header.
// That header lists the methods in alphabetical order, and HEAD appears wherever GET does. An
// empty or additional path segment in an inbox route makes the path unknown.
TEST_F(ChatrelayTest, RouterAnswers404And405) {
  Program p(data());
  ASSERT_FALSE(p.Start().empty());
  struct Case {
    std::string method, path;
    int want;
    std::string allow;
  } cases[] = {
      {"GET", "/nope", 404, ""},
      {"GET", "/v1/inbox/a/b/release", 404, ""},
      {"POST", "/v1/inbox//release", 404, ""},
      {"PUT", "/v1/pair", 405, "DELETE, POST"},
      {"GET", "/v1/send", 405, "POST"},
      {"POST", "/health", 405, "GET, HEAD"},
      {"DELETE", "/v1/groups", 405, "GET, HEAD, PUT"},
  };
  for (const auto& c : cases) {
    // Sent with the token, so a 401 cannot hide the router's answer.
    HTTPResult r = p.Call(c.method, c.path);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path;
    if (!c.allow.empty()) {
      EXPECT_EQ(r.headers["allow"], c.allow) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(p.Stop(), 0);
}

TEST_F(ChatrelayTest, BodyErrors) {
  Program p(data());
  ASSERT_FALSE(p.Start().empty());
  std::string many = "{\"allowed\":[";
  for (int i = 0; i < 501; i++) many += (i ? "," : "") + std::string("\"") + std::to_string(i) + "@g.us\"";
  many += "]}";
  std::string five_hundred = "{\"allowed\":[";
  for (int i = 0; i < 500; i++) five_hundred += (i ? "," : "") + std::string("\"") + std::to_string(i) + "@g.us\"";
  five_hundred += "]}";
  // The status tells where a request failed: 400 for a body or field the route refuses, 502 for an
  // error from the gateway behind it. One process runs all cases in order, so what an earlier case
  // stores, such as the 500 groups, is still there for later ones. The body with 1,048,576 letters
  // is 1,048,587 bytes long with its JSON around it, so the limit cuts it before the closing quote
  // and it no longer parses.
  struct Case {
    std::string method, path;
    // Absent means that the request is made without a body, which some routes accept: claim and
    // release answer 200 without one, whereas send reports an empty body.
    std::optional<std::string> body;
    int want;
    // Without the final newline, which the comparison adds. Key matching ignores letter case by
    // Unicode folding: the bytes C5 BF are the long s (U+017F), which folds to "s", so that key
    // still reaches dataBase64. Its literal is split in two because the E that follows would
    // otherwise be read as part of the hexadecimal escape.
    std::string answer;
  } cases[] = {
      {"POST", "/v1/send", std::nullopt, 400, R"({"error":"corpo vazio"})"},
      {"POST", "/v1/send", "  \n", 400, R"({"error":"corpo vazio"})"},
      {"POST", "/v1/send", R"({"chatId":"1@g.us","text":"oi","x":1})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", R"({"chatId":5})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", R"({"chatId":"1@g.us")", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", R"([1,2])", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", "{\"text\":\"" + std::string(1 << 20, 'a') + "\"}", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", R"({"CHATID":"1@g.us","Text":"oi"} trailing)", 502,
       R"({"error":"whatsapp não está conectado"})"},
      // The gateway checks the input before the link.
      {"POST", "/v1/send", "null", 502, R"({"error":"a mensagem está vazia"})"},
      {"PUT", "/v1/groups", many, 400, R"({"error":"lista de grupos muito grande"})"},
      {"PUT", "/v1/groups", R"({"allowed":["1@g.us","5511@s.whatsapp.net"]})", 400,
       R"({"error":"grupo inválido: 5511@s.whatsapp.net"})"},
      {"PUT", "/v1/groups", R"({"allowed":["<b>"]})", 400, R"({"error":"grupo inválido: \u003cb\u003e"})"},
      {"PUT", "/v1/groups", R"({"allowed":["1@g.us","120363\u0000@g.us"]})", 400,
       R"({"error":"grupo inválido: 120363\u0000@g.us"})"},
      {"PUT", "/v1/groups", R"({"allowed":["120363\n@g.us"]})", 400, R"({"error":"grupo inválido: 120363\n@g.us"})"},
      {"PUT", "/v1/groups", R"({"allowed":["120363\u007f@g.us"]})", 400,
       "{\"error\":\"grupo inválido: 120363\x7f@g.us\"}"},
      {"PUT", "/v1/groups", five_hundred, 200, R"({"groups":null})"},
      {"POST", "/v1/approvals", "{\"body\":\"" + std::string(4001, 'a') + "\"}", 400,
       R"({"error":"texto da aprovação muito grande"})"},
      {"POST", "/v1/approvals", "{\"body\":\"" + std::string(4000, 'a') + "\"}", 502,
       R"({"error":"aprovação inválida"})"},
      {"POST", "/v1/media", R"({"dataBase64":"abc$"})", 400, R"({"error":"arquivo em base64 inválido"})"},
      {"POST", "/v1/media", R"({"dataBase64":"aGk"})", 400, R"({"error":"arquivo em base64 inválido"})"},
      {"POST", "/v1/media", "{\"dataBase64\":\"aG\\r\\nk=\"}", 502, R"({"error":"whatsapp não está conectado"})"},
      {"POST", "/v1/buttons", R"({"buttons":[{"id":"a","label":"A","x":1}]})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/inbox/x/reply", R"({"text":1})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/inbox/x/reply", R"({"text":"oi"})", 502,
       R"({"error":"mensagem não encontrada na caixa de entrada"})"},
      {"POST", "/v1/inbox/unknown/release", std::nullopt, 200, R"({"ok":true})"},
      // Bodies are flat: nesting is refused at the first level too deep.
      {"POST", "/v1/media", std::string(1 << 20, '['), 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/send", R"({"chatId":{"a":{"b":[[[1]]]}}})", 400, R"({"error":"JSON inválido"})"},
      {"PUT", "/v1/groups", R"({"allowed":[["1@g.us"]]})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/buttons", R"({"buttons":[{"id":{"x":1}}]})", 400, R"({"error":"JSON inválido"})"},
      {"POST", "/v1/buttons", R"({"text":"t","buttons":[{"ID":"a","label":"A"},null]})", 502,
       R"({"error":"whatsapp não está conectado"})"},
      {"POST", "/v1/inbox/claim", std::nullopt, 200, R"({"messages":[]})"},
      // Keys go to their fields in order; a null leaves a field as it is.
      {"POST", "/v1/send", R"({"chatId":"1@g.us","text":"oi","text":null})", 502,
       R"({"error":"whatsapp não está conectado"})"},
      {"POST", "/v1/send", R"({"chatId":"1@g.us","text":"oi","TEXT":""})", 502, R"({"error":"a mensagem está vazia"})"},
      {"POST", "/v1/send", R"({"chatId":"1@g.us","TEXT":"","text":"oi"})", 502,
       R"({"error":"whatsapp não está conectado"})"},
      {"POST", "/v1/media",
       "{\"chatId\":\"1@g.us\",\"DATABA\xc5\xbf"
       "E64\":\"abc$\"}",
       400, R"({"error":"arquivo em base64 inválido"})"},
      {"POST", "/v1/send", "\xef\xbb\xbf{\"chatId\":\"1@g.us\",\"text\":\"oi\"}", 400, R"({"error":"JSON inválido"})"},
      // The body is read up to the route's limit: a value within it counts.
      {"POST", "/v1/send", R"({"chatId":"1@g.us","text":"oi"})" + std::string((1 << 20) + 100, ' '), 502,
       R"({"error":"whatsapp não está conectado"})"},
      {"POST", "/v1/send", std::string((1 << 20) + 100, ' ') + "{}", 400, R"({"error":"corpo vazio"})"},
  };
  for (const auto& c : cases) {
    HTTPResult r = p.Call(c.method, c.path, c.body);
    // Some bodies are over a megabyte, so a failure shows the first 60 characters only.
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path << " " << (c.body ? c.body->substr(0, 60) : "");
    EXPECT_EQ(r.body, c.answer + "\n") << c.method << " " << c.path << " " << (c.body ? c.body->substr(0, 60) : "");
  }
  EXPECT_EQ(p.Stop(), 0);
}

// An inbox entry as saveState stores it. The default claimed_until is the zero time, meaning that
// nobody holds the item, so it can be claimed at once.
InboxItem Item(std::string id, kit::Time claimed_until = kit::Time()) {
  InboxItem i;
  i.ID = std::move(id);
  i.ChatID = "120363@g.us";
  i.ChatName = "Equipe";
  i.SenderID = "5511@s.whatsapp.net";
  i.SenderName = "Ana";
  i.Text = "oi";
  i.IsGroup = false;  // no typing indicator to start
  i.CreatedAt = kit::Time::Unix(1700000000);
  i.ClaimedUntil = claimed_until;
  return i;
}

// The claimed IDs in the order of the answer. An unexpected answer becomes a single marked entry
// with the body in it, so the caller's comparison fails and prints what came back.
std::vector<std::string> ClaimedIDs(const HTTPResult& r) {
  std::vector<std::string> out;
  auto j = JSON(r);
  // Looking up a missing "messages" on this non-const object inserts a null, which is not an
  // array, so that case also takes the early return.
  if (!j.is_object() || !j["messages"].is_array()) return {"(bad answer) " + r.body};
  for (const auto& m : j["messages"]) out.push_back(m["id"].get<std::string>());
  return out;
}

TEST_F(ChatrelayTest, ClaimsLeasesAndReleasesSurviveARestart) {
  std::filesystem::create_directories(data());
  // A lease 24 hours ahead is still running while the test runs, so "held" must be passed over. A
  // lease from 2023 has run out, so "m2" counts as free again.
  const kit::Time far = kit::Time::SystemNow().Add(24 * kit::kHour);
  const kit::Time past = kit::Time::Unix(1700000000);
  // Eight items, one of them held. A claim takes at most five in stored order, so the first gives
  // m1 to m5 without "held", the second gives m6 and m7, and the third finds nothing.
  std::vector<InboxItem> items = {Item("m1"), Item("held", far), Item("m2", past), Item("m3"),
                                  Item("m4"), Item("m5"),        Item("m6"),       Item("m7")};
  // Written before the program starts, because the program loads its state at start-up. An Error
  // converts to true when it holds a failure.
  ASSERT_FALSE(saveState(data(), {"120363@g.us"}, items));
  {
    Program p(data());
    ASSERT_FALSE(p.Start().empty());
    EXPECT_EQ(ClaimedIDs(p.Call("POST", "/v1/inbox/claim")), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    HTTPResult second = p.Call("POST", "/v1/inbox/claim");
    EXPECT_EQ(ClaimedIDs(second), (std::vector<std::string>{"m6", "m7"}));
    auto first_item = JSON(second)["messages"][0];
    EXPECT_EQ(first_item["chatName"], "Equipe");
    EXPECT_FALSE(first_item.contains("approved"));
    // This is how the zero time is written, so any other value shows that the claim set a lease.
    EXPECT_NE(first_item["claimedUntil"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(p.Call("POST", "/v1/inbox/claim").body, "{\"messages\":[]}\n");
    EXPECT_EQ(p.Stop(), 0);
  }
  {
    Program p(data());
    ASSERT_FALSE(p.Start().empty());
    // The leases were kept across the restart.
    EXPECT_EQ(p.Call("POST", "/v1/inbox/claim").body, "{\"messages\":[]}\n");
    EXPECT_EQ(p.Call("POST", "/v1/inbox/m3/release").body, "{\"ok\":true}\n");
    EXPECT_EQ(p.Call("POST", "/v1/inbox/held/release").body, "{\"ok\":true}\n");
    // The order is that of the inbox and not of the releases: m3 was released first, but "held" is
    // stored before it. The other items keep their leases and stay out.
    EXPECT_EQ(ClaimedIDs(p.Call("POST", "/v1/inbox/claim")), (std::vector<std::string>{"held", "m3"}));
    // An item of the own chat is answered by removing it.
    EXPECT_EQ(p.Call("POST", "/v1/inbox/m3/reply", std::string(R"({"text":"ok"})")).body, "{\"ok\":true}\n");
    EXPECT_EQ(p.Stop(), 0);
  }
  // The file's shape and mode.
  const std::string path = data() + "/state.json";
  EXPECT_EQ(Mode(path), 0600u);
  std::string text = ReadFile(path);
  // Searching backwards from position 0 can match only at the start, so this compares a prefix. It
  // pins the two-space indentation and the order of the keys.
  EXPECT_EQ(text.rfind("{\n  \"allowedGroups\": [\n    \"120363@g.us\"\n  ],\n  \"inbox\": [\n    {\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto state = DecodeState(text);
  ASSERT_TRUE(state.ok());
  // Claims and releases keep items in the file; the reply removed m3, so 8 - 1 = 7 remain.
  EXPECT_EQ(state->Inbox.size(), 7u);
  // Covers whatever files the program left, not just the state file: the bits of group and others
  // (077) must be clear in each, and none may contain the token.
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    EXPECT_EQ(Mode(e.path()) & 077, 0u) << e.path();
    EXPECT_EQ(ReadFile(e.path()).find(kToken), std::string::npos) << e.path();
  }
}

TEST_F(ChatrelayTest, AnUnreadableStateFileIsMovedAsideAndReported) {
  struct Case {
    std::string name;
    // Puts the unusable entry at the given path before the program starts.
    std::function<void(const std::string& path)> make;
    std::string content;  // of the file moved aside; empty when not a regular file
  } cases[] = {
      {"broken JSON", [](const std::string& p) { std::ofstream(p) << "{\"inbox\": [ broken"; }, "{\"inbox\": [ broken"},
      // Start-up must not wait for a writer.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"over the size limit",
       [](const std::string& p) {
         // Resizing pads the two bytes with zeros to one byte over the limit, so the case follows
         // kStateFileLimit if that changes and does not have to write the contents.
         std::ofstream(p) << "{}";
         std::filesystem::resize_file(p, kStateFileLimit + 1);
       },
       ""},
  };
  for (const auto& c : cases) {
    // `c` refers to an element of the array, so the pointer difference is its index: 0, 1 and 2
    // give each case a directory of its own.
    const std::string dir = tmp_.path() + "/" + std::to_string(&c - cases);
    std::filesystem::create_directories(dir);
    c.make(dir + "/state.json");
    Program p(dir);
    ASSERT_FALSE(p.Start().empty()) << c.name << ": " << p.proc().Stderr();
    // The program must come up and serve with an empty inbox despite the entry it could not read.
    EXPECT_EQ(p.Call("POST", "/v1/inbox/claim").body, "{\"messages\":[]}\n") << c.name;
    EXPECT_EQ(p.Stop(), 0) << c.name;
    EXPECT_NE(p.proc().Stderr().find("[chatrelay] não foi possível ler o estado: "), std::string::npos)
        << c.name << ": " << p.proc().Stderr();
    // Exactly one entry may carry the prefix. Zero would mean that the unreadable state was lost,
    // and two that it was moved or copied twice. The text after the prefix is left open.
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("state.json.unreadable-", 0) == 0) {
        aside++;
        if (!c.content.empty()) {
          EXPECT_EQ(ReadFile(e.path()), c.content) << c.name;
        }
      }
    }
    EXPECT_EQ(aside, 1u) << c.name;
  }
}

TEST_F(ChatrelayTest, AnUnsafeDataDirectoryIsRefused) {
  // Giving a file to another user takes root's rights, so the two ownership cases are skipped for
  // an ordinary user.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const std::string& dir)> setup;
    std::string entry;  // the refused path below the data directory
  } cases[] = {
      {"directory writable by all", false, [](const std::string& d) { ::chmod(d.c_str(), 0777); }, ""},
      {"directory of another user", true, [](const std::string& d) { (void)!::chown(d.c_str(), 4242, -1); }, ""},
      {"session.db writable by all", false,
       [](const std::string& d) {
         std::ofstream(d + "/session.db") << "";
         ::chmod((d + "/session.db").c_str(), 0666);
       },
       "/session.db"},
      {"state.json of another user", true,
       [](const std::string& d) {
         std::ofstream(d + "/state.json") << "{}";
         (void)!::chown((d + "/state.json").c_str(), 4242, -1);
       },
       "/state.json"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    const std::string dir = tmp_.path() + "/" + std::to_string(&c - cases);
    // The mode is then set to 0700 explicitly, whatever the umask was, so that the change made by
    // `setup` is the one reason for the refusal.
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    c.setup(dir);
    Program p(dir, {}, {}, true);
    // No Start here: the program must end by itself with status 1 and leave standard output empty,
    // so a host waiting for the address line does not get a false one.
    EXPECT_EQ(p.proc().Wait(), 1) << c.name;
    EXPECT_EQ(p.proc().Stdout(), "") << c.name;
    std::smatch m;
    std::string err = p.proc().Stderr();
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << c.name << ": " << err;
    // The space after the path makes the match exact: the message must name this very entry, not a
    // longer path that begins the same way. What follows the space differs by case and is not
    // checked.
    EXPECT_EQ(std::string(m[1]).rfind("diretório de dados inseguro: " + dir + c.entry + " ", 0), 0u)
        << c.name << ": " << m[1];
    // The refused directory was left untouched: no session store in it.
    if (c.entry.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir + "/session.db")) << c.name;
    }
  }

  // Our own directory and files that others may read are narrowed to us, and
  // the temporary file of a write cut short is removed.
  const std::string dir = data();
  // The second half shows the boundary between refusing and repairing: being writable by others
  // was refused above, while being merely readable (0755 and 0644) is accepted and narrowed to
  // 0700 and 0600.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(saveState(dir, {"120363@g.us"}, {}));
  ::chmod((dir + "/state.json").c_str(), 0644);
  // Its contents are broken JSON on purpose: the start must succeed without taking it for the
  // state, and the allowed group saved above must still be there at the end.
  std::ofstream(dir + "/state-1234.tmp") << "{";
  Program p(dir);
  ASSERT_FALSE(p.Start().empty()) << p.proc().Stderr();
  // A served request: the signal handlers are in place before serving starts.
  EXPECT_EQ(p.Call("POST", "/v1/inbox/claim").body, "{\"messages\":[]}\n");
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/state.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/state-1234.tmp"));
  auto state = DecodeState(ReadFile(dir + "/state.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->AllowedGroups, std::vector<std::string>{"120363@g.us"});
}

TEST_F(ChatrelayTest, StartUpErrorsAndTheirExitStatuses) {
  // Two obstacles for the cases further down: a regular file where a parent directory is needed,
  // and a directory at the path where the database file belongs. Both make the system calls fail
  // for root as well, which plain permissions would not.
  std::ofstream(tmp_.path() + "/file") << "x";
  std::filesystem::create_directories(tmp_.path() + "/dbdir/session.db");
  // Three ways to end: 1 with a single fatal line for a bad setting or environment, 2 with the
  // usage text for a wrong command line, and 0 with the same usage text when help was asked for.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool with_token;
    int status;
    std::string message;  // the fatal line's text; empty for a non-fatal exit
  } cases[] = {
      {"no token", {}, {}, false, 1, "VELMO_WHATSAPP_TOKEN não foi informado"},
      {"empty token", {}, {"VELMO_WHATSAPP_TOKEN="}, false, 1, "VELMO_WHATSAPP_TOKEN não foi informado"},
      {"any host", {"-addr", "0.0.0.0:8080"}, {}, true, 1, "o gateway do WhatsApp só pode escutar em loopback"},
      {"lan host", {"-addr", "192.168.0.2:80"}, {}, true, 1, "o gateway do WhatsApp só pode escutar em loopback"},
      {"no port", {"-addr", "127.0.0.1"}, {}, true, 1, "o gateway do WhatsApp só pode escutar em loopback"},
      {"port out of range",
       {"-addr", "127.0.0.1:99999"},
       {},
       true,
       1,
       "não foi possível abrir a porta local: listen tcp: address 99999: invalid port"},
      {"bad root key",
       {},
       {"VELMO_WHATSAPP_TEST_ROOT_KEY=abc"},
       true,
       1,
       "não foi possível iniciar o gateway: VELMO_WHATSAPP_TEST_ROOT_KEY deve ter 64 dígitos hexadecimais"},
      {"unknown flag", {"-port", "1"}, {}, true, 2, ""},
      {"flag without value", {"-addr"}, {}, true, 2, ""},
      {"help", {"-h"}, {}, true, 0, ""},
  };
  for (const auto& c : cases) {
    // Left uncreated, so that its existence afterwards shows whether the program got as far as
    // making it.
    const std::string dir = tmp_.path() + "/" + std::to_string(&c - cases);
    Program p(dir, c.args, c.env, true, c.with_token);
    int status = p.proc().Wait();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(p.proc().Stdout(), "") << c.name;
    std::string err = p.proc().Stderr();
    if (!c.message.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << c.name << ": " << err;
      EXPECT_EQ(m[1], c.message) << c.name;
    } else {
      // The description of a flag stands for the whole usage text, which all the non-fatal exits
      // print to standard error.
      EXPECT_NE(err.find("-data string"), std::string::npos) << c.name;
    }
    // A missing token stops the program before the directory is made.
    if (!c.with_token) {
      EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
    }
  }

  // Here only the start of the message is compared, because the rest is the text of the underlying
  // error.
  struct Prefix {
    std::string name, data, addr, prefix;
  } prefixed[] = {
      {"data under a file", tmp_.path() + "/file/sub", "127.0.0.1:0", "não foi possível criar o diretório de dados: "},
      {"session store", tmp_.path() + "/dbdir", "127.0.0.1:0",
       "não foi possível iniciar o gateway: abrir a sessão do WhatsApp: failed to open database: "},
  };
  for (const auto& c : prefixed) {
    Program p(c.data, {"-addr", c.addr}, {}, true);
    EXPECT_EQ(p.proc().Wait(), 1) << c.name;
    std::smatch m;
    std::string err = p.proc().Stderr();
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << c.name << ": " << err;
    EXPECT_EQ(std::string(m[1]).rfind(c.prefix, 0), 0u) << c.name << ": " << m[1];
  }

  // A port that is taken.
  Program first(data());
  std::string url = first.Start();
  ASSERT_FALSE(url.empty());
  Program second(tmp_.path() + "/second", {"-addr", url.substr(7)}, {}, false);
  EXPECT_EQ(second.proc().Wait(), 1);
  std::smatch m;
  std::string err = second.proc().Stderr();
  ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
  EXPECT_EQ(std::string(m[1]).rfind("não foi possível abrir a porta local: ", 0), 0u) << m[1];
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(ChatrelayTest, LoopbackNamesAreAccepted) {
  Program local(data(), {"-addr", "localhost:0"});
  std::string url = local.Start();
  // The name may resolve to either loopback address, so both forms pass. The port must not begin
  // with 0, which rules out the requested port 0 being echoed back.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(^http://(127\.0\.0\.1|\[::1\]):[1-9]\d*$)"))) << url;
  EXPECT_EQ(Curl("GET", url + "/health").status, 200);
  EXPECT_EQ(local.Stop(), 0);
  // Skipped at this point, so a machine without IPv6 has still run the checks of the first half.
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 on this machine";
  Program v6(data(), {"-addr", "[::1]:0"});
  url = v6.Start();
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(^http://\[::1\]:[1-9]\d*$)"))) << url << v6.proc().Stderr();
  EXPECT_EQ(Curl("GET", url + "/health").status, 200);
  EXPECT_EQ(v6.Stop(), 0);
}

TEST_F(ChatrelayTest, ShutsDownOnSigintSigtermAndTheEndOfInput) {
  enum How { kSigint, kSigterm, kStdinClosed, kStdinEmpty };
  // The four runs share one data directory one after the other, so each also shows that the
  // previous ending left a directory the program can start from.
  for (How how : {kSigint, kSigterm, kStdinClosed, kStdinEmpty}) {
    Program p(data(), {}, {}, how == kStdinEmpty);
    std::string url = p.Start();
    ASSERT_FALSE(url.empty()) << how << p.proc().Stderr();
    // With empty input the program meets the end of input straight away and may be gone before a
    // request reaches it, so just the address line and the exit status are checked.
    if (how != kStdinEmpty) {
      EXPECT_EQ(Curl("GET", url + "/health").status, 200);
    }
    if (how == kSigint) p.proc().Signal(SIGINT);
    if (how == kSigterm) p.proc().Signal(SIGTERM);
    if (how == kStdinClosed) p.proc().CloseStdin();
    EXPECT_EQ(p.proc().Wait(), 0) << how << p.proc().Stderr();
  }
}

TEST_F(ChatrelayTest, SigtermCutsARequestInProgress) {
  Program p(data());
  std::string url = p.Start();
  ASSERT_FALSE(url.empty());
  // The port follows the last colon; the first one belongs to "http:".
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Limits the receive below to 20 seconds, so the test cannot hang on a connection that stays
  // open.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The head announces 100 bytes but 11 follow, so the server is left waiting for the other 89
  // when the signal arrives.
  std::string req = "PUT /v1/groups HTTP/1.1\r\nHost: x\r\nAuthorization: " + kBearer +
                    "\r\nContent-Length: 100\r\n\r\n{\"allowed\":";
  // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would end the
  // whole test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The handler is now reading the body; let it get there.
  EXPECT_EQ(Curl("GET", url + "/health").status, 200);
  p.proc().Signal(SIGTERM);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_LE(n, 0);  // closed without an answer
  ::close(fd);
  EXPECT_EQ(p.proc().Wait(), 0);
}

TEST_F(ChatrelayTest, SilentAndSlowConnectionsDoNotHoldUpTheAPI) {
  // The test holds 2,000 sockets of its own.
  rlimit lim;
  // 2,200 leaves 200 descriptors beyond the sockets for everything else the process has open. The
  // soft limit can be raised up to the hard limit without special rights, so a lower hard limit
  // skips the test.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2200) GTEST_SKIP() << "too few descriptors allowed";
  if (lim.rlim_cur < 2200) {
    lim.rlim_cur = 2200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  // Started after the limit is raised, because a child process inherits the limits its parent has
  // at that moment.
  Program p(data());
  std::string url = p.Start();
  ASSERT_FALSE(url.empty());
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::vector<int> fds;
  // Even numbers stay silent, and odd ones send a request head without the blank line that ends
  // it, so neither kind is ever a complete request. That makes 1,000 connections of each.
  for (int i = 0; i < 2000; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    // Half of them start a request head and stop.
    if (i % 2 == 1) {
      std::string part = "GET /v1/status HTTP/1.1\r\nHost: x\r\n";
      (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    }
  }
  // Made on a new connection while all 2,000 are still open, so a server that gives each open
  // connection a worker from a small pool would not get to it.
  HTTPResult status = p.Call("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"linked\":false,\"connected\":false,\"pairing\":false}\n");
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(p.Stop(), 0);
}

// The quick routes' answers, byte for byte: status line, headers and body,
// one request after another on a kept-alive connection and all at once.
TEST_F(ChatrelayTest, TheQuickRoutesAnswerTheseBytes) {
  Program p(data());
  std::string url = p.Start();
  ASSERT_FALSE(url.empty());
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string auth = "Authorization: " + kBearer + "\r\n";
  const std::string json_head = "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n";
  const std::string status = "{\"linked\":false,\"connected\":false,\"pairing\":false}\n";
  // A request and its full expected answer. The Content-Length values count the final newline:
  // {"ok":true} has 11 characters and gives 12, the status gives 51 and the refusal 25.
  struct Step {
    std::string sent, want;
  };
  // The order matters at the end: the last step alone asks to close, since the others share its
  // connection. HEAD answers keep the Content-Length of GET but carry no body, a query string does
  // not change the route, and an HTTP/1.0 client that asks for keep-alive is told that it got it.
  const std::vector<Step> steps = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 12\r\n\r\n{\"ok\":true}\n"},
      {"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 12\r\n\r\n"},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\n\r\n" + status},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\n\r\n" + status},
      {"HEAD /v1/status?x=1 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\n\r\n"},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n" + json_head + "Content-Length: 25\r\n\r\n{\"error\":\"unauthorized\"}\n"},
      // The first Authorization counts, whatever the letter case of its name.
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\nauthorization: " + kBearer + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\n\r\n" + status},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\nAUTHORIZATION: Bearer nope\r\n" + auth + "\r\n",
       "HTTP/1.1 401 Unauthorized\r\n" + json_head + "Content-Length: 25\r\n\r\n{\"error\":\"unauthorized\"}\n"},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\n" + auth + "Authorization: Bearer nope\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\n\r\n" + status},
      {"GET /v1/status HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\n",
       "HTTP/1.0 200 OK\r\n" + json_head + "Content-Length: 51\r\nConnection: keep-alive\r\n\r\n" + status},
      {"GET http://127.0.0.1:" + std::to_string(port) + "/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 12\r\n\r\n{\"ok\":true}\n"},
      {"GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK\r\n" + json_head + "Content-Length: 51\r\nConnection: close\r\n\r\n" + status},
  };
  std::string all_sent, all_want;
  {
    testing::RawConn c(port);
    for (size_t i = 0; i < steps.size(); i++) {
      c.Send(steps[i].sent);
      // Every answer but the last is read up to its expected text, so surplus bytes would turn up
      // at the front of the next one. The last connection closes, so reading to the end also
      // catches anything sent after the final answer.
      std::string got = i + 1 < steps.size() ? c.ReadUntil(steps[i].want) : c.ReadAll();
      EXPECT_EQ(got, steps[i].want) << i;
      all_sent += steps[i].sent;
      all_want += steps[i].want;
    }
  }
  // The same requests again, now sent together: the server must answer them in order and must not
  // lose requests that arrive in one read. The joined expected texts serve as the reference.
  EXPECT_EQ(testing::Exchange(port, all_sent), all_want);
  EXPECT_EQ(p.Stop(), 0);
}

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binds with port 0 so that the kernel picks a free one, reads the choice back and closes the
  // socket. As listen() is not called, a connection to that port is refused at once instead of
  // waiting for a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ChatrelayTest, PairWithAnUnreachableServiceReportsTheFailure) {
  // Points the gateway at the closed port, so the pairing fails quickly and without any outside
  // network.
  Program p(data(), {}, {"VELMO_WHATSAPP_TEST_ENDPOINT=ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/ws/chat"});
  ASSERT_FALSE(p.Start().empty());
  HTTPResult r = p.Call("POST", "/v1/pair");
  EXPECT_EQ(r.status, 502);
  auto status = JSON(p.Call("GET", "/v1/status"));
  // The failure must not leave the gateway in the pairing state. The reason stays readable in the
  // status, for a client that did not make the pairing request itself.
  EXPECT_EQ(status["pairing"], false);
  EXPECT_EQ(status["error"], "Não foi possível iniciar o pareamento do WhatsApp.");
  // Unlinking an unlinked gateway resets the state and answers ok.
  EXPECT_EQ(p.Call("PUT", "/v1/groups", std::string(R"({"allowed":["1@g.us"]})")).status, 200);
  EXPECT_EQ(p.Call("DELETE", "/v1/pair").body, "{\"ok\":true}\n");
  // Unlinking empties both lists, including the group allowed two requests earlier, and the file
  // shows them as null. The status in the next request has also lost its error.
  EXPECT_EQ(ReadFile(data() + "/state.json"), "{\n  \"allowedGroups\": null,\n  \"inbox\": null\n}");
  EXPECT_EQ(p.Call("GET", "/v1/status").body, "{\"linked\":false,\"connected\":false,\"pairing\":false}\n");
  EXPECT_EQ(p.Stop(), 0);
  // The detailed cause goes to the log, while the status carries the general sentence meant for
  // the user.
  EXPECT_NE(p.proc().Stderr().find("[chatrelay] erro ao iniciar o pareamento: "), std::string::npos);
  EXPECT_EQ(p.proc().Stderr().find(kToken), std::string::npos);
}

// The status answer follows the status on a connection that asked before
// it changed: the same answer while nothing changed, the new one after.
TEST_F(ChatrelayTest, TheStatusAnswerChangesWithTheStatus) {
  Program p(data(), {}, {"VELMO_WHATSAPP_TEST_ENDPOINT=ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/ws/chat"});
  std::string url = p.Start();
  ASSERT_FALSE(url.empty());
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string get = "GET /v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: " + kBearer + "\r\n\r\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n";
  const std::string before = "{\"linked\":false,\"connected\":false,\"pairing\":false}\n";
  // This text has two letters outside ASCII, each two bytes long in UTF-8. size() counts bytes, as
  // Content-Length does, so the expected header is right without a special case.
  const std::string after =
      "{\"linked\":false,\"connected\":false,\"pairing\":false,"
      "\"error\":\"Não foi possível iniciar o pareamento do WhatsApp.\"}\n";
  testing::RawConn c(port);
  // Asking twice compares a first answer with a repeated one, so an answer that is kept and reused
  // has to equal the one made fresh.
  for (int i = 0; i < 2; i++) {
    c.Send(get);
    EXPECT_EQ(c.ReadUntil(before), head + "Content-Length: " + std::to_string(before.size()) + "\r\n\r\n" + before);
  }
  // The pairing fails on a connection of its own, and on this one.
  EXPECT_EQ(p.Call("POST", "/v1/pair").status, 502);
  // The explicit zero length tells the server that no body follows, so the next request on this
  // connection is not taken for one.
  c.Send("POST /v1/pair HTTP/1.1\r\nHost: x\r\nAuthorization: " + kBearer + "\r\nContent-Length: 0\r\n\r\n");
  // Reading to the end of the error's JSON empties the connection, so the next read begins with
  // the status answer.
  EXPECT_NE(c.ReadUntil("}\n").find("HTTP/1.1 502 Bad Gateway\r\n"), std::string::npos);
  for (int i = 0; i < 2; i++) {
    c.Send(get);
    EXPECT_EQ(c.ReadUntil(after), head + "Content-Length: " + std::to_string(after.size()) + "\r\n\r\n" + after);
  }
  // On a connection of its own too.
  EXPECT_EQ(p.Call("GET", "/v1/status").body, after);
  EXPECT_EQ(p.Stop(), 0);
}

// The fake chat service as a process, with its phone.
class FakeService {
 public:
  // The service announces itself with one JSON line that holds its address and root key. If either
  // is missing, both stay empty and ok() is false; the test checks that, because a fatal assertion
  // cannot be used in a constructor.
  FakeService() : proc_({FAKECHAT_BIN}, {"PATH=/usr/bin:/bin"}) {
    auto j = nlohmann::json::parse(proc_.ReadStdoutLine(), nullptr, false);
    if (j.is_object() && j.contains("url") && j.contains("root_key")) {
      url_ = j["url"].get<std::string>();
      root_key_ = j["root_key"].get<std::string>();
    }
  }
  ~FakeService() {
    // The end of its input is the request to finish, so it must come before the wait.
    proc_.CloseStdin();
    proc_.Wait();
  }
  bool ok() const { return !url_.empty(); }
  // What chatrelay needs to talk to it.
  std::vector<std::string> Env() const {
    return {"VELMO_WHATSAPP_TEST_ENDPOINT=" + url_, "VELMO_WHATSAPP_TEST_ROOT_KEY=" + root_key_};
  }
  // The phone scans `qr`; its answer line.
  nlohmann::json Scan(const std::string& qr) {
    // A failed write returns null and a broken answer a discarded value. Neither is an object, so
    // one is_object() check at the caller covers both.
    if (!proc_.WriteStdin(qr + "\n")) return nullptr;
    return nlohmann::json::parse(proc_.ReadStdoutLine(), nullptr, false);
  }
  Process& proc() { return proc_; }

 private:
  Process proc_;
  std::string url_, root_key_;
};

// Polls GET /v1/status until `want` holds (bounded); the last status.
nlohmann::json StatusUntil(Program& p, const std::function<bool(const nlohmann::json&)>& want) {
  // Stays in scope after the loop so that a timeout returns the last answer seen, and the caller's
  // assertion can print the state that things got stuck in. The bound is 1,200 pauses of 50 ms,
  // which is 60 seconds, plus the time of the calls.
  nlohmann::json last;
  for (int i = 0; i < 1200; i++) {  // at most about a minute
    last = JSON(p.Call("GET", "/v1/status"));
    (void)p.proc().Stderr();  // keep the log pipe flowing
    if (last.is_object() && want(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

// A loopback listener whose connections the kernel completes (its backlog)
// and that never says anything: the websocket upgrade gets no answer.
class SilentService {
 public:
  // Sets port_ only when all four calls have succeeded, which is what ok() reports. accept() is
  // not called: the kernel completes the handshake for connections in the backlog, so the gateway
  // sees an open connection on which nothing arrives.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentService() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return port_ != 0; }
  std::string Endpoint() const {
    return "VELMO_WHATSAPP_TEST_ENDPOINT=ws://127.0.0.1:" + std::to_string(port_) + "/ws/chat";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The shutdown's promise: 2 s of real time. Sanitizer builds run several
// times slower; they get more, still far below the minute that a connect
// holding the shutdown took.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kShutdownBound{10000};
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
// GCC announces sanitizers by the macros tested first, Clang by __has_feature. This check is
// nested because a compiler without __has_feature could not parse the expression, even next to a
// defined() test.
constexpr std::chrono::milliseconds kShutdownBound{10000};
#else
constexpr std::chrono::milliseconds kShutdownBound{2000};
#endif
#else
constexpr std::chrono::milliseconds kShutdownBound{2000};
#endif

// The exit status of `p` when it ends within `bound` of real time; -2 when
// it did not.
int ExitWithin(Program& p, std::chrono::milliseconds bound) {
  // Wait blocks, so it runs on a thread of its own and hands over the status through the promise,
  // while this thread watches the clock.
  std::promise<int> status;
  std::future<int> done = status.get_future();
  std::thread waiter([&] { status.set_value(p.proc().Wait()); });
  // Recorded before the join: the thread may still deliver a status later, but an exit after the
  // bound must count as -2. The join cannot be left out, since the thread uses the local promise
  // by reference.
  const bool ended = done.wait_for(bound) == std::future_status::ready;
  waiter.join();  // Wait gives up (and kills) after its own bound
  return ended ? done.get() : -2;
}

// A service that takes the connection and never answers holds neither the
// API nor the shutdown: the status answers while the connect waits, pairing
// returns with the failure once the dial's bound has passed, and SIGTERM,
// SIGINT or the end of input end the program within 2 s (kShutdownBound)
// while a connect is in flight, linked or pairing.
TEST_F(ChatrelayTest, ASilentServiceHoldsNeitherTheStatusNorTheShutdown) {
  SilentService silent;
  ASSERT_TRUE(silent.ok());
  {
    // Pairing: the connect gives up after its (shortened) bound.
    Program p(data(), {}, {silent.Endpoint(), "VELMO_WHATSAPP_TEST_DIAL_TIMEOUT_MS=300"});
    ASSERT_FALSE(p.Start().empty()) << p.proc().Stderr();
    // The connection opens at once, so what fails is the wait for the upgrade's answer, after 300
    // ms instead of the default 20 seconds.
    HTTPResult r = p.Call("POST", "/v1/pair");
    EXPECT_EQ(r.status, 502) << r.body;
    auto status = JSON(p.Call("GET", "/v1/status"));
    EXPECT_EQ(status["pairing"], false);
    EXPECT_EQ(status["error"], "Não foi possível iniciar o pareamento do WhatsApp.");
    p.proc().Signal(SIGTERM);
    EXPECT_EQ(ExitWithin(p, kShutdownBound), 0);
  }

  // A linked account: the gateway connects as it starts.
  const std::string linked = tmp_.path() + "/linked";
  std::filesystem::create_directories(linked);
  // Owner rights only, as the program refuses a data directory that others can write to; the
  // database file is narrowed in the same way once it has been written.
  std::filesystem::permissions(linked, std::filesystem::perms::owner_all);
  {
    // Writes the session store directly with the store's own code, which gives a linked account
    // without running a pairing. The device's ID and account are filled in before Save, and at
    // start the gateway then reports itself as linked.
    auto container =
        chatlane::sqlstore::Container::New(kit::Background(), linked + "/session.db", chatlane::waLog::DiscardLogger());
    ASSERT_TRUE(container.ok()) << container.error().text();
    auto device = (*container)->NewDevice();
    device->ID = chatlane::types::JID{"5511999990000", 0, 12, 0, "s.whatsapp.net"};
    // An account identity of the right shape; the silent service never
    // checks it.
    WAAdv::ADVSignedDeviceIdentity account;
    account.set_details("details");
    account.set_accountsignaturekey(std::string(32, 'k'));
    account.set_accountsignature(std::string(64, 'a'));
    account.set_devicesignature(std::string(64, 'd'));
    device->Account = account;
    kit::Error saved = device->Save(kit::Background());
    ASSERT_FALSE(saved) << saved.text();
    // Closed before the gateway starts, so that the store is complete on disk and not open in two
    // processes.
    ASSERT_FALSE((*container)->Close());
  }
  std::filesystem::permissions(linked + "/session.db",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  enum How { kSigterm, kSigint, kStdinClosed };
  struct Case {
    std::string name;
    std::string dir;
    bool pair_in_flight;
    How how;
  };
  const Case cases[] = {
      {"linked, connecting, SIGTERM", linked, false, kSigterm},
      {"linked, connecting, SIGINT", linked, false, kSigint},
      {"linked, connecting, end of input", linked, false, kStdinClosed},
      {"pairing in flight, SIGTERM", data(), true, kSigterm},
  };
  // Three cases use the same linked directory in turn. Ending the program does not unlink the
  // account, so each of them finds it linked again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default bound (20 s): the connect is still in flight below.
    Program p(c.dir, {}, {silent.Endpoint()});
    ASSERT_FALSE(p.Start().empty()) << p.proc().Stderr();
    // Declared outside the `if` because the result is read after the shutdown. The destructor of a
    // future from std::async waits for its task, and this one is destroyed before `p`, so the task
    // does not outlive the program object it uses.
    std::future<HTTPResult> pair;
    if (c.pair_in_flight) {
      // The request does not return while the connect waits, so it needs a thread of its own.
      pair = std::async(std::launch::async, [&] { return p.Call("POST", "/v1/pair"); });
      // Waits until the gateway says that it is pairing; otherwise the signal could arrive before
      // the request and test an idle shutdown.
      ASSERT_EQ(StatusUntil(p, [](const nlohmann::json& s) { return s["pairing"] == true; })["pairing"], true);
    }
    // The status answers while the connect waits for the service.
    for (int i = 0; i < 3; i++) {
      HTTPResult r = p.Call("GET", "/v1/status");
      EXPECT_EQ(r.status, 200);
      auto s = JSON(r);
      EXPECT_EQ(s["connected"], false) << r.body;
      EXPECT_EQ(s["linked"], !c.pair_in_flight) << r.body;
    }
    if (c.how == kSigterm) p.proc().Signal(SIGTERM);
    if (c.how == kSigint) p.proc().Signal(SIGINT);
    if (c.how == kStdinClosed) p.proc().CloseStdin();
    // Far below the 20-second bound of the connect: the exit must come from cancelling it and not
    // from its timing out.
    EXPECT_EQ(ExitWithin(p, kShutdownBound), 0) << p.proc().Stderr();
    if (c.pair_in_flight) {
      // The pairing request ended with the program, answered or cut.
      HTTPResult r = pair.get();
      EXPECT_NE(r.status, 200) << r.body;
    }
  }
}

TEST_F(ChatrelayTest, LinksByQRCodeAndLogsInAgainAfterARestart) {
  // Without this, writing to a fake service that has already ended would kill the test program;
  // now the write fails and Scan can report it.
  std::signal(SIGPIPE, SIG_IGN);
  FakeService fake;
  ASSERT_TRUE(fake.ok()) << fake.proc().Stderr();
  const std::string jid = "5511999990000:12@s.whatsapp.net";
  // The pairing's end and the login reach the gateway on different tasks.
  auto linked_and_connected = [](const nlohmann::json& s) {
    return s["linked"] == true && s["connected"] == true && s["pairing"] == false;
  };
  // Standard error of all three runs is gathered in `logs`, so the searches at the end cover
  // linking, the restart and the unlinked start together.
  std::string logs, adv_secret;
  // With the client's debug lines, whose secrets are checked below.
  std::vector<std::string> debug_env = fake.Env();
  debug_env.push_back("VELMO_WHATSAPP_DEBUG=1");
  {
    Program p(data(), {}, debug_env);
    ASSERT_FALSE(p.Start().empty()) << p.proc().Stderr();
    HTTPResult pair = p.Call("POST", "/v1/pair");
    ASSERT_EQ(pair.status, 200) << pair.body;
    EXPECT_EQ(JSON(pair)["pairing"], true);
    auto shown = StatusUntil(p, [](const nlohmann::json& s) { return s.contains("qr"); });
    ASSERT_TRUE(shown.contains("qr")) << shown.dump();
    const std::string qr = shown["qr"].get<std::string>();
    // Takes the field before the last of a comma-separated code. In "r,a,b,S,1" the search finds
    // the comma before "1", then the one before "S", and leaves "S,1"; the next line cuts that at
    // its comma and leaves "S".
    adv_secret = qr.substr(qr.rfind(',', qr.rfind(',') - 1) + 1);
    adv_secret = adv_secret.substr(0, adv_secret.find(','));
    EXPECT_EQ(qr.rfind("https://wa.me/settings/linked_devices#2@fake-ref-1-1,", 0), 0u) << qr;
    EXPECT_EQ(shown["linked"], false);
    // A second POST while the pairing runs reports it and restarts nothing.
    EXPECT_EQ(JSON(p.Call("POST", "/v1/pair"))["qr"], qr);

    // The phone gets the code exactly as the status showed it, so the status text itself is proven
    // usable for linking.
    auto scanned = fake.Scan(qr);
    ASSERT_TRUE(scanned.is_object() && scanned.contains("linked")) << scanned.dump();
    EXPECT_EQ(scanned["linked"], "5511999990000:12@s.whatsapp.net");

    auto status = StatusUntil(p, linked_and_connected);
    EXPECT_EQ(status,
              nlohmann::json::parse(R"({"linked":true,"connected":true,"pairing":false,"jid":")" + jid + R"("})"))
        << status.dump();
    // The account's groups come from the linked client.
    HTTPResult groups = p.Call("GET", "/v1/groups");
    EXPECT_EQ(groups.status, 200);
    // The group is listed although it is not yet allowed: the list comes from the account, and
    // `allowed` from the gateway's own setting, which this test changes after the restart.
    EXPECT_EQ(groups.body,
              "{\"groups\":[{\"id\":\"120363000000000001@g.us\",\"name\":\"Equipe\",\"allowed\":false,"
              "\"participants\":2}]}\n");
    // Already linked: POST /v1/pair answers the status.
    EXPECT_EQ(JSON(p.Call("POST", "/v1/pair"))["jid"], jid);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_EQ(p.proc().Stdout(), p.line());
    // Read after Stop, so that lines written during the shutdown are included.
    logs += p.proc().Stderr();
  }
  // Linking wrote the keys: every file is the owner's alone.
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    EXPECT_EQ(Mode(e.path()) & 077, 0u) << e.path();
    EXPECT_EQ(ReadFile(e.path()).find(kToken), std::string::npos) << e.path();
  }
  {
    // The same data directory: linked without pairing, connected at start.
    Program p(data(), {}, debug_env);
    ASSERT_FALSE(p.Start().empty()) << p.proc().Stderr();
    auto status = StatusUntil(p, linked_and_connected);
    EXPECT_EQ(status["jid"], jid) << status.dump();
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["pairing"], false);
    EXPECT_FALSE(status.contains("error")) << status.dump();
    // Linked: the sending routes check their destination and input.
    EXPECT_EQ(p.Call("PUT", "/v1/groups", R"({"allowed":["120363000000000001@g.us"]})").status, 200);
    // Each case must be refused by the gateway before anything is sent. The approval text of 1,025
    // characters fails here although the route itself lets 4,000 through, so there is a second,
    // tighter limit behind it.
    struct SendCase {
      std::string path, body, want;
    } sends[] = {
        {"/v1/send", R"({"chatId":"5511888@s.whatsapp.net","text":"oi"})",
         "o agente só envia para grupos autorizados; conversas diretas são apenas leitura"},
        {"/v1/send", R"({"chatId":"120363000000000009@g.us","text":"oi"})",
         "este agente não tem autorização para responder neste grupo"},
        {"/v1/send", R"({"chatId":"120363000000000001@g.us","text":" "})", "a mensagem está vazia"},
        {"/v1/buttons", R"({"chatId":"5511888@s.whatsapp.net","text":"t","buttons":[{"id":"a","label":"b"}]})",
         "mensagens interativas do agente são enviadas apenas para grupos autorizados"},
        {"/v1/buttons", R"({"chatId":"120363000000000001@g.us","text":"t","buttons":[]})", "envie entre 1 e 3 botões"},
        {"/v1/media", R"({"chatId":"5511888@s.whatsapp.net","dataBase64":"aGk="})",
         "o agente só envia arquivos para grupos autorizados"},
        {"/v1/media", R"({"chatId":"120363000000000001@g.us","dataBase64":""})", "arquivo vazio"},
        {"/v1/approvals", R"({"id":"a","chatId":"120363000000000001@g.us","body":")" + std::string(1025, 'b') + R"("})",
         "texto da aprovação muito grande"},
        {"/v1/approvals", R"({"id":" ","chatId":"120363000000000001@g.us","body":"b"})", "aprovação inválida"},
    };
    for (const auto& c : sends) {
      HTTPResult r = p.Call("POST", c.path, c.body);
      EXPECT_EQ(r.status, 502) << c.path << " " << c.body;
      EXPECT_EQ(JSON(r)["error"], c.want) << c.path << " " << r.body;
    }
    // Unlinking: the service is told, the device is gone from the store.
    EXPECT_EQ(p.Call("DELETE", "/v1/pair").body, "{\"ok\":true}\n");
    EXPECT_EQ(p.Call("GET", "/v1/status").body, "{\"linked\":false,\"connected\":false,\"pairing\":false}\n");
    EXPECT_EQ(p.Stop(), 0);
    logs += p.proc().Stderr();
  }
  {
    // A third start on the same directory shows that the unlinking was stored and not just held in
    // memory. It runs without the debug variable, so it also shows the default log level.
    Program p(data(), {}, fake.Env());
    ASSERT_FALSE(p.Start().empty());
    EXPECT_EQ(p.Call("GET", "/v1/status").body, "{\"linked\":false,\"connected\":false,\"pairing\":false}\n");
    EXPECT_EQ(p.Stop(), 0);
    // At the default level no debug line is written.
    EXPECT_EQ(p.proc().Stderr().find(" DEBUG "), std::string::npos) << p.proc().Stderr();
    logs += p.proc().Stderr();
  }
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  // The code's secret is shown to the host, never logged.
  ASSERT_EQ(adv_secret.size(), 44u);
  // The length check above has to come first: an empty text would be found at position 0. 44
  // characters are the base64 form of 32 bytes.
  EXPECT_EQ(logs.find(adv_secret), std::string::npos);
  // The logged code stops after its reference and goes on with dots, which shows that the line was
  // shortened and not left out.
  EXPECT_NE(logs.find("Emitting QR code https://wa.me/settings/linked_devices#2@fake-ref-1-1,...\n"),
            std::string::npos);
  EXPECT_NE(logs.find("Successfully paired 5511999990000:12@s.whatsapp.net"), std::string::npos);
  // The unlinking request was logged, which ties the DELETE above to a message for the service and
  // not just to a change of local state.
  EXPECT_NE(logs.find("remove-companion-device"), std::string::npos);
  // The token belongs to the local interface, so it must not turn up in what the chat service
  // prints either.
  EXPECT_EQ(fake.proc().Stdout().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace chatrelay
