#include "chatlane/socket/noisehandshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/encoding.h"

namespace chatlane::socket {
namespace {

std::string Hex(std::string_view h) { return kit::HexDecode(h).value(); }
std::string ToHex(std::string_view b) { return kit::HexEncode(b); }

std::string PublicKey(std::string_view priv) {
  std::string pub(32, '\0');
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()),
                         reinterpret_cast<const unsigned char*>(priv.data()));
  return pub;
}

// The published Noise_XX_25519_AESGCM_SHA256 vector (cacophony), read by
// its key names: the file is plain and flat enough for a string search.
struct Vector {
  std::string prologue, init_static, init_ephemeral, resp_static, resp_ephemeral, handshake_hash;
  std::vector<std::pair<std::string, std::string>> messages;  // payload, ciphertext
};

std::string Field(const std::string& text, const std::string& key, size_t from = 0, size_t* end = nullptr) {
  size_t k = text.find("\"" + key + "\"", from);
  if (k == std::string::npos) return "";
  size_t q1 = text.find('"', text.find(':', k) + 1);
  size_t q2 = text.find('"', q1 + 1);
  if (end) *end = q2 + 1;
  return text.substr(q1 + 1, q2 - q1 - 1);
}

Vector LoadVector() {
  std::ifstream f(VECTOR_FILE);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  Vector v;
  EXPECT_EQ(Field(t, "protocol_name"), "Noise_XX_25519_AESGCM_SHA256");
  v.prologue = Hex(Field(t, "init_prologue"));
  v.init_static = Hex(Field(t, "init_static"));
  v.init_ephemeral = Hex(Field(t, "init_ephemeral"));
  v.resp_static = Hex(Field(t, "resp_static"));
  v.resp_ephemeral = Hex(Field(t, "resp_ephemeral"));
  v.handshake_hash = Hex(Field(t, "handshake_hash"));
  size_t pos = t.find("\"messages\"");
  for (;;) {
    size_t end = 0;
    std::string payload = Field(t, "payload", pos, &end);
    if (payload.empty()) break;
    std::string ct = Field(t, "ciphertext", end, &end);
    v.messages.emplace_back(Hex(payload), Hex(ct));
    pos = end;
  }
  return v;
}

std::string Must(kit::Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

// Both roles run on this handshake's own operations through the standard XX
// pattern: -> e; <- e, ee, s, es; -> s, se. Before the first key mix a Noise
// payload travels in the clear and is only hashed.
TEST(NoiseHandshake, PublishedVectorXX25519AESGCMSHA256) {
  Vector v = LoadVector();
  ASSERT_EQ(v.messages.size(), 6u);
  std::string ie_pub = PublicKey(v.init_ephemeral), is_pub = PublicKey(v.init_static);
  std::string re_pub = PublicKey(v.resp_ephemeral), rs_pub = PublicKey(v.resp_static);

  NoiseHandshake init, resp;
  // The protocol name is 28 bytes; padded to 32 it is taken as it stands.
  ASSERT_EQ(NoisePatternName.size(), 32u);
  init.Start(NoisePatternName, v.prologue);
  resp.Start(NoisePatternName, v.prologue);

  // -> e
  init.Authenticate(ie_pub);
  init.Authenticate(v.messages[0].first);
  EXPECT_EQ(ToHex(ie_pub + v.messages[0].first), ToHex(v.messages[0].second));
  resp.Authenticate(ie_pub);
  resp.Authenticate(v.messages[0].first);

  // <- e, ee, s, es
  resp.Authenticate(re_pub);
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(v.resp_ephemeral, ie_pub));
  std::string enc_s = Must(resp.Encrypt(rs_pub));
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(v.resp_static, ie_pub));
  std::string enc_p = Must(resp.Encrypt(v.messages[1].first));
  EXPECT_EQ(ToHex(re_pub + enc_s + enc_p), ToHex(v.messages[1].second));

  init.Authenticate(re_pub);
  ASSERT_FALSE(init.MixSharedSecretIntoKey(v.init_ephemeral, re_pub));
  EXPECT_EQ(ToHex(Must(init.Decrypt(enc_s))), ToHex(rs_pub));
  ASSERT_FALSE(init.MixSharedSecretIntoKey(v.init_ephemeral, rs_pub));
  EXPECT_EQ(ToHex(Must(init.Decrypt(enc_p))), ToHex(v.messages[1].first));

  // -> s, se
  std::string enc_is = Must(init.Encrypt(is_pub));
  ASSERT_FALSE(init.MixSharedSecretIntoKey(v.init_static, re_pub));
  std::string enc_p2 = Must(init.Encrypt(v.messages[2].first));
  EXPECT_EQ(ToHex(enc_is + enc_p2), ToHex(v.messages[2].second));

  EXPECT_EQ(ToHex(Must(resp.Decrypt(enc_is))), ToHex(is_pub));
  ASSERT_FALSE(resp.MixSharedSecretIntoKey(v.resp_ephemeral, is_pub));
  EXPECT_EQ(ToHex(Must(resp.Decrypt(enc_p2))), ToHex(v.messages[2].first));

  EXPECT_EQ(ToHex(init.RunningHash()), ToHex(v.handshake_hash));
  EXPECT_EQ(ToHex(resp.RunningHash()), ToHex(v.handshake_hash));

  // Transport: the vector alternates responder, initiator, responder, each
  // direction counting its own nonces from 0, with no additional data.
  auto keys = init.SplitKeys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(resp.SplitKeys()->first, keys->first);
  const auto& [c2s, s2c] = *keys;
  EXPECT_EQ(ToHex(Must(gcmutil::Encrypt(s2c, generateIV(0), v.messages[3].first, ""))), ToHex(v.messages[3].second));
  EXPECT_EQ(ToHex(Must(gcmutil::Encrypt(c2s, generateIV(0), v.messages[4].first, ""))), ToHex(v.messages[4].second));
  EXPECT_EQ(ToHex(Must(gcmutil::Encrypt(s2c, generateIV(1), v.messages[5].first, ""))), ToHex(v.messages[5].second));
}

