#include "kit/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <thread>
#include <vector>

#include "kit/encoding.h"

namespace kit::crypto {
namespace {

std::string Hex(std::string_view h) { return HexDecode(h).value(); }
std::string ToHex(std::string_view b) { return HexEncode(b); }

std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(ToHex(View(Sha256({}))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(View(Sha256({"abc"}))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(View(Sha256({"a", "", "bc"}))), ToHex(View(Sha256({"abc"}))));
  EXPECT_EQ(ToHex(View(Sha512({"ab", "c"}))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// RFC 4231, cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(View(HmacSha256(c.key, {c.data}))), c.mac);
    EXPECT_EQ(ToHex(View(HmacSha256(c.key, {c.data.substr(0, 3), "", c.data.substr(3)}))), c.mac);
  }
  // An empty key is a key of zeros, also right after a call with another key.
  EXPECT_EQ(HmacSha256("", {"x"}), HmacSha256(std::string(32, '\0'), {"x"}));
}

// Two MACs under one key are the two single ones, whatever key the
// thread's context was given before, and the context's next user with
// its own key is not affected.
TEST(HmacSha256, TwiceIsTwoMacsUnderOneKey) {
  const std::string long_key(131, '\xaa');
  for (const std::string& before : {std::string("Jefe"), std::string(), long_key}) {
    for (const std::string& key : {std::string(20, '\x0b'), std::string(), long_key}) {
      HmacSha256(before, {"x"});
      Sha256Digest a{}, b{};
      HmacSha256Twice(key, "Hi There", "", a, b);
      EXPECT_EQ(a, HmacSha256(key, {"Hi There"}));
      EXPECT_EQ(b, HmacSha256(key, {""}));
      HmacSha256Twice(key, "\x01", "\x02", a, b);
      EXPECT_EQ(a, HmacSha256(key, {"\x01"}));
      EXPECT_EQ(b, HmacSha256(key, {"\x02"}));
    }
  }
  Sha256Digest a{}, b{};
  HmacSha256Twice("Jefe", "what do ya want for nothing?", "what do ya want for nothing?", a, b);
  EXPECT_EQ(ToHex(View(a)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(a, b);
}

// RFC 4231, cases 1 and 2, for SHA-512; the two digests' contexts do not mix.
TEST(HmacSha512, Rfc4231Vectors) {
  EXPECT_EQ(ToHex(View(HmacSha512(std::string(20, '\x0b'), {"Hi ", "There"}))),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
            "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
  std::vector<std::string_view> parts = {"what do ya ", "", "want for nothing?"};
  EXPECT_EQ(ToHex(View(HmacSha256("Jefe", std::span<const std::string_view>(parts)))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ToHex(View(HmacSha512("Jefe", {"what do ya want for nothing?"}))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

// RFC 5869, appendix A, cases 1 to 3, and the limits of the length.
TEST(HkdfSha256, Rfc5869VectorsAndLengths) {
  struct Case {
    std::string ikm, salt, info;
    size_t n;
    std::string okm;  // hex; empty with `err` set for a refused length
    Error err;
  } cases[] = {
      {std::string(22, '\x0b'),
       Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"),
       42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
       {}},
      {Range(0x00, 0x4f),
       Range(0x60, 0xaf),
       Range(0xb0, 0xff),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2"
       "f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87",
       {}},
      {std::string(22, '\x0b'),
       "",
       "",
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
       {}},
      {"k", "", "i", 0, "", {}},
      {"k", "", "i", kHkdfMaxLength + 1, "", ErrHkdfLength},
      {"k", "", "i", SIZE_MAX, "", ErrHkdfLength},
  };
  // Forwards and backwards: an empty info after a non-empty one and the
  // other way round; the contexts keep nothing between calls.
  for (int i : {0, 1, 2, 3, 4, 5, 2, 1, 0, 2, 5, 3}) {
    const Case& c = cases[i];
    auto got = HkdfSha256(c.ikm, c.salt, c.info, c.n);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << i;
      EXPECT_TRUE(Is(got.error(), c.err));
      EXPECT_EQ(got.error().text(), "hkdf: entropy limit reached");
      continue;
    }
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().text();
    EXPECT_EQ(ToHex(*got), c.okm) << i;
  }
  auto longest = HkdfSha256("k", "", "i", kHkdfMaxLength);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), kHkdfMaxLength);
  EXPECT_EQ(longest->substr(0, 100), HkdfSha256("k", "", "i", 100).value());
  EXPECT_EQ(HkdfSha256("k", "", "i", 64).value(), HkdfSha256("k", std::string(32, '\0'), "i", 64).value());
}

// The derivation into a caller's buffer writes the string form's bytes and
// nothing past them; a refused length writes nothing.
TEST(HkdfSha256, IntoABufferAsTheString) {
  const size_t lengths[] = {1, 31, 32, 33, 80, 1000, kHkdfMaxLength};
  for (std::string_view info : {"", "WhisperMessageKeys", "i"}) {
    for (size_t n : lengths) {
      std::string buf(n + 8, '\xaa');
      ASSERT_FALSE(HkdfSha256("k", "s", info, buf.data(), n)) << n;
      EXPECT_EQ(buf.substr(0, n), HkdfSha256("k", "s", info, n).value()) << n;
      EXPECT_EQ(buf.substr(n), std::string(8, '\xaa')) << n;
    }
  }
  std::string untouched(16, '\xaa');
  Error err = HkdfSha256("k", "", "i", untouched.data(), kHkdfMaxLength + 1);
  EXPECT_TRUE(Is(err, ErrHkdfLength));
  EXPECT_EQ(untouched, std::string(16, '\xaa'));
  EXPECT_FALSE(HkdfSha256("k", "", "i", untouched.data(), 0));
  EXPECT_EQ(untouched, std::string(16, '\xaa'));
}

// The library's own HKDF, its whole derivation in one call: what ours,
// made of the HMACs, must give byte for byte.
std::string LibraryHkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  auto octets = [](const char* name, std::string_view s) {
    static unsigned char none[1];
    return OSSL_PARAM_construct_octet_string(
        name, s.empty() ? none : reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size());
  };
  OSSL_PARAM params[5] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                          octets(OSSL_KDF_PARAM_KEY, ikm), OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end(),
                          OSSL_PARAM_construct_end()};
  int next = 2;
  if (!salt.empty()) params[next++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[next++] = octets(OSSL_KDF_PARAM_INFO, info);
  std::string out(n, '\0');
  int ok = EVP_KDF_derive(c, reinterpret_cast<unsigned char*>(out.data()), n, params);
  EVP_KDF_CTX_free(c);
  return ok == 1 ? out : "library refused";
}

TEST(HkdfSha256, SameAsTheLibrarysOwnForEveryLengthAndInput) {
  const std::string salts[] = {"", "s", std::string(32, '\0'), Range(0x10, 0x4f), std::string(100, 'S')};
  const std::string infos[] = {"", "WhisperMessageKeys", std::string(200, 'i')};
  const std::string ikms[] = {"", "k", std::string(32, 'k'), Range(0x00, 0xff)};
  const size_t lengths[] = {1, 16, 31, 32, 33, 48, 63, 64, 65, 80, 96, 100, 255, 1000, kHkdfMaxLength};
  for (const std::string& salt : salts) {
    for (const std::string& info : infos) {
      for (const std::string& ikm : ikms) {
        for (size_t n : lengths) {
          auto got = HkdfSha256(ikm, salt, info, n);
          ASSERT_TRUE(got.ok());
          ASSERT_EQ(ToHex(*got), ToHex(LibraryHkdf(ikm, salt, info, n)))
              << "salt " << salt.size() << " info " << info.size() << " ikm " << ikm.size() << " n " << n;
        }
      }
    }
  }
}

// Each thread keeps a context per info it derives under, up to a number of
// them, and passes other infos with every call: many infos in turns (more
// than are kept, some longer than a kept one may be, prefixes and near
// copies of each other, empty between them) give what the library gives
// for each, on this thread and on others.
TEST(HkdfSha256, SameAsTheLibrarysOwnWithManyInfosInTurns) {
  std::vector<std::string> infos = {"WhisperMessageKeys",
                                    "WhisperRatchet",
                                    "WhisperText",
                                    "WhisperGroup",
                                    "",
                                    "Whisper",
                                    "WhisperMessageKeyz",
                                    "WhisperMessageKeysX",
                                    std::string(64, 'i'),
                                    std::string(65, 'i'),
                                    std::string(200, 'j'),
                                    "a",
                                    "b",
                                    "c",
                                    std::string(1, '\0')};
  auto run = [&](int seed) {
    for (int round = 0; round < 3; round++) {
      for (size_t i = 0; i < infos.size(); i++) {
        const std::string& info = infos[(i * 7 + static_cast<size_t>(round + seed)) % infos.size()];
        const std::string ikm(1 + (i + static_cast<size_t>(round)) % 40, static_cast<char>('k' + round));
        for (size_t n : {32, 80}) {
          auto got = HkdfSha256(ikm, round == 1 ? "salt" : "", info, n);
          ASSERT_TRUE(got.ok());
          ASSERT_EQ(ToHex(*got), ToHex(LibraryHkdf(ikm, round == 1 ? "salt" : "", info, n)))
              << "info " << info.size() << " round " << round << " n " << n;
        }
      }
    }
  };
  run(0);
  std::thread other([&] { run(3); });
  other.join();
  run(5);
}

// A thread whose first derivations are under eight infos met once (built
// from message IDs, say) still keeps contexts for the fixed infos it then
// derives under again and again: after their first round, none misses.
TEST(HkdfSha256, KeepsTheFixedInfosAfterEightVariableOnes) {
  std::thread fresh([] {
    for (int i = 0; i < 8; i++) {
      const std::string info = "3EB0" + std::to_string(1000 + i) + "@s.whatsapp.net";
      ASSERT_EQ(ToHex(*HkdfSha256("key", "", info, 80)), ToHex(LibraryHkdf("key", "", info, 80)));
    }
    const std::vector<std::string> fixed = {"WhisperMessageKeys", "WhisperRatchet", "WhisperGroup"};
    for (int round = 0; round < 4; round++) {
      const uint64_t before = HkdfInfoMissesOnThisThread();
      for (const std::string& info : fixed) {
        ASSERT_EQ(ToHex(*HkdfSha256("key", "salt", info, 32)), ToHex(LibraryHkdf("key", "salt", info, 32)));
      }
      const uint64_t misses = HkdfInfoMissesOnThisThread() - before;
      if (round == 0) {
        EXPECT_EQ(misses, fixed.size());
      } else {
        EXPECT_EQ(misses, 0u) << "round " << round;
      }
    }
  });
  fresh.join();
}

// The library's AES-CBC with its own padding over `plain`.
std::string LibraryCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + kAesBlockSize, '\0');
  int n = 0, tail = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_EncryptInit_ex(c, cipher, nullptr, u(key), u(iv));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, u(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Ours pads first and encrypts whole blocks: the same bytes as the library
// padding itself, and back again, for every key size and length, encrypting
// and decrypting in turns (each direction keeps its own contexts).
TEST(AesCbc, SameAsTheLibraryWithItsPaddingInTurns) {
  const std::string iv = Range(0x20, 0x2f);
  for (size_t key_size : {16, 24, 32}) {
    const std::string key = Range(1, static_cast<int>(key_size));
    for (size_t len : {0, 1, 15, 16, 17, 64, 100, 1000}) {
      std::string buf =
          Range(0, 255).substr(0, std::min<size_t>(len, 256)) + std::string(len > 256 ? len - 256 : 0, 'x');
      const std::string plain = buf;
      PadPkcs7(buf);
      ASSERT_FALSE(AesCbcEncrypt(key, iv, buf.data(), buf.size(), buf.data()));
      EXPECT_EQ(ToHex(buf), ToHex(LibraryCbcEncrypt(key, iv, plain))) << key_size << " " << len;
      ASSERT_FALSE(AesCbcDecrypt(key, iv, buf.data(), buf.size(), buf.data()));
      EXPECT_EQ(buf.substr(0, UnpaddedLength(buf).value()), plain) << key_size << " " << len;
    }
  }
}

// NIST SP 800-38A, F.2.1, F.2.3 and F.2.5: four blocks each way.
TEST(AesCbc, Sp80038aVectors) {
  const std::string iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    std::string key, cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Case& c : cases) {
    std::string key = Hex(c.key), buf = plain;
    ASSERT_FALSE(AesCbcEncrypt(key, iv, buf.data(), buf.size(), buf.data()));  // in place
    EXPECT_EQ(ToHex(buf), c.cipher);
    std::string back(buf.size(), '\0');
    ASSERT_FALSE(AesCbcDecrypt(key, iv, buf.data(), buf.size(), back.data()));
    EXPECT_EQ(back, plain);
  }
  char none = 0;
  EXPECT_FALSE(AesCbcEncrypt(std::string(16, 'k'), iv, &none, 0, &none));  // zero blocks
}

// NIST SP 800-38A, F.5.1, F.5.3 and F.5.5: four blocks, then lengths that
// end inside a block, and a counter that carries across all 128 bits.
TEST(AesCtr, Sp80038aVectorsAndPartialBlocks) {
  const std::string iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    std::string key, cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    const std::string key = Hex(c.key);
    std::string buf = plain;
    ASSERT_FALSE(AesCtr(key, iv, buf.data(), buf.size(), buf.data()));  // in place
    EXPECT_EQ(ToHex(buf), c.cipher);
    std::string back(buf.size(), '\0');
    ASSERT_FALSE(AesCtr(key, iv, buf.data(), buf.size(), back.data()));  // the same operation undoes it
    EXPECT_EQ(back, plain);
    // Any length is a prefix of the same key stream.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{17}, size_t{32}, size_t{63}}) {
      std::string part(n, '\0');
      ASSERT_FALSE(AesCtr(key, iv, plain.data(), n, part.data()));
      EXPECT_EQ(ToHex(part), c.cipher.substr(0, 2 * n)) << n;
    }
  }
  // The counter block is one 128-bit number: all ones wraps to zero.
  const std::string key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string two(32, '\0'), second(16, '\0');
  ASSERT_FALSE(AesCtr(key, std::string(16, '\xff'), two.data(), 32, two.data()));
  ASSERT_FALSE(AesCtr(key, std::string(16, '\0'), second.data(), 16, second.data()));
  EXPECT_EQ(two.substr(16), second);
}

// RFC 7914 section 11 and the widely used RFC 6070-style vectors for
// SHA-256, with a password and salt holding zero bytes; one round of one
// block is HMAC(password, salt || 00000001) by definition.
TEST(Pbkdf2HmacSha256, KnownAnswersAndLimits) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t n;
    std::string hex;
  } cases[] = {
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : cases) {
    auto got = Pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.n);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(ToHex(*got), c.hex) << c.password;
  }
  const std::string one_block(std::string_view("\0\0\0\x01", 4));
  for (const auto& [password, salt] : {std::pair<std::string, std::string>{"", ""}, {"code", std::string(32, 's')}}) {
    EXPECT_EQ(Pbkdf2HmacSha256(password, salt, 1, 32).value(),
              std::string(View(HmacSha256(password, {salt, one_block}))));
  }
  EXPECT_EQ(Pbkdf2HmacSha256("p", "s", 1, 0).value(), "");
  // A longer output's first block is the shorter output.
  EXPECT_EQ(Pbkdf2HmacSha256("p", "s", 3, 100).value().substr(0, 32), Pbkdf2HmacSha256("p", "s", 3, 32).value());
}

// Appending the data padded is appending it and padding from where it began,
// whatever the buffer held before; padded in a buffer of its own, the same
// bytes as that tail.
TEST(Pkcs7, AppendPaddedAsAppendThenPad) {
  for (const std::string& before : {std::string(), std::string("HDR"), std::string(16, 'i'), std::string(40, 'b')}) {
    for (size_t n = 0; n <= 70; n++) {
      const std::string data = Range(0, 255).substr(0, n);
      std::string want = before + data;
      PadPkcs7(want, before.size());
      std::string got = before;
      AppendPkcs7Padded(got, data);
      EXPECT_EQ(ToHex(got), ToHex(want)) << before.size() << " " << n;
      // In a buffer of their own: the tail alone.
      EXPECT_EQ(ToHex(Pkcs7Padded(data)), ToHex(want.substr(before.size()))) << before.size() << " " << n;
    }
  }
}

// Data that lies in the buffer itself is appended as a copy of it would be,
// also when the buffer has to grow (and so moves) to take it.
TEST(Pkcs7, AppendPaddedFromTheBufferItself) {
  for (size_t size : {1u, 15u, 16u, 20u, 40u, 100u}) {
    for (size_t from = 0; from < size; from += 7) {
      for (size_t n : {size_t{0}, size_t{1}, (size - from) / 2, size - from}) {
        for (bool spare : {false, true}) {
          std::string buf = Range(0, 255).substr(0, size);
          // Without spare room the buffer moves as it grows.
          if (spare) buf.reserve(size + n + 16);
          if (!spare) buf.shrink_to_fit();
          std::string want = buf + buf.substr(from, n);
          PadPkcs7(want, size);
          AppendPkcs7Padded(buf, std::string_view(buf).substr(from, n));
          EXPECT_EQ(ToHex(buf), ToHex(want)) << size << " " << from << " " << n << " " << spare;
        }
      }
    }
  }
}

TEST(Pkcs7, PadsAndUnpadsLeniently) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u}) {
    std::string buf = "HDR" + std::string(n, 'p');
    PadPkcs7(buf, 3);
    EXPECT_EQ((buf.size() - 3) % kAesBlockSize, 0u);
    EXPECT_EQ(buf.size() - 3, (n / 16 + 1) * 16) << n;
    EXPECT_EQ(UnpaddedLength(std::string_view(buf).substr(3)).value(), n);
  }
  struct Case {
    std::string plain;
    size_t want;
    std::string err;  // text; empty for success
  } cases[] = {
      {std::string(15, 'x') + '\0', 16, ""},            // 0 removes nothing
      {std::string(13, 'x') + "\x05\x05\x01", 15, ""},  // only the last byte is read
      {std::string(16, '\x10'), 0, ""},                 // a whole block of padding
      {std::string(15, 'x') + '\x20', 0, "padding is greater then the length: 32 / 16"},
      {"", 0, "bad padding"},
  };
  for (const Case& c : cases) {
    auto got = UnpaddedLength(c.plain);
    if (c.err.empty()) {
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_TRUE(Is(got.error(), ErrBadPadding));
    }
  }
}

