// The media connection: the media hosts a client may use and the token
// that authorises it there, as the service hands them out in a "w:m"
// info query. Media (media.h) caches one and shares it among its uploads,
// downloads and deletions; this header holds the record and the parsing of
// the service's answer.
//
// Thread safety: a MediaConn is immutable once built and shared by
// reference; ParseMediaConn is stateless.
//
// Library: chatlane_media.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/util/log/log.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::media {

struct MediaConnHost {
  std::string Hostname;  // a bare host name (a port may follow in tests)
};

struct MediaConn {
  // Authorises uploads and deletions (the query parameter "auth"). Never
  // logged and never part of an error text.
  std::string Auth;
  int64_t AuthTTL = 0;  // seconds; as the service gives it
  int64_t TTL = 0;      // seconds; sets Expiry
  int64_t MaxBuckets = 0;
  kit::Time FetchedAt;  // local clock, when the answer was parsed
  std::vector<MediaConnHost> Hosts;

  kit::Time Expiry() const { return FetchedAt.Add(kit::kSecond * TTL); }
};

// Parses the "result" reply of a media connection query. `now` becomes
// FetchedAt; children of media_conn other than "host" are logged on `log`
// (may be null) and skipped. Errors: "failed to query media connections:
// unexpected child tag", "failed to parse media connections: %+v",
// "failed to parse media connection host: %+v".
kit::Result<std::shared_ptr<const MediaConn>> ParseMediaConn(const binary::Node& reply, kit::Time now,
                                                             waLog::Logger* log);

// The content of the query: one empty media_conn child.
binary::Value MediaConnQueryContent();

}  // namespace chatlane::media
