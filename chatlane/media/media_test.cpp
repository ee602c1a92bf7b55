// The media component piece by piece: the encrypted file and its sizes,
// the sidecar, key expansion, the URLs, the parsing of the media
// connection answer and of the media retry notification, Retry-After; then
// uploads, downloads and deletions against the loopback HTTPS media host
// with a scripted core (the info query answered in the test) on a
// FakeClock, including the faults: missing blobs, busy hosts, dead hosts,
// tampered bodies, unsafe paths, oversized bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <shared_mutex>
#include <thread>

#include "chatlane/binary/node.h"
#include "chatlane/core/errors.h"
#include "chatlane/media/download.h"
#include "chatlane/media/media.h"
#include "chatlane/media/mediaconn.h"
#include "chatlane/media/mediaretry.h"
#include "chatlane/media/upload.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/testsupport/fake_services.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/util/cbcutil/cbcutil.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "kit/random.h"
#include "kit/testing/deadline.h"

namespace chatlane::media {
namespace {

using binary::Node;
using binary::Nodes;
using binary::Value;
using testsupport::LogCapture;
using testsupport::MediaHost;
using testsupport::MediaReply;
using testsupport::MediaRequest;

// Repeatable filler from a linear congruential sequence: the same `n` and `seed` give the same
// bytes. The top byte of the state is taken because the low bits of such a sequence repeat in
// short cycles.
std::string Bytes(size_t n, uint8_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Sha(std::string_view s) { return std::string(kit::crypto::View(kit::crypto::Sha256({s}))); }

// ---- The file format ----

TEST(MediaFormat, SizesOfTheExamples) {
  MediaKeys keys = getMediaKeys(std::string(32, 'k'), MediaTypeDocument);
  // The ciphertext is padded by 1 to 16 bytes and followed by a 10-byte MAC, so the file has 16 *
  // (plain / 16 + 1) + 10 bytes. A plaintext of 15 fits one block, 16 + 10 = 26; one of 16 gets a
  // whole block of padding, 32 + 10 = 42.
  struct Row {
    size_t plain;
    size_t file;
  } rows[] = {{0, 26}, {1, 26}, {15, 26}, {16, 42}, {17, 42}, {65536, 65562}};
  for (const Row& r : rows) {
    auto file = EncryptMediaFile(Bytes(r.plain), keys);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->size(), r.file) << r.plain;
  }
  // The empty plaintext is one block of sixteen 16s.
  auto file = EncryptMediaFile("", keys);
  // The first 16 bytes leave out the MAC. This decryption strips the padding, so it shows only
  // that the result is empty; the raw one below shows the padding itself.
  auto plain = cbcutil::Decrypt(keys.cipherKey, keys.iv, file->substr(0, 16) + std::string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "");
  std::string raw(16, '\0');
  ASSERT_FALSE(kit::crypto::AesCbcDecrypt(keys.cipherKey, keys.iv, file->data(), 16, raw.data()));
  EXPECT_EQ(raw, std::string(16, '\x10'));
}

TEST(MediaFormat, MACCoversIVAndCiphertextAndDecrypts) {
  std::string plain = Bytes(1000);
  MediaKeys keys = getMediaKeys(std::string(32, 'm'), MediaTypeImage);
  std::string file = *EncryptMediaFile(plain, keys);
  std::string ct = file.substr(0, file.size() - 10), mac = file.substr(file.size() - 10);
  // HMAC-SHA256 over the IV and then the ciphertext, cut to 10 bytes. The IV is not stored in the
  // file but comes from the media key.
  EXPECT_EQ(mac, std::string(kit::crypto::View(kit::crypto::HmacSha256(keys.macKey, {keys.iv, ct}))).substr(0, 10));
  EXPECT_FALSE(validateMedia(keys.iv, ct, keys.macKey, mac));
  // The last of the ten bytes is flipped, so a comparison that stops short would be noticed. The
  // nine-byte MAC after it is a correct prefix and must still be refused: the length is part of
  // the check.
  std::string bad = mac;
  bad[9] ^= 1;
  EXPECT_TRUE(kit::Is(validateMedia(keys.iv, ct, keys.macKey, bad), ErrInvalidMediaHMAC));
  EXPECT_TRUE(kit::Is(validateMedia(keys.iv, ct, keys.macKey, mac.substr(0, 9)), ErrInvalidMediaHMAC));
  EXPECT_EQ(*cbcutil::Decrypt(keys.cipherKey, keys.iv, ct), plain);
}

TEST(MediaFormat, KeyExpansionPerKind) {
  std::string key(32, '\x07');
  MediaKeys h = getMediaKeys(key, MediaTypeHistory);
  // One 112-byte expansion is cut in this order: 16 for the IV, 32 for the cipher key, 32 for the
  // MAC key, 32 for ref_key. The kind's own text goes in as the HKDF info, so the same media key
  // gives other keys for another kind.
  auto want = kit::crypto::HkdfSha256(key, "", "WhatsApp History Keys", 112);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(h.iv + h.cipherKey + h.macKey + h.ref_key, *want);
  MediaKeys a = getMediaKeys(key, MediaTypeAppState);
  EXPECT_NE(a.cipherKey, h.cipherKey);
  EXPECT_NE(a.iv, h.iv);
  EXPECT_EQ(h.iv.size(), 16u);
  EXPECT_EQ(h.cipherKey.size(), 32u);
  EXPECT_EQ(h.macKey.size(), 32u);
  EXPECT_EQ(h.ref_key.size(), 32u);
}

TEST(MediaFormat, Tables) {
  EXPECT_EQ(mmsTypeByMediaType(MediaTypeHistory), "md-msg-hist");
  EXPECT_EQ(mmsTypeByMediaType(MediaTypeLinkThumbnail), "thumbnail-link");
  // An unknown kind maps to an empty string, not an error, so callers have to test for it.
  EXPECT_EQ(mmsTypeByMediaType("WhatsApp Nothing Keys"), "");
  EXPECT_EQ(mediaTypeByMessageName("StickerMessage"), MediaTypeImage);
  EXPECT_EQ(mediaTypeByMessageName("ExternalBlobReference"), MediaTypeAppState);
  EXPECT_EQ(mediaTypeByMessageName("TextMessage"), "");
  WAWebProtobufsE2E::HistorySyncNotification h;
  EXPECT_EQ(GetMediaType(ProtoDownloadable(h)), MediaTypeHistory);
  WAWebProtobufsServerSync::ExternalBlobReference b;
  EXPECT_EQ(GetMediaType(ProtoDownloadable(b)), MediaTypeAppState);
  types::StickerPackItem item;
  EXPECT_EQ(GetMediaType(StickerPackItemDownloadable(item)), MediaTypeImage);
}

// Sidecar MAC counts by encrypted length: one per 64 KiB window, none for an
// empty last window.
TEST(MediaFormat, SidecarMACCounts) {
  MediaKeys keys = getMediaKeys(std::string(32, 's'), MediaTypeVideo);
  // The count is the length divided by 65536, rounded up, and at least one. An empty file still
  // has one MAC, 65536 bytes start no second window, and 65537 leave one byte for a second. 5 *
  // 65536 + 100 makes five full windows and one of 100 bytes, so 6.
  struct Row {
    size_t encrypted;
    size_t macs;
  } rows[] = {{0, 1},
              {1, 1},
              {26, 1},
              {65535, 1},
              {65536, 1},
              {65537, 2},
              {65562, 2},
              {2 * 65536, 2},
              {2 * 65536 + 1, 3},
              {5 * 65536, 5},
              {5 * 65536 + 100, 6}};
  for (const Row& r : rows) {
    std::string file = Bytes(r.encrypted);
    auto sidecar = makeStreamingSidecar(keys.iv, keys.macKey, ReaderOf(file));
    ASSERT_TRUE(sidecar.ok());
    EXPECT_EQ(sidecar->size(), 10 * r.macs) << r.encrypted;
  }
}

TEST(MediaFormat, SidecarOfTheVideoExample) {
  MediaKeys keys = getMediaKeys(std::string(32, 'v'), MediaTypeVideo);
  std::string file = *EncryptMediaFile(Bytes(65536), keys);
  ASSERT_EQ(file.size(), 65562u);
  // Reads of odd sizes make the same sidecar.
  auto pos = std::make_shared<size_t>(0);
  // 777 does not divide 65536: 84 full reads give 65268 bytes and the window still lacks 268, so
  // it must be put together from several reads. The position is behind a shared_ptr, so copies of
  // the reader go on from the same place.
  MediaReader dribble = [&file, pos](char* buf, size_t n) -> kit::Result<size_t> {
    size_t k = std::min({n, size_t{777}, file.size() - *pos});
    std::memcpy(buf, file.data() + *pos, k);
    *pos += k;
    return k;
  };
  auto sidecar = makeStreamingSidecar(keys.iv, keys.macKey, dribble);
  ASSERT_TRUE(sidecar.ok());
  ASSERT_EQ(sidecar->size(), 20u);
  auto mac = [&](std::string_view prefix, std::string_view window) {
    return std::string(kit::crypto::View(kit::crypto::HmacSha256(keys.macKey, {prefix, window}))).substr(0, 10);
  };
  EXPECT_EQ(sidecar->substr(0, 10), mac(keys.iv, std::string_view(file).substr(0, 65536)));
  // The second window is chained to the last 16 bytes of the first. In CBC these are the
  // ciphertext block needed to decrypt what follows, so a window can be checked and decrypted
  // without the rest of the file.
  EXPECT_EQ(sidecar->substr(10),
            mac(std::string_view(file).substr(65536 - 16, 16), std::string_view(file).substr(65536)));
  // 65562 - 65536 = 26: the final ciphertext block of 16 and the file's own 10-byte MAC, which the
  // sidecar covers too.
  EXPECT_EQ(std::string_view(file).substr(65536).size(), 26u);

  MediaReader broken = [](char*, size_t) -> kit::Result<size_t> { return kit::NewError("disk gone"); };
  // A read error stops the sidecar; it is not taken for the end of the file, which would give a
  // short but plausible result.
  auto failed = makeStreamingSidecar(keys.iv, keys.macKey, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "failed to read encrypted file for sidecar: disk gone");
}

TEST(MediaFormat, URLs) {
  // Three bytes of 0xfb encode to "-_v7", so both characters that set the URL alphabet apart from
  // the standard one are in the token. 32 bytes make 43 characters and one '='.
  std::string enc(32, '\xfb');
  std::string token = kit::Base64Encode(enc, kit::Base64::kURL);
  ASSERT_EQ(token.size(), 44u);
  ASSERT_EQ(token.back(), '=');
  std::string token_q = token.substr(0, 43) + "%3D";
  EXPECT_EQ(UploadURL("mmg.example.net", "mms", "document", enc, "a+b/c="),
            "https://mmg.example.net/mms/document/" + token + "?auth=a%2Bb%2Fc%3D&token=" + token_q);
  // The direct path travels in d_md as unpadded URL base64, and an empty handle leaves e_handle
  // out altogether.
  EXPECT_EQ(DeleteURL("mmg.example.net", "md-msg-hist", enc, "tok", "/v/t62/1.enc", ""),
            "https://mmg.example.net/mms/md-msg-hist/" + token +
                "?auth=tok&d_md=" + kit::Base64Encode("/v/t62/1.enc", kit::Base64::kRawURL) + "&token=" + token_q);
  // "/p" is the bytes 2f 70, which encode to "L3A" with the padding dropped. The '=' inside the
  // handle is escaped, so it cannot be taken for a separator.
  EXPECT_EQ(DeleteURL("h", "image", enc, "tok", "/p", "eh=1"),
            "https://h/mms/image/" + token + "?auth=tok&d_md=L3A&e_handle=eh%3D1&token=" + token_q);
  // The direct path already has a query, so the rest is joined with '&'. The hash keeps its bare
  // '=' here, unlike the token of an upload.
  EXPECT_EQ(DownloadURL("h", "/v/1.enc?ccb=11", enc, "image"),
            "https://h/v/1.enc?ccb=11&hash=" + token + "&mms-type=image&__wa-mms=");
}

// ---- The media connection answer ----

Node MediaConnNode(Nodes hosts, binary::AttrMap attrs = {
                                    {"auth", "tok"}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}}) {
  return Node{"media_conn", std::move(attrs), std::move(hosts)};
}
Node Reply(Nodes children) { return Node{"iq", {{"type", "result"}}, std::move(children)}; }
Node Host(std::string name) { return Node{"host", {{"hostname", std::move(name)}}, {}}; }

// Hosts keep the order of the answer, and an answer without hosts still parses. The media_conn
// element has to be the first child; one further back is not looked for. Missing or unreadable
// attributes are gathered into a single error in place of stopping at the first.
TEST(MediaConnParse, Cases) {
  struct Row {
    std::string name;
    Node reply;
    std::string want;  // hosts joined by spaces, or "error: " + text
  } rows[] = {
      {"hosts in order", Reply({MediaConnNode({Host("a.example"), Host("b.example")})}), "a.example b.example"},
      {"no hosts", Reply({MediaConnNode({})}), ""},
      {"other children skipped", Reply({MediaConnNode({Node{"x", {}, {}}, Host("a.example")})}), "a.example"},
      {"no children", Reply({}), "error: failed to query media connections: unexpected child tag"},
      {"first child not media_conn", Reply({Node{"other", {}, {}}, MediaConnNode({Host("a")})}),
       "error: failed to query media connections: unexpected child tag"},
      {"host without hostname", Reply({MediaConnNode({Node{"host", {}, {}}})}),
       "error: failed to parse media connection host: [didn't find required attribute 'hostname']"},
      {"missing attributes", Reply({MediaConnNode({}, {{"auth", "tok"}, {"ttl", "x"}})}),
       "error: failed to parse media connections: [failed to parse int in attribute 'ttl': parsing \"x\": invalid "
       "syntax didn't find required attribute 'auth_ttl' didn't find required attribute 'max_buckets']"},
  };
  auto log = LogCapture::New();
  kit::Time now = kit::Time::Unix(1700000000);
  for (const Row& r : rows) {
    auto got = ParseMediaConn(r.reply, now, log.get());
    std::string text;
    if (!got.ok()) {
      text = "error: " + got.error().text();
    } else {
      for (const auto& h : (*got)->Hosts) text += (text.empty() ? "" : " ") + h.Hostname;
      EXPECT_EQ((*got)->Auth, "tok");
      EXPECT_EQ((*got)->TTL, 300);
      EXPECT_EQ((*got)->AuthTTL, 21600);
      EXPECT_EQ((*got)->MaxBuckets, 12);
      // The expiry counts `ttl` seconds from the time passed in; auth_ttl has no part in it.
      EXPECT_EQ((*got)->Expiry(), now.Add(300 * kit::kSecond));
    }
    EXPECT_EQ(text, r.want) << r.name;
  }
  EXPECT_TRUE(log->Contains("WARN Unexpected child in media_conn element: <x/>"));
}

// ---- The media retry notification ----

Node Retry(binary::AttrMap rmr, Nodes more, binary::AttrMap top = {{"t", "1700000100"}, {"id", "3EB0AA"}}) {
  Nodes children{Node{"rmr", std::move(rmr), {}}};
  for (auto& n : more) children.push_back(std::move(n));
  return Node{"notification", std::move(top), std::move(children)};
}
binary::AttrMap Rmr() {
  return {{"jid", *types::ParseJID("5511999999999@s.whatsapp.net")},
          {"from_me", "true"},
          {"participant", *types::ParseJID("5511888888888@s.whatsapp.net")}};
}
// Each flag leaves out one child, which is how the rows with a missing element are made.
Node Encrypt(bool p = true, bool iv = true) {
  Nodes c;
  if (p) c.push_back(Node{"enc_p", {}, binary::Bytes{"cipher"}});
  if (iv) c.push_back(Node{"enc_iv", {}, binary::Bytes{"iv-bytes"}});
  return Node{"encrypt", {}, std::move(c)};
}

TEST(MediaRetryParse, Cases) {
  // An error element wins even with an encrypted part beside it, an error without a code counts as
  // code 0, a missing participant leaves the sender empty, and enc_p holding nodes where bytes
  // belong is treated as missing.
  struct Row {
    std::string name;
    Node node;
    std::string want;
  } rows[] = {
      {"encrypted", Retry(Rmr(), {Encrypt()}),
       "id=3EB0AA t=1700000100 chat=5511999999999@s.whatsapp.net sender=5511888888888@s.whatsapp.net fromMe=1 "
       "ct=cipher iv=iv-bytes"},
      {"error wins over encrypt", Retry(Rmr(), {Node{"error", {{"code", "2"}}, {}}, Encrypt()}),
       "id=3EB0AA t=1700000100 chat=5511999999999@s.whatsapp.net sender=5511888888888@s.whatsapp.net fromMe=1 "
       "error=2"},
      {"error without code", Retry(Rmr(), {Node{"error", {}, {}}}),
       "id=3EB0AA t=1700000100 chat=5511999999999@s.whatsapp.net sender=5511888888888@s.whatsapp.net fromMe=1 "
       "error=0"},
      {"no participant",
       Retry({{"jid", *types::ParseJID("5511999999999@s.whatsapp.net")}, {"from_me", "false"}}, {Encrypt()}),
       "id=3EB0AA t=1700000100 chat=5511999999999@s.whatsapp.net sender= fromMe=0 ct=cipher iv=iv-bytes"},
      {"no id", Retry(Rmr(), {Encrypt()}, {{"t", "1700000100"}}), "error: [didn't find required attribute 'id']"},
      {"no rmr", Node{"notification", {{"t", "1"}, {"id", "X"}}, Nodes{Encrypt()}},
       "error: missing <rmr> element in retry notification"},
      {"rmr without from_me", Retry({{"jid", *types::ParseJID("5511999999999@s.whatsapp.net")}}, {Encrypt()}),
       "error: missing attributes in <rmr> tag: [didn't find required attribute 'from_me']"},
      {"no enc_p", Retry(Rmr(), {Encrypt(false, true)}), "error: missing <enc_p> element in retry notification 3EB0AA"},
      {"no enc_iv", Retry(Rmr(), {Encrypt(true, false)}),
       "error: missing <enc_iv> element in retry notification 3EB0AA"},
      {"enc_p not bytes", Retry(Rmr(), {Node{"encrypt", {}, Nodes{Node{"enc_p", {}, Nodes{}}}}}),
       "error: missing <enc_p> element in retry notification 3EB0AA"},
  };
  for (const Row& r : rows) {
    auto got = parseMediaRetryNotification(r.node);
    std::string text;
    if (!got.ok()) {
      text = "error: " + got.error().text();
    } else {
      const events::MediaRetry& e = **got;
      text = kit::Sprintf("id=%s t=%d chat=%s sender=%s fromMe=%d", e.MessageID, e.Timestamp.Unix(), e.ChatID.String(),
                          e.SenderID.String(), e.FromMe ? 1 : 0);
      if (e.Error) {
        text += kit::Sprintf(" error=%d", e.Error->Code);
        // With an error the encrypted fields stay empty, also in the row whose notification
        // carries both.
        EXPECT_TRUE(e.Ciphertext.empty() && e.IV.empty());
      } else {
        text += " ct=" + e.Ciphertext + " iv=" + e.IV;
      }
    }
    EXPECT_EQ(text, r.want) << r.name;
  }
}

// ---- Retry decisions ----

TEST(MediaRetryAfter, Values) {
  kit::Time now = kit::Time::Unix(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("7", now), 7 * kit::kSecond);
  // Zero and no value differ: zero means retry at once, no value means there is nothing usable in
  // the header. Without a header the component falls back on its own backoff, as the busy-host
  // test shows with its waits of 1 s and 2 s.
  EXPECT_EQ(ParseRetryAfter("0", now), kit::Duration());
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:30 GMT", now), 10 * kit::kSecond);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:00 GMT", now), kit::Duration());  // past: at once
  EXPECT_EQ(ParseRetryAfter("86400", now), kMaxRetryAfter);
  // Twenty nines overflow 64 bits. The result has to be the cap, not a wrapped number and not a
  // refusal of the header.
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", now), kMaxRetryAfter);
  EXPECT_EQ(ParseRetryAfter("Wed, 15 Nov 2023 22:13:20 GMT", now), kMaxRetryAfter);
  EXPECT_EQ(ParseRetryAfter("-5", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:30 GMT trailing", now), std::nullopt);
}

TEST(MediaRetryAfter, WhatIsRetried) {
  auto http = [](int s) { return kit::MakeError(DownloadHTTPError{s, {}}); };
  EXPECT_TRUE(shouldRetryMediaDownload(kit::MakeError(socket::NetError{"connect", 111, "refused"})));
  EXPECT_TRUE(shouldRetryMediaDownload(kit::NewError("stream error: reset")));
  // Retried means tried again on the same host. A 500 is not, though the download still moves on
  // to the next host; a 404 ends the download without asking another host.
  for (int s : {429, 502, 503, 504}) EXPECT_TRUE(shouldRetryMediaDownload(http(s))) << s;
  for (int s : {400, 403, 404, 410, 500}) EXPECT_FALSE(shouldRetryMediaDownload(http(s))) << s;
  EXPECT_FALSE(shouldRetryMediaDownload(kit::ErrCanceled));
  EXPECT_FALSE(shouldRetryMediaDownload(ErrInvalidMediaEncSHA256));
  EXPECT_FALSE(shouldRetryMediaDownload(ErrBodyTooLarge));
  // A typed error still matches the named one for its status, so callers can test for 404 without
  // unpacking the code.
  EXPECT_TRUE(kit::Is(http(404), ErrMediaDownloadFailedWith404));
  EXPECT_EQ(http(404).text(), "download failed with status code 404");
}

// ---- The component against the media host ----

// The core of a client and its settings, scripted: the media connection
// query is answered from `hosts` (after `gate` opens, when set), and
// counted; the companion meta nonce is the device record's.
class ScriptedCore {
 public:
  // The callbacks capture `this`, so the object must stay where it is for as long as any copy of
  // the services is in use.
  ScriptedCore() {
    settings.UserAgent = "chatlane-test/1.0";
    services.device = std::make_shared<store::Device>();
    services.on_iq = [this](const kit::Context&, InfoQuery q) { return Query(std::move(q)); };
    services.on_event = [this](const events::Event& evt) {
      std::lock_guard<std::mutex> lk(m);
      events.push_back(evt);
    };
  }
  // Hosts, auth and ttl are read anew for each query: a change shows in the next answer and leaves
  // one already cached as it is.
  std::vector<std::string> hosts;
  std::string auth = "media-auth-token";
  int64_t ttl = 300;
  std::string ca_pem;
  std::atomic<int> queries{0};
  std::shared_future<void> gate;
  kit::Error query_err;
  std::vector<events::Event> events;
  std::mutex m;
  testsupport::FakeServices services;

  kit::Result<std::shared_ptr<const Node>> Query(InfoQuery q) {
    // Counted before the wait on the gate, so a test can see that a query is in flight, and before
    // the error, so failed queries count too.
    queries++;
    testsupport::NoteChange();
    EXPECT_EQ(q.Namespace, "w:m");
    EXPECT_EQ(q.Type, "set");
    EXPECT_EQ(q.To, types::UserServerJID);
    EXPECT_EQ(Node({"iq", {}, std::move(q.Content)}).String(), "<iq><media_conn/></iq>");
    if (gate.valid()) gate.wait();
    if (query_err) return query_err;
    Nodes hs;
    for (const auto& h : hosts) hs.push_back(Host(h));
    return std::make_shared<const Node>(Reply({MediaConnNode(
        std::move(hs), {{"auth", auth}, {"ttl", std::to_string(ttl)}, {"auth_ttl", "21600"}, {"max_buckets", "12"}})}));
  }
  void SetNonce(std::string nonce) {
    // The device record is shared with the component, so it is written under its own lock.
    std::unique_lock<std::shared_mutex> lk(services.device->mu);
    services.device->CompanionMetaNonce = std::move(nonce);
  }
  socket::HTTPClientConfig TLS() { return {ca_pem}; }
  ClientSettings settings;
};

class MediaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = MediaHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().text();
    host_ = std::move(*h);
    // The host's certificate has to be in place before the component is made below, which takes
    // its trust at construction.
    core_.ca_pem = host_->CAPEM();
    core_.hosts = {host_->Hostname()};
    core_.services.clock = clock_;
    core_.services.log = log_;
    media_ = std::make_unique<Media>(core_.services, core_.settings, core_.TLS());
  }

  // Runs `fn` on a task while the test moves the FakeClock through every
  // wait it makes; returns the waits in order.
  std::vector<kit::Duration> Drive(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    std::vector<kit::Duration> waits;
    while (!done) {
      // The short wait lets the loop look at `done` again when no timer comes, as `fn` may finish
      // without another wait.
      if (clock_->WaitForTimers(1, 50 * kit::kMillisecond)) {
        auto next = clock_->NextTimerIn();
        if (next) {
          waits.push_back(*next);
          // Moving by exactly the time to the next timer makes each recorded wait the delay the
          // code asked for, and the test does not sit through it.
          clock_->Advance(*next);
        }
      }
      // Past the deadline the loop gives up on timers; the join then relies on `fn` working under
      // the same deadline, so an `fn` passed here must use it.
      if (deadline_.IsDone()) break;
    }
    t.join();
    return waits;
  }

  kit::Error Fetch(const UploadResponse& up, const MediaType& type, std::string* data) {
    return media_->DownloadMediaWithPath(deadline_, up.DirectPath, up.FileEncSHA256, false, up.FileSHA256, up.MediaKey,
                                         type, "", data);
  }

  kit::Context deadline_ = kit::testing::Deadline(60 * kit::kSecond);
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<LogCapture> log_ = LogCapture::New();
  std::unique_ptr<MediaHost> host_;
  ScriptedCore core_;
  // Declared after core_ and so destroyed before it, since the component was built from the core's
  // services.
  std::unique_ptr<Media> media_;
};

