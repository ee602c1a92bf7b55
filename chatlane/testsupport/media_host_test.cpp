// The loopback media host on its own: its answers to uploads, downloads and
// deletions, the checks it makes first, and a hook's answers, over real
// HTTPS connections that carry several requests each.
#include "chatlane/testsupport/media_host.h"

#include <sys/socket.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "kit/context.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/testing/deadline.h"

namespace chatlane::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One HTTPS connection to the host, trusting its CA; the test's deadline
// shuts it down, so no request waits past it.
class Connection {
 public:
  Connection(const MediaHost& host, const kit::Context& deadline)
      : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
    tls_.add_certificate_authority(asio::buffer(host.CAPEM()));
    stream_.set_verify_mode(asio::ssl::verify_peer);
    const std::string name = host.Hostname();
    const auto port = static_cast<uint16_t>(std::stoi(name.substr(name.find(':') + 1)));
    stream_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const int fd = stream_.next_layer().native_handle();
    on_deadline_ = deadline.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // The answer, or nullopt when the host closed the connection instead.
  std::optional<Answer> Do(http::verb method, const std::string& target, std::string body = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Test", "yes");
    req.body() = std::move(body);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(stream_, buf_, res, ec);
    if (ec) return std::nullopt;
    Answer a;
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
    return a;
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  beast::ssl_stream<asio::ip::tcp::socket> stream_;
  beast::flat_buffer buf_;
  kit::Subscription on_deadline_;
};

std::string TokenOf(const std::string& body) {
  return kit::Base64Encode(kit::crypto::View(kit::crypto::Sha256({body})), kit::Base64::kURL);
}

std::string Escaped(std::string s) {
  for (size_t i; (i = s.find('=')) != std::string::npos;) s.replace(i, 1, "%3D");
  return s;
}

class MediaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = MediaHost::Start("the-auth");
    ASSERT_TRUE(host.ok()) << host.error().text();
    host_ = std::move(*host);
  }
  static std::string UploadTarget(const std::string& body, const std::string& auth = "the-auth") {
    const std::string token = TokenOf(body);
    return "/mms/image/" + token + "?auth=" + auth + "&token=" + Escaped(token);
  }

  kit::Context deadline_ = kit::testing::Deadline();
  std::unique_ptr<MediaHost> host_;
};

