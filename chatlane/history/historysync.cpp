// The history-sync loop, the blob reader and DownloadHistorySync.

#include "chatlane/history/historysync.h"

#include <zlib.h>

#include <condition_variable>
#include <exception>
#include <typeinfo>

#include "chatlane/binary/errors.h"
#include "chatlane/proto/enum_text.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "kit/format.h"

namespace chatlane::history {

namespace {

// The two-byte zlib header (RFC 1950): deflate, a window of at most 32 KiB,
// a valid check, no preset dictionary.
kit::Error CheckZlibHeader(std::string_view data) {
  if (data.size() < 2) return binary::ErrUnexpectedEOF;
  auto cmf = static_cast<uint8_t>(data[0]);
  auto flg = static_cast<uint8_t>(data[1]);
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return binary::ErrZlibHeader;
  if ((flg & 0x20) != 0) return binary::ErrZlibDictionary;
  return {};
}

// The text of a caught failure, and a description of where it came from.
std::pair<std::string, std::string> Describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return {e.what(),
            kit::Sprintf("exception %s thrown on the history sync task", kit::fmt_detail::Demangle(typeid(e).name()))};
  } catch (...) {
    return {"unknown exception", "thrown on the history sync task"};
  }
}

}  // namespace

kit::Result<std::string> InflateHistorySync(std::string_view compressed, size_t limit) {
  if (kit::Error err = CheckZlibHeader(compressed)) return kit::Errorf("failed to prepare to decompress: %w", err);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return kit::Errorf("failed to prepare to decompress: %s", "zlib: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  // Fed in pieces of at most 1 GiB, so any input length fits zlib's counter.
  constexpr size_t kMaxFeed = size_t{1} << 30;
  size_t in_left = compressed.size();
  auto feed = [&] {
    size_t n = std::min(in_left, kMaxFeed);
    zs.avail_in = static_cast<uInt>(n);
    in_left -= n;
  };
  feed();
  std::string out;
  // History compresses about fourfold; start there and double.
  size_t cap = std::min(limit, std::max<size_t>(compressed.size() * 4, 64 << 10));
  out.resize(cap);
  size_t used = 0;
  kit::Error err;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) {
        // Full at the bound: one more byte would be too many.
        unsigned char probe;
        zs.next_out = &probe;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) {
          err = kit::Errorf("%w: more than %d bytes", ErrHistorySyncTooLarge, limit);
          break;
        }
        if (rc == Z_STREAM_END) break;
        err = rc == Z_DATA_ERROR ? binary::ErrZlibCorrupt : binary::ErrUnexpectedEOF;
        break;
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    size_t room = std::min(out.size() - used, kMaxFeed);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = room - zs.avail_out;
    used += produced;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      bool checksum = zs.msg != nullptr && std::string_view(zs.msg) == "incorrect data check";
      err = checksum ? binary::ErrZlibChecksum : binary::ErrZlibCorrupt;
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = kit::NewError("zlib: out of memory");
      break;
    }
    if (zs.avail_in == 0 && in_left > 0) {
      feed();
      continue;
    }
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && produced == 0)) {
      // No progress possible: the stream ended before its end marker.
      err = binary::ErrUnexpectedEOF;
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return kit::Errorf("failed to decompress: %w", err);
  out.resize(used);
  return out;
}

kit::Result<std::shared_ptr<Blob>> ReadHistorySync(std::string_view compressed, size_t limit) {
  auto raw = InflateHistorySync(compressed, limit);
  if (!raw.ok()) return raw.error();
  auto blob = std::make_shared<Blob>();
  if (kit::Error err = proto::Unmarshal(*raw, blob.get())) return kit::Errorf("failed to unmarshal: %w", err);
  return blob;
}

// ---- The queue and the loop

struct Syncer::Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const Notification>> items;  // m
  uint64_t timeouts = 0;                                  // m: idle timers that fired

  void Wake() {
    std::lock_guard<std::mutex> lk(m);
    cv.notify_all();
  }
};

Syncer::Syncer(core::Services& services, Peers& peers)
    : services_(services),
      peers_(peers),
      clock_(services.Clock()),
      log_(services.Log()),
      queue_(std::make_shared<Queue>()) {}

size_t Syncer::Queued() {
  std::lock_guard<std::mutex> lk(queue_->m);
  return queue_->items.size();
}