TEST_F(MediaHostTest, UploadThenIdenticalDownloadOfEachType) {
  const MediaType types[] = {MediaTypeImage,   MediaTypeVideo,    MediaTypeAudio,       MediaTypeDocument,
                             MediaTypeHistory, MediaTypeAppState, MediaTypeStickerPack, MediaTypeLinkThumbnail};
  int i = 0;
  for (const MediaType& type : types) {
    // The step of 70001 keeps the sizes off block boundaries, and each type has its own filler.
    // The video is the second: 1000 + 70001 = 71001 bytes, encrypted 16 * 4438 + 10 = 71018, which
    // is two windows and so a 20-byte sidecar.
    std::string plain = Bytes(1000 + 70001 * i, static_cast<uint8_t>(i + 1));
    auto up = media_->Upload(deadline_, plain, type);
    ASSERT_TRUE(up.ok()) << type << ": " << up.error().text();
    EXPECT_EQ(up->FileLength, plain.size());
    EXPECT_EQ(up->FileSHA256, Sha(plain));
    EXPECT_EQ(up->MediaKey.size(), 32u);
    EXPECT_FALSE(up->DirectPath.empty());
    EXPECT_FALSE(up->URL.empty());
    auto stored = host_->Blob(up->DirectPath);
    ASSERT_TRUE(stored);
    // For the 1000 bytes of the image: 16 * (62 + 1) + 10 = 1018.
    EXPECT_EQ(stored->size(), 16 * (plain.size() / 16 + 1) + 10);
    EXPECT_EQ(Sha(*stored), up->FileEncSHA256);
    size_t windows = (stored->size() + 65535) / 65536;
    EXPECT_EQ(up->StreamingSidecar.size(), type == MediaTypeVideo ? 10 * windows : 0u) << type;
    std::string got;
    ASSERT_FALSE(Fetch(*up, type, &got)) << type;
    EXPECT_TRUE(got == plain) << type;
    i++;
  }
  // The upload requests as the host saw them.
  auto reqs = host_->Requests();
  // Each type was uploaded and then downloaded, so the first request is the image's POST and the
  // second its GET.
  ASSERT_FALSE(reqs.empty());
  const MediaRequest& post = reqs.front();
  EXPECT_EQ(post.method, "POST");
  EXPECT_TRUE(post.target.starts_with("/mms/image/")) << post.target;
  EXPECT_EQ(post.headers.at("Origin"), "https://web.whatsapp.com");
  EXPECT_EQ(post.headers.at("Referer"), "https://web.whatsapp.com/");
  EXPECT_EQ(post.headers.count("User-Agent"), 0u);
  const MediaRequest& get = reqs[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.target.ends_with("&mms-type=image&__wa-mms=")) << get.target;
  EXPECT_EQ(get.headers.at("User-Agent"), "chatlane-test/1.0");
  // Sixteen operations, one query: the clock did not move, so the first answer stayed valid
  // throughout.
  EXPECT_EQ(core_.queries.load(), 1);
}

