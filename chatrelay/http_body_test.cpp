// Request bodies are checked while they are read: a body that does not fit
// its route's shape is refused at its first misfit, and what a body costs
// in memory stays within a small multiple of its size (nested JSON used to
// cost about 80 times its size). Every allocation of
// this test program is counted to see the peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "chatrelay/http.h"

// ThreadSanitizer's runtime brings its own operator new; there the bodies'
// answers are checked without counting.
#if defined(__SANITIZE_THREAD__)
#define CHATRELAY_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHATRELAY_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef CHATRELAY_COUNT_ALLOCATIONS
#define CHATRELAY_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

[[maybe_unused]] void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
  return p;
}

[[maybe_unused]] void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

#if CHATRELAY_COUNT_ALLOCATIONS
void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
#endif

namespace chatrelay {
namespace {

const BodySpec kMedia{64 * kMiB, {{"chatId"}, {"fileName"}, {"mimeType"}, {"dataBase64"}, {"caption"}}};
const BodySpec kGroups{kMiB, {{"allowed", BodyField::kTextList, {}, 500}}};
const BodySpec kButtons{kMiB, {{"chatId"}, {"text"}, {"buttons", BodyField::kObjectList, {"id", "label"}, 3}}};

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; i++) out += part;
  return out;
}

TEST(RequestBody, RefusedAtTheFirstMisfitAndHeldWithinASmallMultipleOfItsSize) {
  const size_t big = 8 * kMiB;
  struct Case {
    std::string name;
    const BodySpec& spec;
    std::string body;
    std::string error;  // empty: accepted
    std::string field;  // a list field whose kept length is checked
    size_t kept;
  } cases[] = {
      {"a file of [", kMedia, std::string(big, '['), "JSON inválido", "", 0},
      {"nested objects", kMedia, Repeat("{\"chatId\":", big / 10), "JSON inválido", "", 0},
      {"lists in a text list", kGroups, "{\"allowed\":[" + Repeat("[],", kMiB / 3 - 10) + "[]]}", "JSON inválido", "",
       0},
      {"a top-level list", kMedia, "[" + Repeat("1,", big / 2 - 1) + "1]", "JSON inválido", "", 0},
      {"a number for a text", kMedia, "{\"chatId\":1}", "JSON inválido", "", 0},
      {"an unknown button member", kButtons, R"({"buttons":[{"id":"a","x":{"y":[]}}]})", "JSON inválido", "", 0},
      {"a long text list", kGroups, "{\"allowed\":[" + Repeat("\"\",", kMiB / 3 - 10) + "\"\"]}", "", "allowed", 501},
      {"a long button list", kButtons, "{\"buttons\":[" + Repeat("{},null,", kMiB / 8 - 10) + "{}]}", "", "buttons", 4},
      {"a large file", kMedia, "{\"chatId\":\"1@g.us\",\"dataBase64\":\"" + std::string(big, 'A') + "\"}", "", "", 0},
      {"null", kMedia, "null", "", "", 0},
      {"empty", kMedia, " \n", "corpo vazio", "", 0},
  };
  for (auto& c : cases) {
    const size_t size = c.body.size();
    Request req;
    std::string* source = &c.body;
    req.ReadBody = [source](size_t limit) -> kit::Result<std::string> {
      if (source->size() > limit) return ErrBodyTooLarge;
      return *source;
    };
    const size_t before = g_live.load();
    g_peak.store(before);
    {
      auto got = readJSONLimit(req, c.spec);
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
        EXPECT_TRUE(got->is_object()) << c.name;
        if (!c.field.empty()) {
          EXPECT_EQ((*got)[c.field].size(), c.kept) << c.name;
        }
      } else {
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().text(), c.error) << c.name;
      }
    }
    const size_t cost = g_peak.load() - before;
    // A long text passes through the parser's two growing buffers on its
    // way into the body: up to about six times its size for a moment.
    if (CHATRELAY_COUNT_ALLOCATIONS) {
      EXPECT_LE(cost, 8 * size + 64 * 1024) << c.name << ": " << cost << " bytes for a body of " << size;
    }
  }
}

// A large body's long base64 text is set aside by the reader rather than
// passed through the JSON parser: the body read that way is the one the
// parser reads on its own, whatever surrounds the text (blanks, another
// letter case, later values of the same key, escapes, characters outside
// the alphabet, broken JSON after it), and a plain one costs about the
// body's size once.
TEST(RequestBody, ALargeBodyReadsAsTheParserReadsIt) {
  const std::string b(9 * kMiB, 'Q');
  const std::string b2 = std::string(kMiB + 3, '+') + "/9==";
  const std::string cases[] = {
      "{\"chatId\":\"1@g.us\",\"dataBase64\":\"" + b + "\",\"caption\":\"x\"}",
      "{ \"dataBase64\" :\n\t\"" + b + "\" }",
      "{\"DATABASE64\":\"" + b + "\",\"dataBase64\":\"" + b2 + "\"}",
      "{\"dataBase64\":\"" + b + "\",\"dataBase64\":\"x\"}",
      "{\"dataBase64\":\"" + b + "\",\"dataBase64\":null}",
      "{\"dataBase64\":\"" + b + "\",\"dataBase64\":\"\"}",
      "{\"dataBase64\":\"x\",\"dataBase64\":\"" + b + "\"}",
      "{\"dataBase64\":\"" + b + "\\r\\n" + b2 + "\"}",
      "{\"dataBase64\":\"" + b + "\\/" + b2 + "\"}",
      "{\"dataBase64\":\"" + b + "*" + b2 + "\"}",
      "{\"caption\":\"" + b2 + "\",\"dataBase64\":\"" + b + "\"}",
      "{\"dataBase64\":\"" + b + "\",}",
      "{\"dataBase64\":\"" + b + "\"",
      "{\"dataBase64\":\"" + b,
      "{\"dataBase64\" \"" + b + "\"}",
      "{\"dataBase64\":[\"" + b + "\"]}",
  };
  int i = 0;
  for (const std::string& body : cases) {
    SCOPED_TRACE(i++);
    auto want = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    Request req;
    req.ReadBody = [&body](size_t) -> kit::Result<std::string> { return body; };
    auto got = readJSONLimit(req, kMedia);
    const auto data = want.is_object() ? want.value("dataBase64", nlohmann::json("")) : nlohmann::json();
    if (want.is_discarded() || !want.is_object() || !(data.is_string() || data.is_null())) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == want);
  }
  Request req;
  req.ReadBody = [&](size_t) -> kit::Result<std::string> { return cases[0]; };
  const size_t before = g_live.load();
  g_peak.store(before);
  {
    auto got = readJSONLimit(req, kMedia);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["dataBase64"].get_ref<const std::string&>().size(), b.size());
  }
  const size_t cost = g_peak.load() - before;
  if (CHATRELAY_COUNT_ALLOCATIONS) {
    EXPECT_LE(cost, cases[0].size() + cases[0].size() / 8) << cost;
  }
}

}  // namespace
}  // namespace chatrelay
