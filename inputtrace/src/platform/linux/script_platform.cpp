#include "inputtrace/src/platform/linux/script_platform.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "kit/format.h"

namespace inputtrace::platform {

namespace scripted {

namespace {

using std::chrono::nanoseconds;

class ScriptedEvent final : public TapEvent {
 public:
  uint32_t type = 0;
  Point at;
  uint64_t modifier_flags = 0;
  std::map<int, int64_t> fields;
  std::vector<char16_t> units;
  std::optional<size_t> reported_length;

  Point location() const override { return at; }
  int64_t integer_field(int field) const override {
    auto it = fields.find(field);
    return it == fields.end() ? 0 : it->second;
  }
  uint64_t flags() const override { return modifier_flags; }
  size_t unicode_string(char16_t* out, size_t capacity) const override {
    for (size_t i = 0; i < units.size() && i < capacity; ++i) out[i] = units[i];
    return reported_length.value_or(units.size());
  }
};

struct SetTrusted {
  bool on;
};
struct SetDisplay {
  DisplayInfo display;
};
struct SetFront {
  bool present;  // false: no application is frontmost
  FrontApp app;
};
struct SetSecure {
  bool on;
};
struct SetClock {
  nanoseconds at;
};
struct RefuseTap {};
struct RefuseSource {};
struct Deliver {
  ScriptedEvent event;
};
struct EndSlice {
  RunLoopResult result;
};
using Step =
    std::variant<SetTrusted, SetDisplay, SetFront, SetSecure, SetClock, RefuseTap, RefuseSource, Deliver, EndSlice>;

class ScriptedTap final : public EventTap {
 public:
  ScriptedTap(uint64_t mask, TapHandler handler, void* context) : mask(mask), handler(handler), context(context) {}
  void enable(bool on) override { enabled = on; }

  uint64_t mask;
  TapHandler handler;
  void* context;
  bool enabled = false;
  bool in_run_loop = false;
};

class ScriptedSource final : public RunLoopSource {
 public:
  explicit ScriptedSource(std::weak_ptr<ScriptedTap> tap) : tap_(std::move(tap)) {}
  ~ScriptedSource() override {
    if (auto tap = tap_.lock()) tap->in_run_loop = false;
  }
  void add_to_current_run_loop() override {
    if (auto tap = tap_.lock()) tap->in_run_loop = true;
  }

 private:
  std::weak_ptr<ScriptedTap> tap_;
};

class ScriptPlatform final : public Platform {
 public:
  explicit ScriptPlatform(std::vector<Step> steps, bool trusted) : steps_(std::move(steps)), trusted_(trusted) {
    // What comes before the first event or slice describes the system as the
    // recorder finds it on start.
    while (next_ < steps_.size() && !std::holds_alternative<Deliver>(steps_[next_]) &&
           !std::holds_alternative<EndSlice>(steps_[next_])) {
      apply(steps_[next_++]);
    }
  }

  bool is_process_trusted() override { return trusted_; }
  DisplayInfo main_display() override { return display_; }
  std::optional<FrontApp> query_front_app() override { return front_; }
  bool secure_event_input_enabled() override { return secure_; }

  std::shared_ptr<EventTap> create_event_tap(uint64_t mask, TapHandler handler, void* context) override {
    if (refuse_tap_) return nullptr;
    auto tap = std::make_shared<ScriptedTap>(mask, handler, context);
    tap_ = tap;
    return tap;
  }

  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& /*tap*/) override {
    if (refuse_source_) return nullptr;
    return std::make_unique<ScriptedSource>(tap_);
  }

  // Slices take no real time: each plays the script up to its "slice" line.
  RunLoopResult run_loop_slice(double /*seconds*/) override {
    while (next_ < steps_.size()) {
      const Step& step = steps_[next_++];
      if (const auto* end = std::get_if<EndSlice>(&step)) return end->result;
      apply(step);
    }
    return RunLoopResult::kFinished;  // a run loop left without sources
  }

  nanoseconds uptime() override {
    if (clock_) return *clock_;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  }

 private:
  void apply(const Step& step) {
    struct Apply {
      ScriptPlatform& p;
      void operator()(const SetTrusted& s) { p.trusted_ = s.on; }
      void operator()(const SetDisplay& s) { p.display_ = s.display; }
      void operator()(const SetFront& s) {
        if (s.present) {
          p.front_ = s.app;
        } else {
          p.front_.reset();
        }
      }
      void operator()(const SetSecure& s) { p.secure_ = s.on; }
      void operator()(const SetClock& s) { p.clock_ = s.at; }
      void operator()(const RefuseTap&) { p.refuse_tap_ = true; }
      void operator()(const RefuseSource&) { p.refuse_source_ = true; }
      void operator()(const Deliver& d) { p.deliver(d.event); }
      void operator()(const EndSlice&) {}
    };
    std::visit(Apply{*this}, step);
  }