// An upload that takes its bytes over encrypts them in their own buffer
// and posts the same file as one that reads them: with the same media key
// the two blobs, hashes and answers are equal, for a video (sidecar) and a
// document, and the file downloads again.
TEST_F(MediaHostTest, UploadOwnedSendsTheSameFile) {
  for (const MediaType& type : {MediaTypeVideo, MediaTypeDocument}) {
    std::string plain = Bytes(200001, 7);
    const std::string key(32, 'q');
    // Each with its own services, so each draws the same key.
    testsupport::FakeServices viewing_services, owning_services;
    for (testsupport::FakeServices* s : {&viewing_services, &owning_services}) {
      s->clock = clock_;
      s->log = log_;
      // Replays the 32 bytes of `key` as the random source, so the media key is known and both
      // components encrypt to the same file.
      s->random = std::make_shared<kit::ReplayRandom>(key);
      s->on_iq = core_.services.on_iq;
    }
    Media viewing(viewing_services, core_.settings, core_.TLS());
    Media owning(owning_services, core_.settings, core_.TLS());
    auto a = viewing.Upload(deadline_, plain, type);
    ASSERT_TRUE(a.ok()) << a.error().text();
    std::string buffer = plain;
    // Encryption adds at most 16 bytes of padding and 10 of MAC. With that much room in reserve
    // the buffer can grow without being moved.
    buffer.reserve(plain.size() + 26);
    auto b = owning.UploadOwned(deadline_, std::move(buffer), type);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->MediaKey, key);
    EXPECT_EQ(b->FileEncSHA256, a->FileEncSHA256);
    EXPECT_EQ(b->FileSHA256, a->FileSHA256);
    EXPECT_EQ(b->FileLength, a->FileLength);
    EXPECT_EQ(b->StreamingSidecar, a->StreamingSidecar);
    EXPECT_EQ(host_->Blob(b->DirectPath), host_->Blob(a->DirectPath));
    std::string got;
    ASSERT_FALSE(Fetch(*b, type, &got));
    EXPECT_TRUE(got == plain);
    // The encrypted file was made in the buffer handed over.
    std::string file = plain;
    file.reserve(plain.size() + 26);
    // Taken after the reserve and compared after the encryption: an unchanged address means the
    // file was made in place. 200001 = 12500 * 16 + 1, so the file has 12501 * 16 + 10 = 200026
    // bytes, within the 200027 reserved.
    const char* at = file.data();
    ASSERT_FALSE(EncryptMediaFileInPlace(file, getMediaKeys(key, type)));
    EXPECT_EQ(file.data(), at);
    EXPECT_EQ(file, *EncryptMediaFile(plain, getMediaKeys(key, type)));
  }
}

