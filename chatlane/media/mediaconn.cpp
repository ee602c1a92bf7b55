#include "chatlane/media/mediaconn.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "chatlane/types/jid.h"
#include "kit/format.h"

namespace chatlane::media {

binary::Value mediaConnQueryContent() { return binary::Nodes{binary::Node{"media_conn", {}, {}}}; }

kit::Result<std::shared_ptr<const MediaConn>> parseMediaConn(const binary::Node& reply, kit::Time now,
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
  if (!ag.OK()) return kit::Errorf("failed to parse media connections: %+v", ag.Error());
  for (const binary::Node& child : mc.GetChildren()) {
    if (child.Tag.view() != "host") {
      if (log != nullptr) log->Warnf("Unexpected child in media_conn element: %s", child.String());
      continue;
    }
    binary::AttrUtility hag = child.AttrGetter();
    std::string hostname = hag.String("hostname");
    if (!hag.OK()) return kit::Errorf("failed to parse media connection host: %+v", hag.Error());
    conn->Hosts.push_back(MediaConnHost{std::move(hostname)});
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

std::string LoggedNode::String() const {
  bool secret = false;
  for (const binary::Node& child : node.GetChildren()) {
    secret = secret || (child.Tag.view() == "media_conn" && child.Attrs.Find("auth") != nullptr);
  }
  if (!secret) return node.String();
  binary::Node copy = node;
  if (auto* children = copy.Content.MutableChildren()) {
    for (binary::Node& child : *children) {
      if (child.Tag.view() == "media_conn" && child.Attrs.Find("auth") != nullptr) {
        child.Attrs.Set("auth", binary::Value("[redacted]"));
      }
    }
  }
  return copy.String();
}

Media::Media(Core* core, std::shared_ptr<kit::Clock> clock, std::shared_ptr<kit::RandomSource> random,
             std::shared_ptr<waLog::Logger> log)
    : core_(core),
      clock_(clock ? std::move(clock) : kit::RealClock()),
      random_(random ? std::move(random) : kit::SecureRandom()),
      log_(std::move(log)) {
  if (!log_) log_ = waLog::DiscardLogger();
}

kit::Result<std::shared_ptr<const MediaConn>> Media::refreshMediaConn(const kit::Context& ctx, bool force) {
  if (core_ == nullptr) return ErrClientIsNil;
  std::lock_guard<std::mutex> lk(mediaConnLock);
  if (!mediaConnCache || force || clock_->Now().After(mediaConnCache->Expiry())) {
    auto fresh = queryMediaConn(ctx);
    // A failed query leaves no cached connection: the next call asks again.
    mediaConnCache = fresh.ok() ? *fresh : nullptr;
    if (!fresh.ok()) return fresh.error();
  }
  return mediaConnCache;
}

kit::Result<std::shared_ptr<const MediaConn>> Media::queryMediaConn(const kit::Context& ctx) {
  auto reply = core_->SendIQ(ctx, "w:m", "set", types::UserServerJID, mediaConnQueryContent());
  if (!reply.ok()) return kit::Errorf("failed to query media connections: %w", reply.error());
  if (!*reply) return kit::NewError("failed to query media connections: unexpected child tag");
  return parseMediaConn(**reply, clock_->Now(), log_.get());
}

}  // namespace chatlane::media
