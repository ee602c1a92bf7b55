// Request bodies are checked while they are read: a body that does not fit
// its route's shape is refused at its first misfit, and what a body costs
// in memory stays within a small multiple of its size (nested JSON used to
// cost about 80 times its size). Every allocation of
// this test program is counted to see the peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "chatrelay/http.h"
#include "chatrelay/http_route.h"
#include "chatrelay/strict_json.h"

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
    req.ReadBody = [source](size_t limit) -> kit::Result<std::string> { return source->substr(0, limit); };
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

// The media body as the rule for keys reads it, built from the parser's
// events: a flat object of texts whose keys go to their fields in order
// (exactly or without regard to ASCII letter case), a later key replacing
// the earlier value, a null leaving it; discarded for anything else.
nlohmann::json ReadAsTheRuleSays(const std::string& body) {
  struct Reader : nlohmann::json_sax<nlohmann::json> {
    nlohmann::json out = nlohmann::json::object();
    std::string field;
    int depth = 0;
    bool ok = true;
    bool Fail() { return ok = false; }
    bool null() override { return depth == 1 || Fail(); }
    bool boolean(bool) override { return Fail(); }
    bool number_integer(number_integer_t) override { return Fail(); }
    bool number_unsigned(number_unsigned_t) override { return Fail(); }
    bool number_float(number_float_t, const string_t&) override { return Fail(); }
    bool string(string_t& v) override {
      if (depth != 1) return Fail();
      out[field] = v;
      return true;
    }
    bool binary(binary_t&) override { return Fail(); }
    bool start_object(size_t) override { return ++depth == 1 || Fail(); }
    bool key(string_t& k) override {
      for (std::string_view f : {"chatId", "fileName", "mimeType", "dataBase64", "caption"}) {
        if (k.size() == f.size() && std::equal(k.begin(), k.end(), f.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          field = f;
          return true;
        }
      }
      return Fail();
    }
    bool end_object() override { return --depth >= 0; }
    bool start_array(size_t) override { return Fail(); }
    bool end_array() override { return Fail(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return Fail(); }
  } reader;
  const bool parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!parsed || !reader.ok) return nlohmann::json(nlohmann::json::value_t::discarded);
  return reader.out;
}

// A large body's long base64 text is set aside by the reader rather than
// passed through the JSON parser: the body read that way is the one the
// rule for keys reads from the parser's events, whatever surrounds the text (blanks, another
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
    const auto want = ReadAsTheRuleSays(body);
    Request req;
    req.ReadBody = [&body](size_t) -> kit::Result<std::string> { return body; };
    auto got = readJSONLimit(req, kMedia);
    if (want.is_discarded()) {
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

// Keys go to their fields in the order they come; a null leaves a field as
// it is; a byte-order mark is no JSON; the reader sees at most the limit's
// bytes, and decodes the first value in them.
TEST(RequestBody, KeysInOrderNullsBomAndTheLimit) {
  const BodySpec send{32, {{"chatId"}, {"text"}}};
  const BodySpec kind{kMiB, {{"kind"}, {"dataBase64"}}};
  const std::string bom = "\xef\xbb\xbf";
  const std::string blanks(100, ' ');
  struct Case {
    std::string name;
    const BodySpec& spec;
    std::string body;
    std::string want;  // the body read, compact; or the error's text
  } cases[] = {
      {"a later null keeps the text", send, R"({"text":"a","text":null})", R"({"text":"a"})"},
      {"a null alone leaves the field out", send, R"({"text":null,"chatId":"c"})", R"({"chatId":"c"})"},
      {"the later key wins, folded", send, R"({"TEXT":"b","Text":"a"})", R"({"text":"a"})"},
      {"the later key wins, exact after folded", send, R"({"TEXT":"b","text":"a"})", R"({"text":"a"})"},
      {"the later key wins, folded after exact", send, R"({"text":"a","TEXT":"b"})", R"({"text":"b"})"},
      {"an unknown key", send, R"({"text":"a","texts":"b"})", "JSON inválido"},
      {"long s for s", kind,
       "{\"dataBa\xc5\xbf"
       "e64\":\"x\"}",
       R"({"dataBase64":"x"})"},
      {"escaped long s", kind, R"({"DATABA\u017fE64":"x"})", R"({"dataBase64":"x"})"},
      {"Kelvin sign for k", kind, "{\"\xe2\x84\xaaind\":\"x\"}", R"({"kind":"x"})"},
      {"dotted capital I is not i", kind, "{\"k\xc4\xb0nd\":\"x\"}", "JSON inválido"},
      {"a byte-order mark", send, bom + R"({"text":"x"})", "JSON inválido"},
      {"a byte-order mark after blanks", send, " " + bom + "{}", "JSON inválido"},
      {"a byte-order mark alone", send, bom, "JSON inválido"},
      {"a byte-order mark in a text", send, "{\"text\":\"" + bom + "\"}", "{\"text\":\"" + bom + "\"}"},
      {"a value within the limit, blanks after", send, R"({"text":"a"})" + blanks, R"({"text":"a"})"},
      {"a value within the limit, more after", send, R"({"text":"a"})" + blanks + "{", R"({"text":"a"})"},
      {"a value ending at the limit", send, R"({"chatId":"1@g.us","text":"abc"})" + blanks,
       R"({"chatId":"1@g.us","text":"abc"})"},
      {"a value the limit cuts off", send, R"({"chatId":"1@g.us","text":"abcd"})", "JSON inválido"},
      {"blanks past the limit", send, blanks, "corpo vazio"},
      {"blanks up to the limit, a value after", send, blanks + "{}", "corpo vazio"},
  };
  for (const auto& c : cases) {
    Request req;
    size_t asked = 0;
    req.ReadBody = [&](size_t limit) -> kit::Result<std::string> {
      asked = limit;
      return c.body.substr(0, limit);
    };
    auto got = readJSONLimit(req, c.spec);
    EXPECT_EQ(asked, c.spec.limit) << c.name;
    EXPECT_EQ(got.ok() ? got->dump() : got.error().text(), c.want) << c.name;
  }
}

// A text is UTF-8 or the body is refused whole: nothing of a body with a
// byte that is no character reaches a route (a send would otherwise carry
// it on). Escapes must name characters too: a lone surrogate is none.
TEST(RequestBody, TextsAndKeysMustBeUTF8) {
  const BodySpec send{kMiB, {{"chatId"}, {"text"}}};
  const std::string large = std::string(",\"dataBase64\":\"") + std::string(8 * kMiB, 'A') + "\"}";
  struct Case {
    std::string name;
    const BodySpec& spec;
    std::string text;  // the raw bytes of a text (or, for a key, of the key)
    bool valid;
    bool in_key = false;
  } cases[] = {
      {"two, three and four bytes", send, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"the last character", send, "\xf4\x8f\xbf\xbf", true},
      {"an escaped pair of surrogates", send, "\\ud83d\\ude00", true},
      {"a byte that starts nothing", send,
       "a\xff"
       "b",
       false},
      {"a continuation byte alone", send, "a\x80", false},
      {"a sequence cut short", send, "\xe2\x82", false},
      {"a sequence cut short by the quote", send, "\xc3", false},
      {"an overlong two-byte form", send, "\xc0\xaf", false},
      {"an overlong three-byte form", send, "\xe0\x80\xaf", false},
      {"an overlong four-byte form", send, "\xf0\x80\x80\xaf", false},
      {"a high surrogate in UTF-8", send, "\xed\xa0\x80", false},
      {"a low surrogate in UTF-8", send, "\xed\xbf\xbf", false},
      {"a surrogate pair in UTF-8", send, "\xed\xa0\xbd\xed\xb8\x80", false},
      {"past the last character", send, "\xf4\x90\x80\x80", false},
      {"a five-byte form", send, "\xf8\x88\x80\x80\x80", false},
      {"an escaped high surrogate alone", send, "\\ud800", false},
      {"an escaped low surrogate alone", send, "\\udc00x", false},
      {"an invalid byte in a key", send, "te\xffxt", false, true},
      {"an overlong form in a key", send, "te\xc1\xb8t", false, true},
      {"an invalid byte in a large body", kMedia,
       "a\xff"
       "b",
       false},
      {"an overlong form in a large body", kMedia, "\xc0\xaf", false},
      {"characters in a large body", kMedia, "\xc3\xa9\xf0\x9f\x98\x80", true},
  };
  for (const auto& c : cases) {
    const bool is_large = &c.spec == &kMedia;
    const std::string field = is_large ? "caption" : "text";
    std::string body = c.in_key ? "{\"" + c.text + "\":\"x\"}" : "{\"" + field + "\":\"" + c.text + "\"";
    if (!c.in_key) body += is_large ? large : "}";
    Request req;
    req.ReadBody = [&](size_t limit) -> kit::Result<std::string> { return body.substr(0, limit); };
    auto got = readJSONLimit(req, c.spec);
    if (!c.valid) {
      EXPECT_FALSE(got.ok()) << c.name;
      if (!got.ok()) {
        EXPECT_EQ(got.error().text(), "JSON inválido") << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    const std::string want = c.text == "\\ud83d\\ude00" ? std::string("\xf0\x9f\x98\x80") : c.text;
    EXPECT_EQ(TakeText(*got, field), want) << c.name;
  }
}

TEST(RequestBody, KeysFoldToFieldNamesAsUnicodeSimpleFoldingHasIt) {
  struct Case {
    std::string key, name;
    bool want;
  } cases[] = {
      {"chatId", "chatId", true},
      {"CHATID", "chatId", true},
      {"chatid", "chatId", true},
      {"chatI", "chatId", false},
      {"chatIdd", "chatId", false},
      {"", "", true},
      {"\xc5\xbf", "s", true},
      {"\xc5\xbf", "S", true},
      {"\xe2\x84\xaa", "k", true},
      {"\xe2\x84\xaa", "K", true},
      {"\xe2\x84\xaa", "s", false},
      {"\xc5\xbf", "k", false},
      {"\xc5", "s", false},
      {"\xe2\x84", "k", false},
      {"\xc5\xbf\xc5\xbf", "ss", true},
      {"\xc5\xbf", "ss", false},
      {"ma\xc5\xbf\xe2\x84\xaa", "MASK", true},
      {"\xc4\xb0", "i", false},  // U+0130 folds to i only in Turkish rules
      {"\xc4\xb1", "i", false},  // U+0131, dotless i
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_json::KeyFolds(c.key, c.name), c.want) << c.key << " / " << c.name;
  }
}

}  // namespace
}  // namespace chatrelay