TEST_F(MediaHostTest, DownloadOfProtobufMessages) {
  std::string plain = Bytes(5000);
  // No media type is passed to Download below; it follows from the message type, so the upload has
  // to use the kind that belongs to this message.
  auto up = media_->Upload(deadline_, plain, MediaTypeHistory);
  ASSERT_TRUE(up.ok());
  WAWebProtobufsE2E::HistorySyncNotification msg;
  msg.set_directpath(up->DirectPath);
  msg.set_fileencsha256(up->FileEncSHA256);
  msg.set_filesha256(up->FileSHA256);
  msg.set_mediakey(up->MediaKey);
  std::string got;
  ASSERT_FALSE(media_->Download(deadline_, ProtoDownloadable(msg), &got));
  EXPECT_TRUE(got == plain);

  // Unknown kinds and missing paths fail before any request.
  size_t before = host_->Requests().size();
  WAWebProtobufsE2E::Message other;
  kit::Error err = media_->Download(deadline_, ProtoDownloadable(other), &got);
  EXPECT_TRUE(kit::Is(err, ErrUnknownMediaType));
  EXPECT_EQ(err.text(), "unknown media type *WAWebProtobufsE2E.Message");
  WAWebProtobufsServerSync::ExternalBlobReference blob;
  EXPECT_TRUE(kit::Is(media_->Download(deadline_, ProtoDownloadable(blob), &got), ErrNoURLPresent));
  // A 31-byte hash: no request, no retry.
  msg.set_fileencsha256(std::string(31, 'x'));
  err = media_->Download(deadline_, ProtoDownloadable(msg), &got);
  EXPECT_EQ(err.text(), "failed to download media from last host: invalid checksum length: expected 32, got 31");
  // Neither hash: fetched as plain, and the missing plaintext hash fails it.
  host_->PutBlob("/plain/1.bin", "plain bytes");
  WAWebProtobufsE2E::HistorySyncNotification bare;
  bare.set_directpath("/plain/1.bin?x=1");
  EXPECT_TRUE(kit::Is(media_->Download(deadline_, ProtoDownloadable(bare), &got), ErrInvalidMediaUnencryptedSHA256));
  // The data comes back with the error; the caller decides.
  EXPECT_EQ(got, "plain bytes");
  // Four downloads failed since the count was taken, yet only the last one sent a request: the
  // unknown kind, the missing path and the 31-byte hash were refused before.
  EXPECT_EQ(host_->Requests().size(), before + 1);
  // With its plaintext hash it is handed back.
  bare.set_filesha256(Sha("plain bytes"));
  ASSERT_FALSE(media_->Download(deadline_, ProtoDownloadable(bare), &got));
  EXPECT_EQ(got, "plain bytes");
}

