/*
 * Serves HTTPS on the loopback interface with blocking calls: one task accepts and each connection
 * gets its own task in Serve. A request is recorded, offered to the hook, and otherwise answered
 * by method: POST stores a blob, GET returns one and DELETE removes one. MediaHost::m_ guards the
 * requests, the hook and the blobs, while Impl::m guards the open sockets and the stop flag. The
 * destructor ends the blocking calls by shutting their sockets down, then closes the task group.
 */
#include "chatlane/testsupport/media_host.h"

#include <sys/socket.h>

#include <set>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "chatlane/testsupport/changes.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct MediaHost::Impl {
  // Needed to construct the acceptor; nothing runs it, as all calls here are blocking.
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  std::mutex m;
  std::set<int> open;  // m: connections to shut down at the end
  bool stopping = false;
  // Shared and immutable, so an answer can be written without the lock while PutBlob or Delete
  // replaces or removes the entry.
  std::map<std::string, std::shared_ptr<const std::string>> blobs;  // guarded by MediaHost::m_
};

namespace {

// Without a '?', find gives npos and the whole target is returned.
std::string PathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// The value of `key` in a query (not unescaped: the tests' values need none
// beyond "%3D").
std::string QueryValue(std::string_view target, std::string_view key) {
  // The first pair with the key wins. In "/p?auth=a%3D&token=b", "auth" gives "a=". A missing key
  // and a key without a value both give an empty string.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      for (size_t i; (i = v.find("%3D")) != std::string::npos;) v.replace(i, 3, "=");
      return v;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

// A request as the host records it.
MediaRequest RecordOf(const http::request<http::string_body>& req) {
  // body_size is taken here, so this has to run before the caller moves the body out of the
  // request.
  MediaRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& f : req) rec.headers[std::string(f.name_string())] = std::string(f.value());
  rec.body_size = req.body().size();
  return rec;
}

// Writes one answer; `body` stays alive until the write has ended.
void WriteAnswer(beast::ssl_stream<asio::ip::tcp::socket>& stream, int status, const socket::HTTPHeader& headers,
                 std::string_view body, boost::system::error_code& ec) {
  // buffer_body points at the caller's bytes instead of copying them. more = false marks them as
  // the whole body, and the const_cast only fits the field's type, as writing just reads them.
  http::response<http::buffer_body> res;
  res.version(11);
  res.result(status);
  for (const auto& [k, v] : headers) res.set(k, v);
  // Set after the given headers, so the true size replaces any Content-Length among them.
  res.content_length(body.size());
  res.body().data = const_cast<char*>(body.data());
  res.body().size = body.size();
  res.body().more = false;
  http::write(stream, res, ec);
}

}  // namespace

kit::Result<std::unique_ptr<MediaHost>> MediaHost::Start(std::string auth) {
  std::unique_ptr<MediaHost> host(new MediaHost());
  host->auth_ = std::move(auth);
  host->ca_ = TRY(NewTestCA());
  host->impl_ = std::make_unique<Impl>();
  Impl& im = *host->impl_;
  try {
    im.tls.use_certificate_chain(asio::buffer(host->ca_.cert_pem));
    im.tls.use_private_key(asio::buffer(host->ca_.key_pem), asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
  } catch (const std::exception& e) {
    return kit::Errorf("media host: %s", e.what());
  }
  MediaHost* self = host.get();
  // Started last, when the acceptor and the certificate are ready. The task keeps a bare pointer,
  // which stays valid when the unique_ptr is moved.
  host->tasks_.Go("media host accept", [self](const kit::Context&) { self->AcceptLoop(); });
  return host;
}

MediaHost::~MediaHost() {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Set under the lock that AcceptLoop holds while it registers a socket: a connection is either
    // in `open` and shut down here, or meets the flag and is not served.
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  // The tasks use the host through bare pointers, so the group is closed before any member is
  // destroyed.
  tasks_.Close();
}

std::string MediaHost::Hostname() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void MediaHost::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lk(m_);
  hook_ = std::move(hook);
}

std::vector<MediaRequest> MediaHost::Requests() {
  std::lock_guard<std::mutex> lk(m_);
  return requests_;
}

size_t MediaHost::CountRequests(const std::string& method) {
  std::lock_guard<std::mutex> lk(m_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.method == method;
  return n;
}

std::optional<std::string> MediaHost::Blob(const std::string& path) {
  std::lock_guard<std::mutex> lk(m_);
  // The query is cut off, so a direct path as Upload returns it finds its blob.
  auto it = impl_->blobs.find(PathOf(path));
  if (it == impl_->blobs.end()) return std::nullopt;
  return *it->second;
}

void MediaHost::PutBlob(const std::string& path, std::string blob) {
  std::lock_guard<std::mutex> lk(m_);
  impl_->blobs[PathOf(path)] = std::make_shared<const std::string>(std::move(blob));
}

void MediaHost::AcceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock = impl_->acceptor.accept(ec);
    {
      std::lock_guard<std::mutex> lk(impl_->m);
      if (impl_->stopping) return;
      if (ec) continue;
      impl_->open.insert(sock.native_handle());
    }
    // Detached from the shared io context, because Serve attaches the descriptor to a context of
    // its own.
    int fd = sock.release();
    if (!tasks_.Go("media host conn", [this, fd](const kit::Context&) { Serve(fd); })) {
      ::close(fd);
      return;
    }
  }
}

