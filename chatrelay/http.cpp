#include "chatrelay/http.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "chatrelay/http_route.h"
#include "chatrelay/strict_json.h"

namespace chatrelay {

namespace {

namespace http = boost::beast::http;

inline const kit::Error ErrEmptyBody = kit::NewError("corpo vazio");
inline const kit::Error ErrBadJSON = kit::NewError("JSON inválido");

OrderedJson ErrorBody(std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["error"] = std::string(text);
  return j;
}

// Decodes %XX escapes of one path segment; false for a broken escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The next segment of `path` from `at` (the text up to the next "/" or the
// end); moves `at` past it and its "/", or to npos after the last one.
std::string_view NextSegment(std::string_view path, size_t& at) {
  size_t end = path.find('/', at);
  if (end == std::string_view::npos) end = path.size();
  std::string_view seg = path.substr(at, end - at);
  at = end < path.size() ? end + 1 : std::string_view::npos;
  return seg;
}

// Matches `path` against `pattern` segment by segment ("/" separated; the
// text before the first "/" is a segment too). A path's segment stands for
// its text with the %XX escapes decoded, so "/v1/%73end" is "/v1/send" and
// an escaped "/" stays within its segment; a broken escape matches nothing,
// nor does a "." or ".." segment as sent (a path its client did not
// resolve). A "{id}" segment takes any non-empty segment, decoded, into
// `id`. `escaped`: the path holds a "%".
bool Match(std::string_view pattern, std::string_view path, bool escaped, std::string& id) {
  // Without escapes or "{id}" the texts match when they are the same (a
  // pattern has no "." or ".." segment).
  const bool plain = !escaped;
  if (plain && pattern.find('{') == std::string_view::npos) return pattern == path;
  std::string decoded;
  size_t p = 0, x = 0;
  while (p != std::string_view::npos && x != std::string_view::npos) {
    std::string_view ps = NextSegment(pattern, p);
    std::string_view xs = NextSegment(path, x);
    if (xs == "." || xs == "..") return false;
    if (ps == "{id}") {
      if (xs.empty() || !Unescape(xs, id)) return false;
    } else if (plain || xs.find('%') == std::string_view::npos) {
      if (ps != xs) return false;
    } else if (!Unescape(xs, decoded) || ps != decoded) {
      return false;
    }
  }
  // Both ran out of segments together: the same number of them.
  return p == std::string_view::npos && x == std::string_view::npos;
}

// The one long text of a large body that its reader set aside instead of
// handing it to the JSON parser (see ReleasingIterator): the parser sees an
// empty text in its place, and the text goes into the body afterwards, in
// the body's own buffer.
struct Aside {
  bool armed = false;  // a text field's key was read: its value may be set aside
  bool taken = false;  // the reader skipped [begin, end) of the body
  size_t begin = 0, end = 0;
  nlohmann::json* slot = nullptr;  // the field's value in the body
  bool superseded = false;         // a later value of the same key replaced it
};

// Builds a body from its SAX events, checked against the route's BodySpec
// as they come: the first value that does not fit stops the parse, so
// neither deep nesting nor values of the wrong kind are ever built in
// memory; texts move from the parser into the body without a copy; list
// elements past a field's `max_items` + 1 are checked and dropped (the
// route still sees that the list is too long).
class CheckedBody {
 public:
  using Json = nlohmann::json;

  CheckedBody(Json& root, const BodySpec& spec, Aside* aside = nullptr) : root_(root), spec_(spec), aside_(aside) {}