TEST_F(MediaHostTest, NotFoundStopsAtOnce) {
  auto second = MediaHost::Start();
  ASSERT_TRUE(second.ok());
  // A second host is offered to show that it is not asked: the 404 ends the download on the first.
  core_.hosts = {host_->Hostname(), (*second)->Hostname()};
  std::string got;
  // The hashes and the key have their proper length of 32, so the failure comes from the host and
  // not from a check made before the request.
  kit::Error err =
      media_->DownloadMediaWithPath(deadline_, "/v/none.enc?a=1", std::string(32, 'h'), false, std::string(32, 'p'),
                                    std::string(32, 'k'), MediaTypeDocument, "", &got);
  EXPECT_TRUE(kit::Is(err, ErrMediaDownloadFailedWith404)) << err.text();
  EXPECT_EQ(err.text(), "download failed with status code 404");
  EXPECT_EQ(host_->CountRequests("GET"), 1u);
  EXPECT_EQ((*second)->CountRequests("GET"), 0u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(MediaHostTest, BusyHostRetriedAfterRetryAfter) {
  std::string plain = Bytes(3000);
  auto up = media_->Upload(deadline_, plain, MediaTypeDocument);
  ASSERT_TRUE(up.ok());
  struct Row {
    std::string retry_after;
    // How many downloads are answered with 503 before the host serves the blob.
    int busy;
    std::vector<kit::Duration> waits;
  } rows[] = {
      {"7", 1, {7 * kit::kSecond}},
      {"", 2, {1 * kit::kSecond, 2 * kit::kSecond}},
      {"86400", 1, {kMaxRetryAfter}},     // bounded
      {"DATE+5", 1, {5 * kit::kSecond}},  // an HTTP date 5 s after the FakeClock's now
  };
  for (const Row& r : rows) {
    // Shared, so the count is one for all copies of the hook, and atomic, as the host may call it
    // on a thread of its own.
    auto left = std::make_shared<std::atomic<int>>(r.busy);
    // Worked out anew for each row, since the waits of earlier rows have moved the clock.
    time_t at = clock_->Now().Unix() + 5;
    char date[64];
    struct tm tm {};
    gmtime_r(&at, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    host_->SetHook(
        [left, r, date = std::string(date)](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
          // fetch_sub returns the count before it is lowered: with `busy` at 1 the first GET sees
          // 1 and gets the 503, the second sees 0 and falls through to the blob. The method is
          // tested first, so other requests use up nothing.
          if (req.method != "GET" || left->fetch_sub(1) <= 0) return std::nullopt;
          MediaReply busy{503, {}, "busy"};
          if (!r.retry_after.empty()) busy.headers["Retry-After"] = r.retry_after;
          if (r.retry_after == "DATE+5") busy.headers["Retry-After"] = date;
          return busy;
        });
    std::string got;
    kit::Error err;
    auto waits = Drive([&] { err = Fetch(*up, MediaTypeDocument, &got); });
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(got == plain);
    EXPECT_EQ(waits, r.waits) << r.retry_after;
  }
  EXPECT_TRUE(log_->Contains(
      "WARN Failed to download media due to network error: download failed with status code 503, retrying in 7s..."));
}

TEST_F(MediaHostTest, FailoverToTheNextHost) {
  auto second = MediaHost::Start();
  ASSERT_TRUE(second.ok());
  std::string plain = Bytes(4000);
  auto up = media_->Upload(deadline_, plain, MediaTypeImage);
  ASSERT_TRUE(up.ok());
  (*second)->PutBlob(up->DirectPath, *host_->Blob(up->DirectPath));
  core_.ca_pem = host_->CAPEM() + (*second)->CAPEM();
  // The trust is fixed when the component is made, as the client's is.
  media_ = std::make_unique<Media>(core_.services, core_.settings, core_.TLS());

  // A host that answers 500 is left at once for the next.
  host_->SetHook([](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
    if (req.method == "GET") return MediaReply{500, {}, "oops"};
    return std::nullopt;
  });
  core_.hosts = {host_->Hostname(), (*second)->Hostname()};
  // Forced, since the answer cached by the upload lists the first host alone and has not expired.
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());
  std::string got;
  ASSERT_FALSE(Fetch(*up, MediaTypeImage, &got));
  EXPECT_TRUE(got == plain);
  EXPECT_EQ((*second)->CountRequests("GET"), 1u);
  EXPECT_TRUE(
      log_->Contains("WARN Failed to download media: download failed with status code 500, trying with next host..."));

  // A dead host is tried five times (waits 1 to 4 s), then the next.
  std::string dead;
  {
    // Started only for its address: the host is gone at the end of the block, so connections to
    // that address fail.
    auto gone = MediaHost::Start();
    ASSERT_TRUE(gone.ok());
    dead = (*gone)->Hostname();
  }
  core_.hosts = {dead, (*second)->Hostname()};
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());
  kit::Error err;
  auto waits = Drive([&] { err = Fetch(*up, MediaTypeImage, &got); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(got == plain);
  // Five attempts have four waits between them. There is none after the fifth: the download goes
  // to the next host, or ends, at once.
  std::vector<kit::Duration> want{1 * kit::kSecond, 2 * kit::kSecond, 3 * kit::kSecond, 4 * kit::kSecond};
  EXPECT_EQ(waits, want);

  // Only that host: the last host's error comes back wrapped.
  core_.hosts = {dead};
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());
  // `got` still holds the plaintext of the last download, so its being empty afterwards shows that
  // a failed download clears it.
  waits = Drive([&] { err = Fetch(*up, MediaTypeImage, &got); });
  EXPECT_TRUE(err.text().starts_with("failed to download media from last host: connect: ")) << err.text();
  EXPECT_NE(kit::As<socket::NetError>(err), nullptr);
  EXPECT_EQ(waits, want);
  EXPECT_TRUE(got.empty());
}

TEST_F(MediaHostTest, TamperedBodyRefused) {
  std::string plain = Bytes(2000);
  auto up = media_->Upload(deadline_, plain, MediaTypeDocument);
  ASSERT_TRUE(up.ok());
  std::string stored = *host_->Blob(up->DirectPath);
  // 2000 bytes encrypt to 16 * 126 + 10 = 2026, so byte 100 lies in the ciphertext and byte 2025
  // is the last of the MAC.
  struct Row {
    std::string name;
    size_t flip;          // byte flipped in the body
    // A changed byte is normally caught by the encrypted hash. When the caller's hash is made to
    // fit the changed body, that check passes and the MAC has to catch it.
    bool match_enc_hash;  // the caller's encrypted hash is that of the tampered body
    kit::Error want;
  } rows[] = {
      {"ciphertext, hash checked", 100, false, ErrInvalidMediaEncSHA256},
      {"ciphertext, MAC checked", 100, true, ErrInvalidMediaHMAC},
      {"MAC trailer", stored.size() - 1, true, ErrInvalidMediaHMAC},
  };
  for (const Row& r : rows) {
    std::string bad = stored;
    bad[r.flip] ^= 0x40;
    host_->SetHook([bad](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
      if (req.method == "GET") return MediaReply{200, {}, bad};
      return std::nullopt;
    });
    std::string got = "left over";
    kit::Error err =
        media_->DownloadMediaWithPath(deadline_, up->DirectPath, r.match_enc_hash ? Sha(bad) : up->FileEncSHA256, false,
                                      up->FileSHA256, up->MediaKey, MediaTypeDocument, "", &got);
    EXPECT_TRUE(kit::Is(err, r.want)) << r.name << ": " << err.text();
    EXPECT_TRUE(got.empty()) << r.name;
  }
  // A wrong plaintext hash is the one failure that hands back the data,
  // together with the error, from the first host (no other is tried).
  host_->SetHook(nullptr);
  std::string got;
  const size_t before = host_->Requests().size();
  // The encrypted hash and the MAC both fit here; only the hash of the plaintext is wrong, so
  // decryption has already succeeded when the error arises.
  kit::Error err = media_->DownloadMediaWithPath(deadline_, up->DirectPath, up->FileEncSHA256, false, Sha("other"),
                                                 up->MediaKey, MediaTypeDocument, "", &got);
  EXPECT_TRUE(kit::Is(err, ErrInvalidMediaSHA256));
  EXPECT_TRUE(got == plain);
  EXPECT_EQ(host_->Requests().size(), before + 1);
  // Short bodies.
  for (size_t n : {10, 11}) {
    std::string body = Bytes(n);
    host_->SetHook([body](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
      if (req.method == "GET") return MediaReply{200, {}, body};
      return std::nullopt;
    });
    err = media_->DownloadMediaWithPath(deadline_, up->DirectPath, Sha(body), false, up->FileSHA256, up->MediaKey,
                                        MediaTypeDocument, "", &got);
    EXPECT_TRUE(kit::Is(err, n == 10 ? ErrFileTooShort : ErrInvalidMediaHMAC)) << n << ": " << err.text();
  }
}

TEST_F(MediaHostTest, OneQueryForConcurrentCallers) {
  // Holds the first query open while the others arrive; without it the first answer could be
  // cached before they ask, and the test would pass without any sharing.
  std::promise<void> open;
  core_.gate = open.get_future().share();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      auto conn = media_->refreshMediaConn(deadline_, false);
      if (conn.ok() && (*conn)->Hosts.size() == 1) ok++;
    });
  }
  EXPECT_TRUE(testsupport::WaitUntil(deadline_, [&] { return core_.queries.load() > 0; }));
  // The other callers come meanwhile and wait for the query in flight; they
  // wait inside the component, which tells no one, so the test gives them a
  // moment before the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(core_.queries.load(), 1);

  // Kept until it expires, then asked again; TTL 0 asks every time.
  clock_->Advance(300 * kit::kSecond);
  // At exactly 300 s the answer still counts; it has expired a second later, when the next query
  // is made.
  ASSERT_TRUE(media_->refreshMediaConn(deadline_, false).ok());
  EXPECT_EQ(core_.queries.load(), 1);
  clock_->Advance(kit::kSecond);
  // Set before the refresh, so it is the second answer that carries TTL 0. That answer is stale as
  // soon as the clock moves, here by 1 ms.
  core_.ttl = 0;
  ASSERT_TRUE(media_->refreshMediaConn(deadline_, false).ok());
  EXPECT_EQ(core_.queries.load(), 2);
  clock_->Advance(kit::kMillisecond);
  ASSERT_TRUE(media_->refreshMediaConn(deadline_, false).ok());
  EXPECT_EQ(core_.queries.load(), 3);

  // A failed query leaves nothing cached and keeps its cause.
  core_.query_err = ErrIQItemNotFound;
  core_.ttl = 300;
  // The cached answer has TTL 0 and expires with this step, so the refresh has to ask and meets
  // the error.
  clock_->Advance(kit::kMillisecond);
  auto failed = media_->refreshMediaConn(deadline_, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(kit::Is(failed.error(), ErrIQItemNotFound));
  core_.query_err = {};
  std::string got;
  kit::Error err = media_->DownloadMediaWithPath(deadline_, "/x", std::string(32, 'a'), false, std::nullopt, "",
                                                 MediaTypeImage, "", &got);
  EXPECT_TRUE(kit::Is(err, ErrMediaDownloadFailedWith404)) << err.text();
  // The three queries so far, the failed one, and the one this download had to make because the
  // failure left nothing cached. The 404 shows that it got as far as the host.
  EXPECT_EQ(core_.queries.load(), 5);
}