  void deliver(const ScriptedEvent& event) {
    auto tap = tap_.lock();
    if (!tap || !tap->in_run_loop) return;
    if (event.type == 0xFFFFFFFE || event.type == 0xFFFFFFFF) {
      tap->enabled = false;  // the system turns the tap off, then says so
    } else if (!tap->enabled) {
      return;  // a disabled tap sees nothing
    } else if (event.type >= 64 || (tap->mask & (uint64_t{1} << event.type)) == 0) {
      return;  // not a type the tap asked for
    }
    tap->handler(tap->context, event.type, event);
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  bool trusted_;
  DisplayInfo display_;
  std::optional<FrontApp> front_;
  bool secure_ = false;
  std::optional<nanoseconds> clock_;
  bool refuse_tap_ = false;
  bool refuse_source_ = false;
  std::weak_ptr<ScriptedTap> tap_;
};

// ---- the script language ----

const std::map<std::string, uint32_t, std::less<>> kEventTypes = {
    {"left-down", 1},
    {"left-up", 2},
    {"right-down", 3},
    {"right-up", 4},
    {"left-drag", 6},
    {"right-drag", 7},
    {"key", 10},
    {"scroll", 22},
    {"other-down", 25},
    {"other-up", 26},
    {"other-drag", 27},
    {"mouse-moved", 5},
    {"key-up", 11},
    {"flags-changed", 12},
    {"disabled-timeout", 0xFFFFFFFE},
    {"disabled-user", 0xFFFFFFFF},
};

const std::map<std::string, int, std::less<>> kFieldNames = {
    {"clicks", 1}, {"button", 3}, {"repeat", 8}, {"keycode", 9}, {"dy", 96}, {"dx", 97},
};

std::optional<int64_t> parse_int(std::string_view s) {
  std::string text(s);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_uint(std::string_view s) {
  std::string text(s);
  if (text.empty() || text[0] == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view s) {
  std::string text(s);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes let a value hold blanks and any byte.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<char16_t> utf16_from_utf8(std::string_view s) {
  std::vector<char16_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view origin) : origin_(origin) {}

  kit::Result<std::vector<Step>> parse(std::string_view script) {
    std::vector<Step> steps;
    std::istringstream in{std::string(script)};
    std::string line;
    while (std::getline(in, line)) {
      ++line_no_;
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.empty()) continue;
      auto step = parse_line(w);
      if (!step.ok()) return step.error();
      steps.push_back(std::move(*step));
    }
    return steps;
  }

 private:
  kit::Error fail(std::string_view why) const {
    return kit::NewError(kit::Sprintf("roteiro %s, linha %d: %s", origin_, line_no_, why));
  }

  kit::Result<bool> on_off(const std::vector<std::string>& w, std::string_view on, std::string_view off) const {
    if (w.size() == 2 && w[1] == on) return true;
    if (w.size() == 2 && w[1] == off) return false;
    return fail(kit::Sprintf("use \"%s %s\" ou \"%s %s\"", w[0], on, w[0], off));
  }

  kit::Result<Step> parse_line(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    if (verb == "trusted") return Step{SetTrusted{TRY(on_off(w, "yes", "no"))}};
    if (verb == "secure") return Step{SetSecure{TRY(on_off(w, "on", "off"))}};
    if (verb == "display") return parse_display(w);
    if (verb == "front") return parse_front(w);
    if (verb == "clock") {
      auto s = w.size() == 2 ? parse_double(w[1]) : std::nullopt;
      if (!s || *s < 0) return fail("use \"clock SEGUNDOS\"");
      return Step{SetClock{nanoseconds(std::llround(*s * 1e9))}};
    }
    if (verb == "tap" && w.size() == 2 && w[1] == "refuse") return Step{RefuseTap{}};
    if (verb == "source" && w.size() == 2 && w[1] == "refuse") return Step{RefuseSource{}};
    if (verb == "slice") return parse_slice(w);
    if (verb == "event") return parse_event(w);
    return fail(kit::Sprintf("linha desconhecida: %s", verb));
  }

  kit::Result<Step> parse_display(const std::vector<std::string>& w) const {
    if (w.size() != 7) return fail("use \"display OX OY LARGURA ALTURA PIXELSX PIXELSY\"");
    auto ox = parse_double(w[1]), oy = parse_double(w[2]), width = parse_double(w[3]), height = parse_double(w[4]);
    auto pw = parse_int(w[5]), ph = parse_int(w[6]);
    if (!ox || !oy || !width || !height || !pw || !ph) return fail("número inválido em display");
    return Step{SetDisplay{DisplayInfo{*ox, *oy, *width, *height, *pw, *ph}}};
  }

  kit::Result<Step> parse_front(const std::vector<std::string>& w) const {
    if (w.size() == 2 && w[1] == "none") return Step{SetFront{false, {}}};
    // A name or bundle left out is one the system reports as missing.
    const char* name = nullptr;
    const char* bundle = nullptr;
    std::string name_text, bundle_text;
    std::optional<int64_t> pid;
    for (size_t i = 1; i < w.size(); ++i) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return fail(kit::Sprintf("esperado chave=valor: %s", w[i]));
      std::string_view key(w[i].data(), eq);
      auto value = percent_decode(std::string_view(w[i]).substr(eq + 1));
      if (!value) return fail(kit::Sprintf("escape inválido: %s", w[i]));
      if (key == "pid") {
        pid = parse_int(*value);
        if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) return fail("pid inválido");
      } else if (key == "name") {
        name_text = *value;
        name = name_text.c_str();
      } else if (key == "bundle") {
        bundle_text = *value;
        bundle = bundle_text.c_str();
      } else {
        return fail(kit::Sprintf("chave desconhecida: %s", key));
      }
    }
    if (!pid) return fail("front precisa de pid=");
    FrontApp app{text_from_utf8(name, name_text.size()), text_from_utf8(bundle, bundle_text.size()),
                 static_cast<int32_t>(*pid)};
    return Step{SetFront{true, std::move(app)}};
  }