// Uploads, downloads and deletions, with the host's own checks, in one
// connection.
TEST_F(MediaHostTest, AnswersUploadsDownloadsAndDeletions) {
  Connection c(*host_, deadline_);
  const std::string blob = "encrypted media bytes";

  // An upload answers where the blob now is.
  auto up = c.Do(http::verb::post, UploadTarget(blob), blob);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->headers["Content-Type"], "application/json");
  const auto j = nlohmann::json::parse(up->body);
  const std::string direct = "/v/t62.7119-24/1.enc?ccb=11-4&oh=01_Q5AaIA&oe=68A1B2C3&_nc_sid=5e03e0";
  EXPECT_EQ(j["direct_path"], direct);
  EXPECT_EQ(j["url"], "https://" + host_->Hostname() + direct + "&mms3=true");
  EXPECT_EQ(j["handle"], "h-1");
  EXPECT_EQ(j["object_id"], "o-1");
  EXPECT_EQ(host_->Blob(direct), blob);

  // Uploads that do not carry the right auth or a token of their body.
  const std::string token = TokenOf(blob);
  const std::string refused[] = {
      UploadTarget(blob, "wrong"),
      "/mms/image/" + token + "?token=" + Escaped(token),
      "/mms/image/" + TokenOf("other") + "?auth=the-auth&token=" + Escaped(token),
      "/mms/image/" + token + "?auth=the-auth&token=" + Escaped(TokenOf("other")),
      "/mms/image/" + token + "?auth=the-auth",
  };
  for (const std::string& target : refused) {
    auto a = c.Do(http::verb::post, target, blob);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 403) << target;
    EXPECT_EQ(a->body, "") << target;
  }
  EXPECT_EQ(host_->Blob("/v/t62.7119-24/2.enc"), std::nullopt);

  // A second upload takes the next number.
  auto second = c.Do(http::verb::post, UploadTarget("second"), "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body)["handle"], "h-2");

  // Downloads of the direct path, with or without the query.
  for (const std::string& target : {direct + "&hash=x&mms-type=image&__wa-mms=", std::string("/v/t62.7119-24/1.enc")}) {
    auto a = c.Do(http::verb::get, target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 200) << target;
    EXPECT_EQ(a->body, blob) << target;
    EXPECT_EQ(a->headers["Content-Length"], std::to_string(blob.size()));
  }
  auto missing = c.Do(http::verb::get, "/v/t62.7119-24/9.enc");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");

  // Deletions: the auth first, then the direct path d_md names.
  const std::string d_md = kit::Base64Encode("/v/t62.7119-24/1.enc", kit::Base64::kRawURL);
  const std::pair<std::string, int> deletions[] = {
      {"/mms/image/" + token + "?auth=wrong&d_md=" + d_md, 403},
      {"/mms/image/" + token + "?d_md=" + d_md, 403},
      {"/mms/image/" + token + "?auth=the-auth&d_md=!!", 404},
      {"/mms/image/" + token + "?auth=the-auth&d_md=" + kit::Base64Encode("/v/none.enc", kit::Base64::kRawURL), 404},
      {"/mms/image/" + token + "?auth=the-auth&d_md=" + d_md + "&token=" + Escaped(token), 200},
      {"/mms/image/" + token + "?auth=the-auth&d_md=" + d_md, 404},
  };
  for (const auto& [target, status] : deletions) {
    auto a = c.Do(http::verb::delete_, target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, status) << target;
  }
  EXPECT_EQ(host_->Blob(direct), std::nullopt);

  // Any other method.
  auto put = c.Do(http::verb::put, "/v/t62.7119-24/2.enc", "x");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);

  // Every request is recorded, as it came.
  const std::vector<MediaRequest> requests = host_->Requests();
  ASSERT_EQ(requests.size(), 1u + 5u + 1u + 2u + 1u + 6u + 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, UploadTarget(blob));
  EXPECT_EQ(requests[0].body_size, blob.size());
  EXPECT_EQ(requests[0].headers.at("X-Test"), "yes");
  EXPECT_EQ(requests.back().method, "PUT");
  EXPECT_EQ(host_->CountRequests("DELETE"), 6u);
  EXPECT_EQ(host_->CountRequests("GET"), 3u);
}

// A hook answers first: its status, headers and body; nullopt leaves the
// request to the host; a drop closes the connection without an answer.
TEST_F(MediaHostTest, AHookAnswersFirst) {
  host_->PutBlob("/v/stored.enc?x=1", "stored bytes");
  // What the hook saw; it runs on the host's connection tasks.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  host_->SetHook([&](const MediaRequest& req, const std::string& stored) -> std::optional<MediaReply> {
    std::lock_guard<std::mutex> lk(seen_mu);
    seen.push_back(req.method + " " + stored);
    if (req.target.find("hooked") != std::string::npos) {
      MediaReply r;
      r.status = 507;
      r.headers["X-Hooked"] = "1";
      r.body = "hooked " + stored;
      return r;
    }
    if (req.target.find("drop") != std::string::npos) {
      MediaReply r;
      r.drop = true;
      return r;
    }
    return std::nullopt;
  });
  Connection c(*host_, deadline_);
  auto hooked = c.Do(http::verb::get, "/v/stored.enc?hooked");
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->status, 507);
  EXPECT_EQ(hooked->headers["X-Hooked"], "1");
  EXPECT_EQ(hooked->body, "hooked stored bytes");
  auto plain = c.Do(http::verb::get, "/v/stored.enc");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "stored bytes");
  auto posted = c.Do(http::verb::post, "/mms/image/x?hooked", "body");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 507);
  EXPECT_EQ(posted->body, "hooked ");
  EXPECT_FALSE(c.Do(http::verb::get, "/v/stored.enc?drop"));
  {
    std::lock_guard<std::mutex> lk(seen_mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"GET stored bytes", "GET stored bytes", "POST ", "GET stored bytes"}));
  }
  EXPECT_EQ(host_->Requests().size(), 4u);

  // The host still serves new connections; without the hook it answers
  // itself.
  host_->SetHook(nullptr);
  Connection again(*host_, deadline_);
  auto a = again.Do(http::verb::get, "/v/stored.enc?drop");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

}  // namespace
}  // namespace chatlane::testsupport
