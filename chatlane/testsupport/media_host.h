// A loopback media host for tests: an HTTPS server (a certificate from a
// test CA made at start) that keeps uploaded blobs in memory and serves
// the three requests of the media hosts:
//   POST   /mms/TYPE/TOKEN?auth=..&token=..   stores the body, answers JSON
//          {"url", "direct_path", "handle", "object_id"}; the token must be
//          the URL-safe base64 of the body's SHA-256 and auth must be
//          `Auth()` (403 otherwise);
//   GET    DIRECT_PATH&hash=..&mms-type=..&__wa-mms=   the stored blob;
//   DELETE /mms/TYPE/TOKEN?auth=..&d_md=..&token=..     drops the blob of
//          the direct path d_md names.
// Every request is recorded and announced to the test's waits (changes.h),
// as is each upload and deletion. `SetHook` lets a test answer a request its own
// way first (a status with headers, a changed body, a dropped connection).
//
// Library: chatlane_mediahost (tests and benchmarks only).
//
// Thread-safety: every method may be called from any thread. Each accepted
// connection is served on a task of the host; destroying the host ends
// them all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/socket/wsconn.h"
#include "chatlane/testsupport/test_ca.h"
#include "kit/result.h"
#include "kit/task_group.h"

namespace chatlane::testsupport {

struct MediaRequest {
  std::string method;
  std::string target;  // path and query as sent
  socket::HTTPHeader headers;
  size_t body_size = 0;
};

// What a hook answers instead of the host.
struct MediaReply {
  int status = 200;
  socket::HTTPHeader headers;
  std::string body;
  bool drop = false;  // close the connection without an answer
};

class MediaHost {
 public:
  // `auth`: the token uploads and deletions must carry.
  static kit::Result<std::unique_ptr<MediaHost>> Start(std::string auth = "media-auth-token");
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  // "127.0.0.1:PORT", as a media connection lists it.
  std::string Hostname() const;
  const std::string& CAPEM() const { return ca_.ca_pem; }
  const std::string& Auth() const { return auth_; }

  // Runs before the host's own handling; nullopt lets the host answer.
  // `stored` is the blob of a GET's direct path (empty when none).
  using Hook = std::function<std::optional<MediaReply>(const MediaRequest& req, const std::string& stored)>;
  void SetHook(Hook hook);

  std::vector<MediaRequest> Requests();
  size_t CountRequests(const std::string& method);
  // The stored blob of a direct path (its part before "?"); nullopt: none.
  std::optional<std::string> Blob(const std::string& path);
  // Stores a blob at a direct path, as if it had been uploaded.
  void PutBlob(const std::string& path, std::string blob);

 private:
  MediaHost() = default;
  void AcceptLoop();
  // Serves one connection, a request after another, until it ends or a
  // hook drops it.
  void Serve(int fd);
  // What the host answers a request with: a status, headers and a body.
  struct Answer;
  // The hook's answer, else the host's own; nullopt: drop the connection.
  std::optional<Answer> AnswerRequest(const MediaRequest& rec, std::string body);
  // An upload's answer: the blob stored and where it is, or 403.
  Answer Upload(const std::string& target, std::string body);
  // A deletion's answer: 200 when the blob d_md names was dropped, 403 or 404.
  Answer Delete(const std::string& target);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  TestCA ca_;
  std::string auth_;

  std::mutex m_;
  Hook hook_;                                 // m_
  std::vector<MediaRequest> requests_;        // m_
  std::map<std::string, std::string> blobs_;  // m_
  int next_id_ = 0;                           // m_
  kit::TaskGroup tasks_;                      // last: its tasks end before the rest goes
};

}  // namespace chatlane::testsupport
