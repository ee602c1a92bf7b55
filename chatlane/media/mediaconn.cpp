/*
 * Asks the service for its media hosts and auth token, turns the reply into a MediaConn and keeps
 * the latest one for reuse. refreshMediaConn decides under mediaConnLock_ whether the cached
 * record still serves; if not, queryMediaConn sends the info query and ParseMediaConn builds the
 * new record. Callers share a pointer to const, so a record they hold outlives its replacement in
 * the cache.
 */
#include "chatlane/media/mediaconn.h"

#include <shared_mutex>
#include <utility>

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "chatlane/types/jid.h"
#include "kit/format.h"

namespace chatlane::media {

binary::Value MediaConnQueryContent() { return binary::Nodes{binary::Node{"media_conn", {}, {}}}; }

kit::Result<std::shared_ptr<const MediaConn>> ParseMediaConn(const binary::Node& reply, kit::Time now,
                                                             waLog::Logger* log) {
  const binary::Nodes& children = reply.GetChildren();
  if (children.empty() || children.front().Tag.view() != "media_conn") {
    return kit::NewError("failed to query media connections: unexpected child tag");
  }
  const binary::Node& mc = children.front();
  auto conn = std::make_shared<MediaConn>();
  conn->FetchedAt = now;
  binary::AttrUtility ag = mc.AttrGetter();
  conn->Auth = ag.String("auth");
  conn->TTL = ag.Int("ttl");
  conn->AuthTTL = ag.Int("auth_ttl");
  conn->MaxBuckets = ag.Int("max_buckets");
  // One check covers the four reads above, so nothing read from ag counts until it passes.
  if (!ag.OK()) return kit::Errorf("failed to parse media connections: %+v", ag.Error());
  for (const binary::Node& child : mc.GetChildren()) {
    if (child.Tag.view() != "host") {
      if (log != nullptr) log->Warnf("Unexpected child in media_conn element: %s", child.String());
      continue;
    }
    binary::AttrUtility hag = child.AttrGetter();
    std::string hostname = hag.String("hostname");
    // One bad host fails the whole parse, while a reply with no host children succeeds with Hosts
    // empty.
    if (!hag.OK()) return kit::Errorf("failed to parse media connection host: %+v", hag.Error());
    conn->Hosts.push_back(MediaConnHost{std::move(hostname)});
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

Media::Media(core::Services& services, const ClientSettings& settings, socket::HTTPClientConfig tls)
    : services_(services), settings_(settings), tls_(std::move(tls)), log_(services.Log().Sub("Media")) {}

std::string Media::CompanionMetaNonce() {
  const std::shared_ptr<store::Device>& device = services_.Store();
  if (!device) return {};
  // The returned string is copied before lk releases the device mutex.
  std::shared_lock<std::shared_mutex> lk(device->mu);
  return device->CompanionMetaNonce;
}

kit::Result<std::shared_ptr<const MediaConn>> Media::refreshMediaConn(const kit::Context& ctx, bool force) {
  // Held across the network query, so concurrent callers wait and then, unless forced, can reuse
  // its result.
  std::lock_guard<std::mutex> lk(mediaConnLock_);
  // The null test must precede Expiry(). With a TTL of 300 the record expires five minutes after
  // FetchedAt; AuthTTL plays no part.
  if (!mediaConnCache_ || force || services_.Clock()->Now().After(mediaConnCache_->Expiry())) {
    auto fresh = queryMediaConn(ctx);
    // A failed query leaves no cached connection: the next call asks again.
    mediaConnCache_ = fresh.ok() ? *fresh : nullptr;
    if (!fresh.ok()) return fresh.error();
  }
  return mediaConnCache_;
}

kit::Result<std::shared_ptr<const MediaConn>> Media::queryMediaConn(const kit::Context& ctx) {
  InfoQuery q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::UserServerJID;
  q.Content = MediaConnQueryContent();
  auto reply = services_.SendIQ(ctx, std::move(q));
  if (!reply.ok()) return kit::Errorf("failed to query media connections: %w", reply.error());
  // A successful result can still hold a null reply, which must be caught before the double
  // dereference below.
  if (!*reply) return kit::NewError("failed to query media connections: unexpected child tag");
  // The clock is read after the reply arrives, so the TTL excludes the round trip.
  return ParseMediaConn(**reply, services_.Clock()->Now(), log_.get());
}

}  // namespace chatlane::media