// The GCM paper's test cases 2, 4 and 16.
TEST(AesGcm, KnownAnswers) {
  const std::string plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const std::string ad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  struct Case {
    std::string key, nonce, plain, ad, cipher, tag;
  } cases[] = {
      {std::string(16, '\0'), std::string(12, '\0'), std::string(16, '\0'), "", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {Hex("feffe9928665731c6d6a8f9467308308"), Hex("cafebabefacedbaddecaf888"), plain, ad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), Hex("cafebabefacedbaddecaf888"), plain,
       ad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    auto gcm = AesGcm::New(c.key).value();
    std::string out(c.plain.size(), '\0'), tag(kGcmTagSize, '\0');
    ASSERT_FALSE(gcm->Seal(c.nonce, c.ad, c.plain.data(), c.plain.size(), out.data(), tag.data()));
    EXPECT_EQ(ToHex(out), c.cipher);
    EXPECT_EQ(ToHex(tag), c.tag);
    // In pieces, cut off the block boundaries.
    std::string pieces(c.plain.size(), '\0');
    ASSERT_FALSE(gcm->SealBegin(c.nonce, c.ad));
    size_t cut = std::min<size_t>(c.plain.size(), 7);
    gcm->SealPiece(c.plain.data(), cut, pieces.data());
    gcm->SealPiece(c.plain.data() + cut, c.plain.size() - cut, pieces.data() + cut);
    std::string tag2(kGcmTagSize, '\0');
    gcm->SealEnd(tag2.data());
    EXPECT_EQ(pieces, out);
    EXPECT_EQ(tag2, tag);
    // Opened in place.
    ASSERT_FALSE(gcm->Open(c.nonce, c.ad, out.data(), out.size(), tag.data(), out.data()));
    EXPECT_EQ(out, c.plain);
  }
}

// What a caller can get wrong is an error with its sentinel, never an abort.
TEST(Crypto, ErrorCases) {
  const std::string key(32, 'k'), iv(16, 'i'), nonce(12, 'n');
  std::string block(16, 'b'), out(16, '\0');
  auto gcm = AesGcm::New(key).value();
  std::string sealed(16, '\0'), tag(kGcmTagSize, '\0');
  ASSERT_FALSE(gcm->Seal(nonce, "ad", block.data(), 16, sealed.data(), tag.data()));
  auto open = [&](std::string c, std::string t, std::string_view ad, std::string_view n) {
    return gcm->Open(n, ad, c.data(), c.size(), t.data(), c.data());
  };
  std::string bad_tag = tag, bad_body = sealed;
  bad_tag[15] ^= 1;
  bad_body[0] ^= 1;
  struct Case {
    const char* name;
    Error got;
    Error want;
    std::string text;  // checked when not empty
  } cases[] = {
      {"cbc key 7", AesCbcEncrypt(std::string(7, 'k'), iv, block.data(), 16, out.data()), ErrInvalidKeySize,
       "invalid AES key size 7"},
      {"cbc key 31", AesCbcDecrypt(std::string(31, 'k'), iv, block.data(), 16, out.data()), ErrInvalidKeySize,
       "invalid AES key size 31"},
      {"cbc iv 15", AesCbcEncrypt(key, iv.substr(1), block.data(), 16, out.data()), ErrInvalidIvSize, ""},
      {"cbc partial", AesCbcDecrypt(key, iv, block.data(), 15, out.data()), ErrPartialBlock, ""},
      {"gcm key 20", AesGcm::New(std::string(20, 'k')).error(), ErrInvalidKeySize, "invalid AES key size 20"},
      {"gcm key 0", AesGcm::New("").error(), ErrInvalidKeySize, "invalid AES key size 0"},
      {"gcm nonce seal", gcm->Seal("short", "", block.data(), 16, out.data(), tag.data()), ErrInvalidNonceSize, ""},
      {"gcm nonce open", open(sealed, tag, "ad", "short"), ErrInvalidNonceSize, ""},
      {"gcm bad tag", open(sealed, bad_tag, "ad", nonce), ErrMessageAuthenticationFailed,
       "cipher: message authentication failed"},
      {"gcm bad body", open(bad_body, tag, "ad", nonce), ErrMessageAuthenticationFailed, ""},
      {"gcm other ad", open(sealed, tag, "AD", nonce), ErrMessageAuthenticationFailed, ""},
      {"gcm other nonce", open(sealed, tag, "ad", std::string(12, 'm')), ErrMessageAuthenticationFailed, ""},
      {"hkdf too long", HkdfSha256("k", "", "", kHkdfMaxLength + 1).error(), ErrHkdfLength, ""},
      {"ctr key 15", AesCtr(std::string(15, 'k'), iv, block.data(), 16, out.data()), ErrInvalidKeySize,
       "invalid AES key size 15"},
      {"ctr iv 12", AesCtr(key, nonce, block.data(), 16, out.data()), ErrInvalidCtrIvSize, ""},
      {"pbkdf2 no rounds", Pbkdf2HmacSha256("p", "s", 0, 32).error(), ErrPbkdf2Iterations, ""},
      {"bad padding", UnpaddedLength(std::string(16, '\x11')).error(), ErrBadPadding,
       "padding is greater then the length: 17 / 16"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(c.got, c.want)) << c.name << ": " << c.got.text();
    if (!c.text.empty()) {
      EXPECT_EQ(c.got.text(), c.text) << c.name;
    }
  }
  // The object still works after its failures.
  std::string plain(16, '\0');
  ASSERT_FALSE(gcm->Open(nonce, "ad", sealed.data(), 16, tag.data(), plain.data()));
  EXPECT_EQ(plain, block);
}

// Per-thread contexts: many threads at once get the single-thread answers.
TEST(Crypto, ThreadsShareNothing) {
  const std::string want_hkdf = HkdfSha256("ikm", "salt", "info", 80).value();
  const Sha256Digest want_mac = HmacSha256("key", {"data"});
  const Sha256Digest want_sha = Sha256({"data"});
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        if (HkdfSha256("ikm", "salt", "info", 80).value() != want_hkdf) bad[t]++;
        if (HkdfSha256("ikm", "salt", "", 32).value().size() != 32) bad[t]++;
        if (HmacSha256("key", {"da", "ta"}) != want_mac) bad[t]++;
        if (Sha256({"data"}) != want_sha) bad[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kit::crypto