TEST(NoiseHandshake, StartTakes32BytePatternsAsTheyStandAndHashesOthers) {
  NoiseHandshake a;
  a.Start(NoisePatternName, "");
  // SHA-256(name || "") after taking the name as the hash.
  NoiseHandshake b;
  b.Start(NoisePatternName, "header");
  EXPECT_NE(a.RunningHash(), b.RunningHash());

  unsigned char h[32];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(NoisePatternName.data()), 32);
  EXPECT_EQ(a.RunningHash(), std::string(reinterpret_cast<char*>(h), 32));

  NoiseHandshake c;
  c.Start("short", "");
  unsigned char first[32], second[64];
  crypto_hash_sha256(first, reinterpret_cast<const unsigned char*>("short"), 5);
  std::memcpy(second, first, 32);
  crypto_hash_sha256(h, second, 32);
  EXPECT_EQ(c.RunningHash(), std::string(reinterpret_cast<char*>(h), 32));
}

TEST(NoiseHandshake, NoncesCountPerKeyAndRestartAfterEveryMix) {
  NoiseHandshake hs;
  hs.Start(NoisePatternName, ConnectionHeader);
  // The initial key is the pattern itself.
  std::string key(NoisePatternName);
  std::string h0 = hs.RunningHash();
  std::string c0 = Must(hs.Encrypt("one"));
  EXPECT_EQ(c0, Must(gcmutil::Encrypt(key, generateIV(0), "one", h0)));
  std::string h1 = hs.RunningHash();
  std::string c1 = Must(hs.Encrypt("two"));
  EXPECT_EQ(c1, Must(gcmutil::Encrypt(key, generateIV(1), "two", h1)));

  ASSERT_FALSE(hs.MixIntoKey("secret"));
  NoiseHandshake twin;
  twin.Start(NoisePatternName, ConnectionHeader);
  ASSERT_TRUE(twin.Encrypt("one").ok());
  ASSERT_TRUE(twin.Encrypt("two").ok());
  ASSERT_FALSE(twin.MixIntoKey("secret"));
  // Both restart at counter 0 under the new key and so agree.
  EXPECT_EQ(Must(hs.Encrypt("three")), Must(twin.Encrypt("three")));
}

TEST(NoiseHandshake, FailedDecryptUsesUpACounterButKeepsTheHash) {
  NoiseHandshake sender, receiver;
  sender.Start(NoisePatternName, "p");
  receiver.Start(NoisePatternName, "p");
  std::string c0 = Must(sender.Encrypt("first"));
  std::string bad = c0;
  bad[0] ^= 1;
  std::string before = receiver.RunningHash();
  auto r = receiver.Decrypt(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kit::Is(r.error(), gcmutil::ErrMessageAuthenticationFailed));
  EXPECT_EQ(receiver.RunningHash(), before);
  // The good ciphertext now meets counter 1 and fails too.
  EXPECT_FALSE(receiver.Decrypt(c0).ok());
}

TEST(NoiseHandshake, AllZeroSharedSecretIsRefused) {
  NoiseHandshake hs;
  hs.Start(NoisePatternName, "");
  std::string priv(32, '\x11');
  // Low-order points: zero and one give an all-zero result.
  for (std::string pub : {std::string(32, '\0'), std::string("\x01") + std::string(31, '\0')}) {
    kit::Error err = hs.MixSharedSecretIntoKey(priv, pub);
    ASSERT_TRUE(err);
    EXPECT_TRUE(kit::Is(err, ErrLowOrderPoint));
    EXPECT_EQ(err.text().rfind("failed to do x25519 scalar multiplication: ", 0), 0u) << err.text();
  }
  EXPECT_TRUE(kit::Is(hs.MixSharedSecretIntoKey("short", std::string(32, '\x09')), ErrInvalidKeyLength));
}

}  // namespace
}  // namespace chatlane::socket