// The faults this component mends, each on purpose.
TEST_F(MediaHostTest, MendedFaults) {
  std::string got;
  // A media connection without hosts is an error, not a crash.
  core_.hosts = {};
  auto up = media_->Upload(deadline_, "doc", MediaTypeDocument);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(kit::Is(up.error(), ErrNoMediaHosts));
  EXPECT_TRUE(kit::Is(media_->DeleteMedia(deadline_, MediaTypeDocument, "/v/1.enc", "", std::string(32, 'e')),
                      ErrNoMediaHosts));
  EXPECT_TRUE(kit::Is(media_->DownloadMediaWithPath(deadline_, "/v/1.enc", std::string(32, 'e'), false, std::nullopt,
                                                    std::string(32, 'k'), MediaTypeDocument, "", &got),
                      ErrNoMediaHosts));
  core_.hosts = {host_->Hostname()};
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());

  // An upload answer with neither URL nor direct path is an error.
  host_->SetHook([](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
    if (req.method == "POST") return MediaReply{200, {}, R"({"handle":"h"})"};
    return std::nullopt;
  });
  up = media_->Upload(deadline_, "doc", MediaTypeDocument);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(kit::Is(up.error(), ErrUploadNoPath));

  // Refused and malformed answers.
  struct Row {
    MediaReply reply;
    std::string want;
  } rows[] = {
      {{413, {}, "too big"}, "upload failed with status code 413"},
      {{200, {}, "not json"}, "failed to parse upload response: "},
      {{200, {}, R"({"url": 5})"}, "failed to parse upload response: "},
      {{200, {}, "[]"}, "failed to parse upload response: not a JSON object"},
      {{200, {}, std::string(2 << 20, ' ')}, "failed to execute request: media response body too large"},
  };
  // The rows go from a refused status through unreadable JSON to a body of 2 MiB, which is over
  // the bound for an upload answer.
  for (const Row& r : rows) {
    host_->SetHook([r](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
      if (req.method == "POST") return r.reply;
      return std::nullopt;
    });
    UploadResponse resp;
    // This form fills `resp` as it goes, so a failure can be looked into: hashes and key are
    // there, the direct path, which comes from the answer, is not.
    kit::Error err = media_->upload(deadline_, "doc", MediaTypeDocument, &resp);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(r.want)) << err.text();
    EXPECT_TRUE(resp.DirectPath.empty());
    EXPECT_EQ(resp.FileSHA256, Sha("doc"));
    EXPECT_EQ(resp.FileEncSHA256.size(), 32u);
    EXPECT_EQ(resp.MediaKey.size(), 32u);
  }
  host_->SetHook(nullptr);

  // Direct paths that would bend the request line never leave.
  size_t before = host_->Requests().size();
  // The NUL in the third path would end a plain literal, so its length of 4 is given and the
  // string is "/v/" plus the NUL.
  for (std::string path :
       std::vector<std::string>{"/v/1.enc\r\nX-Evil: 1", "/v/1 .enc", std::string("/v/\0x", 4), "/v/\x7f", "/v/\t1"}) {
    kit::Error err = media_->DownloadMediaWithPath(deadline_, path, std::string(32, 'e'), false, std::nullopt,
                                                   std::string(32, 'k'), MediaTypeDocument, "", &got);
    // This is the path's own error and not ErrInvalidURLCharacters, so the path is refused before
    // a URL made from it reaches DoHTTP.
    EXPECT_TRUE(kit::Is(err, ErrInvalidMediaPath)) << err.text();
  }
  EXPECT_EQ(media_
                ->DownloadMediaWithPath(deadline_, "v/1.enc", std::string(32, 'e'), false, std::nullopt, "",
                                        MediaTypeDocument, "", &got)
                .text(),
            "media download path does not start with slash: v/1.enc");
  // Hosts from the service are checked the same way.
  core_.hosts = {"bad host"};
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());
  EXPECT_TRUE(kit::Is(media_->Upload(deadline_, "doc", MediaTypeDocument).error(), ErrInvalidURLCharacters));
  // Covers the bad paths, the relative path and the bad host: none sent a request.
  EXPECT_EQ(host_->Requests().size(), before);
  core_.hosts = {host_->Hostname()};
  ASSERT_FALSE(media_->refreshMediaConn(deadline_, true).error());

  // Bodies are bounded.
  auto big = media_->Upload(deadline_, Bytes(100000), MediaTypeDocument);
  ASSERT_TRUE(big.ok());
  // The file of 100000 bytes is 16 * 6251 + 10 = 100026 encrypted, about twice this bound.
  media_->MaxDownloadSize = 50000;
  kit::Error err = Fetch(*big, MediaTypeDocument, &got);
  EXPECT_TRUE(kit::Is(err, ErrBodyTooLarge)) << err.text();
  EXPECT_TRUE(got.empty());
  media_->MaxDownloadSize = uint64_t{512} << 20;

  // The auth token appears in no error and no log line, whatever fails.
  host_->SetHook([](const MediaRequest& req, const std::string&) -> std::optional<MediaReply> {
    if (req.method == "POST") return MediaReply{0, {}, {}, true};
    return MediaReply{503, {}, "busy"};
  });
  err = media_->Upload(deadline_, "doc", MediaTypeDocument).error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find(core_.auth), std::string::npos) << err.text();
  err = media_->DeleteMedia(deadline_, MediaTypeDocument, "/v/1.enc", "", std::string(32, 'e'));
  EXPECT_EQ(err.text(), "media delete failed with status code 503");
  // A download retries on 503, so the clock has to be driven or it would sit in its first wait.
  // The deletion above needs no driving: it returns its 503 without a retry.
  Drive([&] { err = Fetch(*big, MediaTypeDocument, &got); });
  EXPECT_EQ(err.text().find(core_.auth), std::string::npos);
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(core_.auth), std::string::npos) << line;
}