  bool null() { return Scalar(Json(nullptr), /*text=*/false); }
  bool boolean(bool) { return false; }
  bool number_integer(Json::number_integer_t) { return false; }
  bool number_unsigned(Json::number_unsigned_t) { return false; }
  bool number_float(Json::number_float_t, const std::string&) { return false; }
  bool string(std::string& v) { return Scalar(Json(std::move(v)), /*text=*/true); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(/*object=*/true); }
  bool start_array(size_t) { return Open(/*object=*/false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Keys are taken in the order they come: each goes to its field (or
  // member), under the field's own name, so a later key for the same field
  // replaces the earlier value whatever its letter case.
  bool key(std::string& k) {
    if (frames_.back().kind == kBody) {
      const std::vector<BodyField>& fields = spec_.fields;
      auto f = std::find_if(fields.begin(), fields.end(), [&](const BodyField& x) { return k == x.name; });
      if (f == fields.end()) {
        f = std::find_if(fields.begin(), fields.end(),
                         [&](const BodyField& x) { return strict_json::KeyFolds(k, x.name); });
      }
      if (f == fields.end()) return false;
      field_ = &*f;
      key_ = f->name;
      if (aside_ != nullptr && !aside_->taken && f->kind == BodyField::kText) aside_->armed = true;
      return true;
    }
    // A member of an object of a list: one of the list's member names.
    const std::vector<std::string_view>& members = field_->members;
    auto m = std::find(members.begin(), members.end(), k);
    if (m == members.end()) {
      m = std::find_if(members.begin(), members.end(), [&](std::string_view n) { return strict_json::KeyFolds(k, n); });
    }
    if (m == members.end()) return false;
    member_ = *m;
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Where the next value goes.
  enum Kind {
    kBody,        // a member of the body object
    kTextList,    // an element of a text list
    kObjectList,  // an element of a list of objects
    kMember,      // a member of an object of such a list
  };
  struct Frame {
    Kind kind;
    Json* value;  // null while the frame is dropped
    size_t items = 0;
  };

  // Counts an element of the list being read; false when it is one past
  // the kept ones.
  bool Keep() {
    Frame& f = frames_.back();
    if (f.kind != kTextList && f.kind != kObjectList) return true;
    f.items++;
    return field_->max_items == 0 || f.items <= field_->max_items + 1;
  }

  // Where a value read now goes (null when it is dropped).
  Json* Slot() {
    Frame& f = frames_.back();
    if (f.value == nullptr) return nullptr;
    switch (f.kind) {
      case kBody:
        return &(*f.value)[key_];
      case kMember:
        return &(*f.value)[member_];
      case kTextList:
      case kObjectList:
        f.value->push_back(nullptr);
        return &f.value->back();
    }
    return nullptr;
  }

  // A text or null where the parse stands.
  bool Scalar(Json v, bool text) {
    if (frames_.empty()) return !text;  // a body of null reads as {}
    // A null for a field or member leaves it as it is: absent, or the value
    // an earlier key gave it. (In a list it is an element.)
    const Kind at = frames_.back().kind;
    if (!text && (at == kBody || at == kMember)) return true;
    if (text && (at == kObjectList || (at == kBody && field_->kind != BodyField::kText))) return false;
    if (!Keep()) return true;
    if (Json* slot = Slot()) {
      if (aside_ != nullptr && aside_->taken) {
        if (aside_->slot == nullptr && text) {
          aside_->slot = slot;  // the empty text the parser saw in place of the one set aside
        } else if (slot == aside_->slot) {
          aside_->superseded = true;
        }
      }
      *slot = std::move(v);
    }
    return true;
  }

  bool Open(bool object) {
    if (frames_.empty()) {
      if (!object) return false;
      root_ = Json::object();
      frames_.push_back(Frame{kBody, &root_});
      return true;
    }
    Kind next;
    Kind k = frames_.back().kind;
    if (k == kBody && !object && field_->kind == BodyField::kTextList) {
      next = kTextList;
    } else if (k == kBody && !object && field_->kind == BodyField::kObjectList) {
      next = kObjectList;
    } else if (k == kObjectList && object) {
      next = kMember;
    } else {
      return false;
    }
    Json* slot = Keep() ? Slot() : nullptr;
    if (slot != nullptr && aside_ != nullptr && slot == aside_->slot) aside_->superseded = true;
    if (slot != nullptr) *slot = object ? Json::object() : Json::array();
    frames_.push_back(Frame{next, slot});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  const BodySpec& spec_;
  Aside* aside_;
  std::vector<Frame> frames_;
  const BodyField* field_ = nullptr;
  std::string key_, member_;
};

// Walks a large body's text for the parser, front to back, and keeps the
// body from being held twice while it is read:
//   - a text field's value that is one run of base64 characters (none of
//     which JSON ever escapes, so the run is the value as it stands) of at
//     least kAsideFrom bytes is set aside: the parser is handed its closing
//     quote next and reads an empty text (the parser would otherwise hold
//     the text twice more, as its value and as the token it read);
//   - the pages the parser has passed are handed back to the system as it
//     goes (their bytes are never read again), except those of the text
//     set aside. Where the system has no MADV_DONTNEED they simply stay.
// The JSON is still read whole by the parser; the reader only chooses what
// it sees of one value whose extent is plain.
class ReleasingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReleasingIterator(char* base, char* at, char* end, Aside* aside)
      : base_(base), at_(at), end_(end), released_(base), aside_(aside) {}
  const char& operator*() const { return *at_; }
  ReleasingIterator& operator++() {
    const char c = *at_++;
    if (aside_->armed) Watch(c);
    if (at_ - released_ >= kStep) Release();
    return *this;
  }
  bool operator==(const ReleasingIterator& other) const { return at_ == other.at_; }

 private:
  static constexpr std::ptrdiff_t kStep = 1 << 20;
  static constexpr std::ptrdiff_t kAsideFrom = 1 << 20;

  static bool Base64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  }

  // After a text field's key: `c` was handed to the parser. Until the
  // value's first byte nothing is decided (the parser checks the colon and
  // the blanks); a value that is not a text ends the watch.
  void Watch(char c) {
    if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
    aside_->armed = false;
    if (c != '"') return;
    char* p = at_;
    while (p < end_ && Base64Char(*p)) ++p;
    if (p == end_ || *p != '"' || p - at_ < kAsideFrom) return;
    aside_->taken = true;
    aside_->begin = static_cast<size_t>(at_ - base_);
    aside_->end = static_cast<size_t>(p - base_);
    at_ = p;
    released_ = p;  // the text set aside keeps its pages
  }

  // Gives back the whole pages between the last release and the byte read
  // next.
  void Release() {
#ifdef MADV_DONTNEED
    static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(released_) + kPage - 1) & ~(kPage - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(at_) & ~(kPage - 1);
    if (to <= from) return;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released_ = reinterpret_cast<char*>(to);
#else
    released_ = at_;
#endif
  }

  char* base_;
  char* at_;
  char* end_;
  char* released_;  // the pages before it are given back
  Aside* aside_;
};

// Bodies from this size on give their pages back while they are parsed.
constexpr size_t kReleaseFrom = 8 * kMiB;

}  // namespace

bool requireToken(const Request& req, const std::string& token) {
  // The first in the order sent.
  std::string_view got = req.headers.First(http::field::authorization);
  constexpr std::string_view kScheme = "Bearer ";
  if (got.size() != kScheme.size() + token.size()) return false;
  // Both parts are compared whole, whatever the first one says.
  int differ = CRYPTO_memcmp(got.data(), kScheme.data(), kScheme.size());
  differ |= CRYPTO_memcmp(got.data() + kScheme.size(), token.data(), token.size());
  return differ == 0;
}

kit::Result<nlohmann::json> readJSONLimit(Request& req, const BodySpec& spec) {
  // At most `limit` bytes: a value that ends within them is read whatever
  // follows; one they cut off is malformed.
  auto body = req.ReadBody(spec.limit);
  if (!body.ok()) return ErrBadJSON;
  std::string& text = *body;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return ErrEmptyBody;
  // A byte-order mark is no JSON value (the parser would skip it).
  if (text.rfind("\xef\xbb\xbf", 0) == 0) return ErrBadJSON;
  nlohmann::json j;
  Aside aside;
  const bool large = text.size() >= kReleaseFrom;
  CheckedBody checked(j, spec, large ? &aside : nullptr);
  try {
    // Reads the first value only; whatever follows it is not looked at.
    bool parsed = false;
    if (large) {
      char* at = text.data();
      char* end = at + text.size();
      parsed =
          nlohmann::json::sax_parse(ReleasingIterator(at, at, end, &aside), ReleasingIterator(at, end, end, &aside),
                                    &checked, nlohmann::json::input_format_t::json, /*strict=*/false);
    } else {
      parsed = nlohmann::json::sax_parse(text, &checked, nlohmann::json::input_format_t::json, /*strict=*/false);
    }
    if (!parsed) return ErrBadJSON;
  } catch (const std::exception&) {
    return ErrBadJSON;
  }
  if (aside.slot != nullptr && !aside.superseded) {
    // The text set aside becomes its field's value in the body's buffer.
    text.erase(0, aside.begin);
    text.resize(aside.end - aside.begin);
    *aside.slot = std::move(text);
  }
  if (j.is_null()) return nlohmann::json::object();
  return j;
}

namespace {

void JSONHead(Response& res, int status) {
  res.status = status;
  res.headers.reserve(res.headers.size() + 2);
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  res.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

void writeJSON(Response& res, int status, const OrderedJson& value) {
  JSONHead(res, status);
  res.body = EncodeJSON(value);
  res.body += '\n';
}

void WriteJSONText(Response& res, int status, const std::string& text) {
  JSONHead(res, status);
  // Into the body's own buffer: a Response the server reuses keeps its
  // capacity.
  res.body.assign(text);
}

Answer OK(OrderedJson body) { return Answer{200, std::move(body), nullptr}; }

Answer OKTrue() {
  OrderedJson j = OrderedJson::object();
  j["ok"] = true;
  return OK(std::move(j));
}

Answer Failure(int status, std::string_view text) { return Answer{status, ErrorBody(text), nullptr}; }

Answer Failure(int status, const kit::Error& err) { return Failure(status, err.text()); }

std::string TakeText(nlohmann::json& body, std::string_view field) {
  auto* v = const_cast<nlohmann::json*>(strict_json::Find(body, field));
  if (v == nullptr || !v->is_string()) return "";
  return std::move(v->get_ref<std::string&>());
}

namespace {

// The steps every route shares, in order: the bearer check, the body, the
// route's own work, the answer.
void Serve(const Route& route, Request& req, Response& res, const std::string& id, const std::string& token) {
  if (route.needs_token && !requireToken(req, token)) return writeJSON(res, 401, ErrorBody("unauthorized"));
  nlohmann::json body;
  auto read_body = [&]() -> kit::Error {
    auto read = readJSONLimit(req, *route.body);
    if (!read.ok()) return read.error();
    body = std::move(*read);
    return {};
  };
  Call call{id, body, nullptr};
  if (route.body && route.body_read_by_handler) {
    call.read_body = read_body;
  } else if (route.body) {
    if (kit::Error err = read_body()) return writeJSON(res, 400, ErrorBody(err.text()));
  }
  Answer answer = route.serve(call);
  if (answer.text) return WriteJSONText(res, answer.status, *answer.text);
  writeJSON(res, answer.status, answer.body);
}

// The router's own answers, in plain text.
void NotFoundOrNotAllowed(Response& res, std::vector<std::string> allow) {
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (allow.empty()) {
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  std::sort(allow.begin(), allow.end());
  std::string list;
  for (const std::string& m : allow) list += (list.empty() ? "" : ", ") + m;
  res.status = 405;
  res.headers.emplace_back("Allow", list);
  res.body = "Method Not Allowed\n";
}

}  // namespace

HTTPHandler newHTTPHandler(std::shared_ptr<Gateway> gw, std::string token) {
  auto routes = std::make_shared<std::vector<Route>>();
  AddLinkRoutes(*routes, gw);
  AddDebugRoutes(*routes, gw);
  AddGroupRoutes(*routes, gw);
  AddInboxRoutes(*routes, gw);
  AddSendRoutes(*routes, gw);
  return [routes, token = std::move(token)](Request& req, Response& res) {
    std::vector<std::string> allow;
    std::string id;
    const bool escaped = req.path.find('%') != std::string::npos;
    for (const Route& r : *routes) {
      if (!Match(r.pattern, req.path, escaped, id)) continue;
      if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
        return Serve(r, req, res, id, token);
      }
      allow.push_back(r.method);
      if (r.method == "GET") allow.push_back("HEAD");
    }
    NotFoundOrNotAllowed(res, std::move(allow));
  };
}

bool AnswersAtOnce(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return req.path == "/health" || req.path == "/v1/status";
}

}  // namespace chatrelay