struct MediaHost::Answer {
  int status = 200;
  socket::HTTPHeader headers{};
  std::string body{};
  std::shared_ptr<const std::string> blob{};  // when set, the body, served without a copy
};

void MediaHost::Serve(int fd) {
  Impl& im = *impl_;
  asio::io_context io{1};
  beast::ssl_stream<asio::ip::tcp::socket> stream(io, im.tls);
  boost::system::error_code ec;
  stream.next_layer().assign(asio::ip::tcp::v4(), fd, ec);
  // If assign fails, the stream does not own the descriptor, and it has to be closed by hand
  // below.
  const bool assigned = !ec;
  if (assigned) {
    stream.handshake(asio::ssl::stream_base::server, ec);
    // Kept across requests while the parser is new for each: bytes read past the end of one
    // request belong to the next.
    beast::flat_buffer buf;
    while (!ec) {
      http::request_parser<http::string_body> parser;
      // Raised to 1 GiB, since Beast's default limit for request bodies is 1 MB and larger uploads
      // would fail.
      parser.body_limit(uint64_t{1} << 30);
      http::read(stream, buf, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      const MediaRequest rec = RecordOf(req);
      std::optional<Answer> answer = AnswerRequest(rec, std::move(req.body()));
      // No answer means that the hook asked for a drop: the connection closes without a response.
      if (!answer) break;
      WriteAnswer(stream, answer->status, answer->headers, answer->blob ? *answer->blob : answer->body, ec);
    }
  }
  {
    // Removed before the close. Once closed, the number can be given to another socket, which the
    // destructor would then shut down by mistake.
    std::lock_guard<std::mutex> lk(im.m);
    im.open.erase(fd);
  }
  boost::system::error_code ignored;
  if (assigned) {
    stream.next_layer().close(ignored);
  } else {
    ::close(fd);
  }
}

// The hook is copied and called without the lock, so it may use the host's own methods. The blob
// is looked up before the hook runs; one that the hook puts is seen from the next request on.
std::optional<MediaHost::Answer> MediaHost::AnswerRequest(const MediaRequest& rec, std::string body) {
  Hook hook;
  std::shared_ptr<const std::string> stored;
  {
    std::lock_guard<std::mutex> lk(m_);
    requests_.push_back(rec);
    hook = hook_;
    if (auto it = impl_->blobs.find(PathOf(rec.target)); it != impl_->blobs.end()) stored = it->second;
  }
  NoteChange();
  if (hook) {
    if (std::optional<MediaReply> reply = hook(rec, stored ? *stored : std::string())) {
      if (reply->drop) return std::nullopt;
      return Answer{reply->status, std::move(reply->headers), std::move(reply->body)};
    }
  }
  if (rec.method == "POST") return Upload(rec.target, std::move(body));
  // Tests the pointer, not the size, so an empty blob is still found and answered with 200.
  if (rec.method == "GET") return stored ? Answer{200, {}, {}, std::move(stored)} : Answer{404};
  if (rec.method == "DELETE") return Delete(rec.target);
  return Answer{405};
}

MediaHost::Answer MediaHost::Upload(const std::string& target, std::string body) {
  // Hashed before the body is moved into the store. The upload is accepted only if this hash
  // stands both in the last path segment and in the "token" value.
  const std::string want = kit::Base64Encode(kit::crypto::View(kit::crypto::Sha256({body})), kit::Base64::kURL);
  // For "/mms/image/AB?auth=x" this gives "AB?auth=x", and the next line cuts it to "AB".
  std::string token = target.substr(target.rfind('/') + 1);
  token = token.substr(0, token.find('?'));
  if (QueryValue(target, "auth") != auth_ || token != want || QueryValue(target, "token") != want) {
    return Answer{403};
  }
  std::string path;
  int id = 0;
  {
    std::lock_guard<std::mutex> lk(m_);
    id = ++next_id_;
    path = kit::Sprintf("/v/t62.7119-24/%d.enc", id);
    // Stored under the bare path, such as "/v/t62.7119-24/1.enc" for the first upload. The query
    // added below is ignored on lookup, because PathOf strips it.
    impl_->blobs[path] = std::make_shared<const std::string>(std::move(body));
  }
  NoteChange();
  const std::string direct = path + "?ccb=11-4&oh=01_Q5AaIA&oe=68A1B2C3&_nc_sid=5e03e0";
  return Answer{
      200,
      {{"Content-Type", "application/json"}},
      kit::Sprintf(R"({"url":"https://%s%s&mms3=true","direct_path":"%s","handle":"h-%d","object_id":"o-%d"})",
                   Hostname(), direct, direct, id, id)};
}

MediaHost::Answer MediaHost::Delete(const std::string& target) {
  if (QueryValue(target, "auth") != auth_) return Answer{403};
  auto path = kit::Base64Decode(QueryValue(target, "d_md"), kit::Base64::kRawURL);
  bool erased;
  {
    std::lock_guard<std::mutex> lk(m_);
    // Text that does not decode, an unknown path and a second delete all end in 404. The decoded
    // path is looked up as it is, so it has to be the stored path without a query.
    erased = path.ok() && impl_->blobs.erase(*path) > 0;
  }
  NoteChange();
  return Answer{erased ? 200 : 404};
}

}  // namespace chatlane::testsupport