TEST_F(MediaHostTest, DeleteMedia) {
  auto up = media_->Upload(deadline_, "doc", MediaTypeHistory);
  ASSERT_TRUE(up.ok());
  // An empty path sends nothing.
  size_t before = host_->Requests().size();
  // An empty path counts as done, not as an error.
  EXPECT_FALSE(media_->DeleteMedia(deadline_, MediaTypeHistory, "", "", up->FileEncSHA256));
  EXPECT_EQ(host_->Requests().size(), before);
  // The query part is cut before d_md is made.
  core_.SetNonce("nonce-1");
  // The nonce goes out as companion_user_secret, and only together with a handle: the deletion
  // further down without one leaves the header out though the nonce is still set.
  ASSERT_FALSE(media_->DeleteMedia(deadline_, MediaTypeHistory, up->DirectPath, "eh", up->FileEncSHA256));
  EXPECT_FALSE(host_->Blob(up->DirectPath));
  MediaRequest del = host_->Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  // The path up to its '?', or the whole of it without one: find then gives npos, which substr
  // takes as the rest.
  std::string cut = up->DirectPath.substr(0, up->DirectPath.find('?'));
  EXPECT_NE(del.target.find("&d_md=" + kit::Base64Encode(cut, kit::Base64::kRawURL) + "&e_handle=eh&token="),
            std::string::npos)
      << del.target;
  EXPECT_TRUE(del.target.starts_with("/mms/md-msg-hist/")) << del.target;
  EXPECT_EQ(del.headers.at("companion_user_secret"), "nonce-1");
  // Without a handle the secret stays home; a missing blob is refused.
  EXPECT_EQ(media_->DeleteMedia(deadline_, MediaTypeHistory, up->DirectPath, "", up->FileEncSHA256).text(),
            "media delete failed with status code 404");
  EXPECT_EQ(host_->Requests().back().headers.count("Companion_User_Secret"), 0u);
}

TEST_F(MediaHostTest, MediaRetryNotificationBecomesAnEvent) {
  media_->handleMediaRetryNotification(deadline_, Retry(Rmr(), {Encrypt()}));
  // This one lacks from_me. It is dropped with a warning and makes no event, so the count below
  // stays at 1.
  media_->handleMediaRetryNotification(deadline_, Retry({{"jid", *types::ParseJID("1@s.whatsapp.net")}}, {Encrypt()}));
  ASSERT_EQ(core_.events.size(), 1u);
  const auto* evt = std::get_if<events::Ptr<events::MediaRetry>>(&core_.events[0]);
  ASSERT_TRUE(evt && *evt);
  EXPECT_EQ((*evt)->Ciphertext, "cipher");
  EXPECT_TRUE(
      log_->Contains("WARN Failed to parse media retry notification: missing attributes in <rmr> tag: "
                     "[didn't find required attribute 'from_me']"));
}

}  // namespace
}  // namespace chatlane::media