  kit::Result<Step> parse_slice(const std::vector<std::string>& w) const {
    if (w.size() == 1) return Step{EndSlice{RunLoopResult::kTimedOut}};
    if (w.size() == 2) {
      if (w[1] == "timeout") return Step{EndSlice{RunLoopResult::kTimedOut}};
      if (w[1] == "handled") return Step{EndSlice{RunLoopResult::kHandledSource}};
      if (w[1] == "finished") return Step{EndSlice{RunLoopResult::kFinished}};
      if (w[1] == "stopped") return Step{EndSlice{RunLoopResult::kStopped}};
    }
    return fail("use \"slice [timeout|handled|finished|stopped]\"");
  }

  kit::Result<Step> parse_event(const std::vector<std::string>& w) const {
    if (w.size() < 2) return fail("event precisa de um tipo");
    ScriptedEvent e;
    if (auto it = kEventTypes.find(w[1]); it != kEventTypes.end()) {
      e.type = it->second;
    } else if (auto n = parse_uint(w[1]); n && *n <= UINT32_MAX) {
      e.type = static_cast<uint32_t>(*n);
    } else {
      return fail(kit::Sprintf("tipo de evento desconhecido: %s", w[1]));
    }
    for (size_t i = 2; i < w.size(); ++i) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return fail(kit::Sprintf("esperado chave=valor: %s", w[i]));
      std::string key = w[i].substr(0, eq);
      std::string value = w[i].substr(eq + 1);
      bool ok = true;
      if (key == "x" || key == "y") {
        auto d = parse_double(value);
        ok = d.has_value();
        (key == "x" ? e.at.x : e.at.y) = d.value_or(0);
      } else if (key == "flags") {
        auto f = parse_uint(value);
        ok = f.has_value();
        e.modifier_flags = f.value_or(0);
      } else if (key == "text") {
        auto t = percent_decode(value);
        ok = t.has_value();
        if (ok) e.units = utf16_from_utf8(*t);
      } else if (key == "units") {
        e.units.clear();
        std::istringstream list(value);
        for (std::string unit; ok && std::getline(list, unit, ',');) {
          auto u = parse_uint(unit);
          ok = u && *u <= 0xFFFF;
          if (ok) e.units.push_back(static_cast<char16_t>(*u));
        }
      } else if (key == "length") {
        auto n = parse_uint(value);
        ok = n.has_value();
        e.reported_length = n.value_or(0);
      } else {
        int field = -1;
        if (auto it = kFieldNames.find(key); it != kFieldNames.end()) {
          field = it->second;
        } else if (key.size() > 1 && key[0] == 'f') {
          auto n = parse_int(key.substr(1));
          if (n && *n >= 0 && *n < 1000) field = static_cast<int>(*n);
        }
        if (field < 0) return fail(kit::Sprintf("chave desconhecida: %s", key));
        auto v = parse_int(value);
        ok = v.has_value();
        e.fields[field] = v.value_or(0);
      }
      if (!ok) return fail(kit::Sprintf("valor inválido: %s", w[i]));
    }
    return Step{Deliver{std::move(e)}};
  }

  std::string origin_;
  int line_no_ = 0;
};

}  // namespace

kit::Result<std::unique_ptr<Platform>> parse_script(std::string_view script, std::string_view origin) {
  Parser parser(origin);
  auto steps = TRY(parser.parse(script));
  return std::unique_ptr<Platform>(std::make_unique<ScriptPlatform>(std::move(steps), true));
}

std::unique_ptr<Platform> unscripted_platform() { return std::make_unique<ScriptPlatform>(std::vector<Step>{}, false); }

}  // namespace scripted

kit::Result<std::unique_ptr<Platform>> make_platform() {
  const char* path = std::getenv(scripted::kScriptVariable);
  if (path == nullptr || *path == '\0') return scripted::unscripted_platform();
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::NewError(kit::Sprintf("não foi possível ler o roteiro %s", path));
  std::ostringstream text;
  text << in.rdbuf();
  return scripted::parse_script(text.str(), path);
}

}  // namespace inputtrace::platform