kit::Error Syncer::Enqueue(const kit::Context& ctx, std::shared_ptr<const Notification> notif) {
  {
    auto q = queue_;
    kit::Subscription sub = ctx.OnDone([q] { q->Wake(); });
    std::unique_lock<std::mutex> lk(q->m);
    while (q->items.size() >= HistorySyncQueueSize) {
      if (kit::Error err = ctx.Err()) return err;
      q->cv.wait(lk);
    }
    q->items.push_back(std::move(notif));
    q->cv.notify_all();
  }
  bool expected = false;
  if (started_.compare_exchange_strong(expected, true)) StartLoop();
  return {};
}

void Syncer::StartLoop() {
  bool started = services_.Go("history-sync",
                              [this](const kit::Context& task_ctx) { handleHistorySyncNotificationLoop(task_ctx); });
  if (!started) started_ = false;  // the client is closing: no loop any more
}

std::shared_ptr<const Notification> Syncer::next(const kit::Context& task_ctx) {
  auto q = queue_;
  uint64_t before;
  {
    std::lock_guard<std::mutex> lk(q->m);
    before = q->timeouts;
  }
  // A fresh timer for every wait; a late callback of an earlier one counts
  // nothing, as each wait compares against its own start.
  std::unique_ptr<kit::Timer> timer = clock_->AfterFunc(HistorySyncIdleTimeout, [q, before] {
    std::lock_guard<std::mutex> lk(q->m);
    q->timeouts = std::max(q->timeouts, before + 1);
    q->cv.notify_all();
  });
  kit::Subscription sub = task_ctx.OnDone([q] { q->Wake(); });
  std::shared_ptr<const Notification> out;
  waiting_ = true;
  {
    std::unique_lock<std::mutex> lk(q->m);
    for (;;) {
      if (!q->items.empty()) {
        out = std::move(q->items.front());
        q->items.pop_front();
        q->cv.notify_all();  // a producer may wait for room
        break;
      }
      if (q->timeouts > before || task_ctx.IsDone()) break;
      q->cv.wait(lk);
    }
  }
  waiting_ = false;
  timer->Stop();
  return out;
}

void Syncer::handleHistorySyncNotificationLoop(const kit::Context& task_ctx) {
  std::exception_ptr failure;
  try {
    kit::Context ctx = services_.BackgroundContext();
    for (;;) {
      std::shared_ptr<const Notification> notif = next(task_ctx);
      if (!notif) break;
      auto blob = DownloadHistorySync(ctx, *notif, false);
      if (!blob.ok()) {
        log_.Errorf("Failed to download history sync: %v", blob.error());
        continue;
      }
      // A handler's failure is the application's (the core logs it): the
      // blob is still deleted and stored.
      (void)services_.DispatchEvent(events::MakeEvent(events::HistorySync{*blob, notif}));
      if (kit::Error err = peers_.DeleteMedia(ctx, notif->directpath(), notif->enchandle(), notif->fileencsha256())) {
        log_.Warnf("Failed to delete history sync media from server: %v", err);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The exit step, however the loop ended.
  started_ = false;
  if (failure) {
    auto [what, where] = Describe(failure);
    log_.Errorf("History sync handler panicked: %v\n%s", what, where);
  }
  bool expected = false;
  if (Queued() > 0 && started_.compare_exchange_strong(expected, true)) {
    log_.Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    StartLoop();
  }
}

// ---- Download

kit::Result<std::shared_ptr<const Blob>> Syncer::DownloadHistorySync(const kit::Context& ctx, const Notification& notif,
                                                                     bool synchronous_storage) {
  std::string downloaded;
  std::string_view compressed;
  if (notif.has_initialhistbootstrapinlinepayload()) {
    compressed = notif.initialhistbootstrapinlinepayload();
  } else {
    if (kit::Error err = peers_.Download(ctx, notif, &downloaded)) return kit::Errorf("failed to download: %w", err);
    compressed = downloaded;
  }
  auto read = ReadHistorySync(compressed, MaxInflatedSize);
  if (!read.ok()) return read.error();
  std::shared_ptr<const Blob> blob = std::move(*read);
  downloaded = std::string();  // the compressed bytes are no longer needed
  log_.Debugf("Received history sync (type %s, chunk %d, progress %d)", proto::EnumText(blob->synctype()),
              blob->chunkorder(), blob->progress());
  if (synchronous_storage) {
    StoreHistory(ctx, *blob);
  } else {
    kit::Context store_ctx = kit::WithoutCancel(ctx);
    auto run = [this, blob, store_ctx](const kit::Context&) { StoreHistory(store_ctx, *blob); };
    // Once the client is closing no task starts: store before returning.
    if (!services_.Go("history-store", run)) run(store_ctx);
  }
  return blob;
}

}  // namespace chatlane::history
