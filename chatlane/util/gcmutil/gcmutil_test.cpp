/*
 * Tests the cipher first against published vectors, then against itself. Once the one-shot Encrypt
 * has matched the known answers, the later tests use it as the reference for the in-place,
 * appending, offset and piecewise forms, which must give the same bytes. A kit::Error converts to
 * true when it holds an error, so ASSERT_FALSE around a call means that it succeeded. Nonces and
 * keys are simple repeated bytes, fit only for tests.
 */
#include "chatlane/util/gcmutil/gcmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/encoding.h"

namespace chatlane::gcmutil {
namespace {

std::string Hex(std::string_view h) { return kit::HexDecode(h).value(); }

TEST(GCMUtil, KnownAnswers) {
  // The AES-256 cases of the original GCM paper's test vectors (cases 13 and 14).
  struct Case {
    // `want` is the ciphertext with the tag behind it. The empty plaintext therefore yields 16
    // bytes, the tag alone, and the 16-byte plaintext yields 32.
    std::string key, nonce, plaintext, want;
  } cases[] = {
      {std::string(32, '\0'), std::string(12, '\0'), "", Hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'),
       Hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
  };
  for (const auto& c : cases) {
    auto ct = Encrypt(c.key, c.nonce, c.plaintext, "");
    ASSERT_TRUE(ct.ok()) << ct.error().text();
    EXPECT_EQ(kit::HexEncode(*ct), kit::HexEncode(c.want));
    auto pt = Decrypt(c.key, c.nonce, *ct, "");
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, c.plaintext);
  }
}

TEST(GCMUtil, RoundTripAllKeySizesWithAdditionalData) {
  for (size_t n : {16, 24, 32}) {
    std::string key(n, 'k'), nonce(12, 'n');
    auto ct = Encrypt(key, nonce, "hello there", "ad");
    ASSERT_TRUE(ct.ok());
    // GCM does not pad: 11 bytes of text and 16 of tag make 27.
    EXPECT_EQ(ct->size(), 11 + kTagSize);
    EXPECT_EQ(Decrypt(key, nonce, *ct, "ad").value(), "hello there");
    // The additional data is not part of the ciphertext but is covered by the tag, so opening with
    // different data must fail.
    EXPECT_TRUE(kit::Is(Decrypt(key, nonce, *ct, "other").error(), ErrMessageAuthenticationFailed));
  }
}

TEST(GCMUtil, TamperedInputsFailAuthentication) {
  std::string key(32, 'k'), nonce(12, 'n');
  std::string ct = Encrypt(key, nonce, "payload bytes", "").value();
  // The ciphertext is 13 + 16 = 29 bytes, so the loop flips one bit in each byte of the text and
  // of the tag.
  for (size_t i = 0; i < ct.size(); ++i) {
    std::string bad = ct;
    bad[i] ^= 0x01;
    auto r = Decrypt(key, nonce, bad, "");
    EXPECT_TRUE(kit::Is(r.error(), ErrMessageAuthenticationFailed)) << "byte " << i;
  }
  // 15 bytes cannot hold a tag; this must give the same error as a forged message, not a separate
  // length error.
  EXPECT_TRUE(kit::Is(Decrypt(key, nonce, ct.substr(0, 15), "").error(), ErrMessageAuthenticationFailed));
  std::string other_nonce(12, 'm');
  EXPECT_TRUE(kit::Is(Decrypt(key, other_nonce, ct, "").error(), ErrMessageAuthenticationFailed));
}

TEST(GCMUtil, BadKeyAndNonceSizes) {
  auto r = Encrypt(std::string(20, 'k'), std::string(12, 'n'), "x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(kit::Is(r.error(), ErrInvalidKeySize));
  // Prepare adds its prefix around the crypto layer's error, and the check above shows that the
  // cause can still be found.
  EXPECT_EQ(r.error().text(), "failed to initialize AES cipher: invalid AES key size 20");
  // The ciphertext is long enough here, so the empty key is the only thing wrong.
  EXPECT_TRUE(kit::Is(Decrypt("", std::string(12, 'n'), std::string(16, 'x'), "").error(), ErrInvalidKeySize));
  EXPECT_TRUE(kit::Is(Encrypt(std::string(32, 'k'), "short", "x", "").error(), ErrInvalidNonceSize));
}

TEST(GCMUtil, PreparedCipherSealsManyMessagesInPlace) {
  auto gcm = Prepare(std::string(32, 'k')).value();
  for (int i = 0; i < 3; ++i) {
    // Each message gets its own nonce (bytes 0, 1, 2), since GCM must not use a nonce twice for
    // different messages under one key.
    std::string nonce(12, static_cast<char>(i));
    std::string buf = "message " + std::to_string(i);
    ASSERT_FALSE(gcm->SealInPlace(nonce, buf, ""));
    EXPECT_EQ(buf, Encrypt(std::string(32, 'k'), nonce, "message " + std::to_string(i), "").value());
    // Opening right after sealing with the same object shows that the two directions do not
    // disturb each other, and that the tag is cut off again.
    ASSERT_FALSE(gcm->OpenInPlace(nonce, buf, ""));
    EXPECT_EQ(buf, "message " + std::to_string(i));
  }
}

TEST(GCMUtil, SealInPlaceLeavesTheRoomBeforeTheOffset) {
  auto gcm = Prepare(std::string(32, 'k')).value();
  std::string nonce(12, 'n');
  std::string buf = "HDRpayload";
  ASSERT_FALSE(gcm->SealInPlace(nonce, buf, "", 3));
  EXPECT_EQ(buf.substr(0, 3), "HDR");
  EXPECT_EQ(buf.substr(3), Encrypt(std::string(32, 'k'), nonce, "payload", "").value());
  // Offset 4 lies past the 3 bytes held. Offset 3 would still be valid and seal an empty text.
  std::string whole = "abc";
  EXPECT_TRUE(gcm->SealInPlace(nonce, whole, "", 4));
}

TEST(GCMUtil, SealAppendWritesBehindWhatTheBufferHolds) {
  const std::string key(32, 'k');
  auto gcm = Prepare(key).value();
  struct Case {
    std::string prefix, plaintext, ad;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"HDR", "payload", ""}, Case{"L", std::string(70000, 'p'), "ad"}}) {
    // The size cut to one byte gives a different nonce per case: 0, 7 and, for 70000, 112.
    std::string nonce(12, static_cast<char>(c.plaintext.size()));
    std::string out = c.prefix;
    ASSERT_FALSE(gcm->SealAppend(nonce, c.plaintext, out, c.ad));
    EXPECT_EQ(out.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(out.substr(c.prefix.size()), Encrypt(key, nonce, c.plaintext, c.ad).value());
  }
  std::string out = "keep";
  // The nonce is checked before the buffer grows, so "keep" must come back with its old size and
  // content.
  EXPECT_TRUE(kit::Is(gcm->SealAppend("short", "x", out, ""), ErrInvalidNonceSize));
  EXPECT_EQ(out, "keep");
}

TEST(GCMUtil, SealAtReusesTheBufferBehindTheOffset) {
  const std::string key(32, 'k');
  auto gcm = Prepare(key).value();
  const std::string nonce(12, 'n');
  // A buffer left from a longer message: it shrinks to the new message.
  std::string out = "LEN" + std::string(100, 'x');
  // The buffer goes from 103 bytes to 3 + 5 + 16 = 24. Comparing the whole string proves that none
  // of the old x bytes remain behind the tag.
  ASSERT_FALSE(gcm->SealAt(nonce, "short", out, 3, "ad"));
  EXPECT_EQ(out, "LEN" + Encrypt(key, nonce, "short", "ad").value());
  // And grows for a longer one.
  const std::string longer(5000, 'p');
  ASSERT_FALSE(gcm->SealAt(nonce, longer, out, 3, ""));
  EXPECT_EQ(out, "LEN" + Encrypt(key, nonce, longer, "").value());
  // One past the end is refused, while out.size() itself is a valid offset, the one SealAppend
  // uses.
  EXPECT_TRUE(gcm->SealAt(nonce, "x", out, out.size() + 1, ""));
  EXPECT_TRUE(kit::Is(gcm->SealAt("short", "x", out, 3, ""), ErrInvalidNonceSize));
  EXPECT_EQ(out.substr(0, 3), "LEN");
}

TEST(GCMUtil, SealingInPiecesEqualsOneSeal) {
  const std::string key(32, 'k');
  auto gcm = Prepare(key).value();
  const std::string nonce(12, 'n');
  std::string plain(70000, '\0');
  // The factor is odd, so the bytes repeat only after 256 positions. A piece encrypted at the
  // wrong place would then not match by chance as it could with a constant fill.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 131 + 7);
  // Cuts at block boundaries and off them, empty and one-byte pieces, in place.
  const std::vector<std::vector<size_t>> cuts = {
      {}, {16384, 32768, 49152}, {1, 2, 3, 17, 4095}, {0, 0, 70000}, {33, 65536, 69999}};
  // A cut lists the end positions of the pieces, not their lengths: {1, 2, 3, 17, 4095} makes
  // pieces of 1, 1, 1, 14 and 4078 bytes, then the remaining 65905.
  for (const auto& cut : cuts) {
    for (bool in_place : {false, true}) {
      std::string out(plain.size() + kTagSize, '\0');
      if (in_place) std::copy(plain.begin(), plain.end(), out.begin());
      ASSERT_FALSE(gcm->SealBegin(nonce, "ad"));
      size_t from = 0;
      std::vector<size_t> ends = cut;
      // The last piece runs to the end of the text. For the cut that already ends at 70000 it is
      // empty, which SealPiece must accept.
      ends.push_back(plain.size());
      for (size_t to : ends) {
        // In place, source and destination are the same address; otherwise the plaintext stays
        // apart and `out` starts as zeros.
        const char* src = in_place ? out.data() + from : plain.data() + from;
        ASSERT_FALSE(gcm->SealPiece(std::string_view(src, to - from), out.data() + from));
        from = to;
      }
      ASSERT_FALSE(gcm->SealEnd(out.data() + plain.size()));
      // `out` includes the tag, so this compares all 70016 bytes.
      EXPECT_EQ(out, Encrypt(key, nonce, plain, "ad").value()) << cut.size() << " cuts, in place " << in_place;
    }
  }
  EXPECT_TRUE(kit::Is(gcm->SealBegin("short", ""), ErrInvalidNonceSize));
  // A one-shot seal after a seal in pieces is unaffected by it.
  ASSERT_FALSE(gcm->SealBegin(nonce, ""));
  // Four bytes suffice because a piece writes as many bytes as it reads. SealEnd is left out on
  // purpose: the one-shot seal must start afresh even after an unfinished one.
  char scratch[4];
  ASSERT_FALSE(gcm->SealPiece("half", scratch));
  EXPECT_EQ(gcm->Seal(nonce, "whole", "").value(), Encrypt(key, nonce, "whole", "").value());
}

}  // namespace
}  // namespace chatlane::gcmutil
