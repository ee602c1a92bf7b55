/*
 * Converts JIDs to and from text, derives Signal addresses and database values from them, and
 * recognises bots. ParseJID is the single reader: UnmarshalText calls it, and Scan goes through
 * UnmarshalText, so their rules cannot drift apart. Both build a separate JID first and assign it
 * on success, which keeps the target intact after a failure. The server carries the most meaning:
 * an empty one makes the whole JID empty, and four known ones override RawAgent.
 */
#include "chatlane/types/jid.h"

#include <charconv>
#include <limits>
#include <vector>

#include "kit/format.h"

namespace chatlane::types {

std::string SignalAddress::String() const { return Name + ":" + std::to_string(DeviceID); }

JID NewJID(std::string_view user, std::string_view server) {
  JID j;
  j.User = std::string(user);
  j.Server = std::string(server);
  return j;
}

// For agents 1, 128 and 129 the server alone carries the agent and RawAgent stays 0; ActualAgent
// maps the server back. Agent 128 gives "hosted" with RawAgent 0, and ActualAgent returns 128
// again.
JID NewADJID(std::string_view user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::string(user);
  j.Device = device;
  switch (agent) {
    case 1:
      j.Server = std::string(HiddenUserServer);
      break;
    case 128:
      j.Server = std::string(HostedServer);
      break;
    case 129:
      j.Server = std::string(HostedLIDServer);
      break;
    // Agent 0 lands here too and gives an ordinary user JID; agent 5 is kept as RawAgent 5.
    default:
      j.Server = std::string(DefaultUserServer);
      j.RawAgent = agent;
      break;
  }
  return j;
}

std::string JID::String() const {
  // Without a server the user is dropped from the text as well: user "u" with an empty server
  // prints as "".
  if (Server.empty()) return "";
  // An agent forces the device to be printed even when it is 0, as in "u.5:0@server".
  if (RawAgent != 0) {
    return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
  }
  if (Device != 0) return User + ":" + std::to_string(Device) + "@" + Server;
  // ParseJID reads a text without "@" as a bare server, so this form survives a round trip.
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const {
  return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
}

// A known server wins over RawAgent: agent 2 on the default user server yields 0. RawAgent counts
// for the remaining servers, such as "msgr".
uint8_t JID::ActualAgent() const {
  if (Server == DefaultUserServer) return 0;
  if (Server == HiddenUserServer) return 1;
  if (Server == HostedServer) return 128;
  if (Server == HostedLIDServer) return 129;
  return RawAgent;
}

// The suffix keeps equal user names on different servers apart in the Signal store: user 123 gives
// "123" on the default server but "123_1" on "lid".
std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return User + "_" + std::to_string(agent);
}

types::SignalAddress JID::SignalAddress() const { return types::SignalAddress{SignalAddressUser(), Device}; }

bool JID::IsBot() const {
  if (Server == DefaultUserServer && Device == 0 && MatchesBotNumberPattern(User)) return true;
  return Server == BotServer;
}

// Integrator is kept; just the agent and device are cleared.
JID JID::ToNonAD() const {
  JID j = *this;
  j.RawAgent = 0;
  j.Device = 0;
  return j;
}

uint64_t JID::UserInt() const {
  if (User.empty()) return 0;
  uint64_t v = 0;
  // Checked up front because from_chars stops at the first non-digit and would read "12a" as 12.
  for (char c : User) {
    if (c < '0' || c > '9') return 0;
  }
  auto [ptr, ec] = std::from_chars(User.data(), User.data() + User.size(), v);
  (void)ptr;
  // from_chars leaves v at 0 on overflow, which would look like a user that is not a number.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

kit::Error JID::UnmarshalText(std::string_view text) {
  auto parsed = ParseJID(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return {};
}

std::optional<std::string> JID::Value() const {
  if (IsEmpty()) return std::nullopt;
  return String();
}

namespace {

// The case numbers are positions in SQLValue, so reordering that variant would mislabel the error
// of Scan. Position 0, the NULL kind, falls through to "<nil>".
std::string_view SQLKindName(const SQLValue& v) {
  switch (v.index()) {
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    case 4:
      return "[]uint8";
  }
  return "<nil>";
}

// Yields at least one part and keeps empty ones: "u:" gives "u" and "". The parts are views into
// s, so the text behind s must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number with an optional sign that must fit in [0, max].
kit::Result<uint32_t> ParseBoundedNumber(std::string_view text, uint32_t max) {
  // The sign is stripped from a copy, so the errors below quote the text as it was given.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kit::Errorf("parsing %q: %w", text, ErrNumberSyntax);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return kit::Errorf("parsing %q: %w", text, ErrNumberSyntax);
    // Once past max, v stops growing and cannot wrap, but the loop goes on so that a later letter
    // still counts as a syntax error. With max 255, "256" runs through 2 and 25, then overflows at
    // 256.
    if (!overflow) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > max) overflow = true;
    }
  }
  // "-0" passes as 0, while "-1" is out of range.
  if (overflow || (negative && v != 0)) return kit::Errorf("parsing %q: %w", text, ErrNumberRange);
  return static_cast<uint32_t>(v);
}

kit::Error DeviceError(const kit::Error& cause) { return kit::Errorf("failed to parse device from JID: %w", cause); }

}  // namespace

kit::Error JID::Scan(const SQLValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* b = std::get_if<SQLBlob>(&value)) {
    text = b->data;
  } else {
    return kit::Errorf("unsupported type %s for scanning JID", SQLKindName(value));
  }
  return UnmarshalText(text);
}

kit::Result<JID> ParseJID(std::string_view text, JID* partial) {
  JID j;
  // Captures j by reference, so partial receives its state at the moment of failure: "u.3:y@x"
  // leaves user "u" and agent 3 with device 0.
  auto fail = [&](kit::Error err) -> kit::Result<JID> {
    if (partial != nullptr) *partial = j;
    return err;
  };
  // Parts after a second "@" are ignored: "a@b@c" becomes user "a" on server "b".
  std::vector<std::string_view> parts = Split(text, '@');
  // The whole text is the server here; an empty text therefore parses to the empty JID without an
  // error.
  if (parts.size() == 1) {
    j.Server = std::string(text);
    return j;
  }
  std::string_view user = parts[0];
  // Stored unsplit first, so a failed dot or colon count reports the whole user; a good split
  // replaces it below.
  j.User = std::string(user);
  j.Server = std::string(parts[1]);
  // Dots are tested before colons because the agent form may hold both: "u.2:3" splits into "u"
  // and "2:3", then into agent 2 and device 3.
  if (user.find('.') != std::string_view::npos) {
    std::vector<std::string_view> dots = Split(user, '.');
    if (dots.size() != 2) return fail(ErrJIDDots);
    j.User = std::string(dots[0]);
    std::vector<std::string_view> colons = Split(dots[1], ':');
    if (colons.size() > 2) return fail(ErrJIDColons);
    auto agent = ParseBoundedNumber(colons[0], 255);
    if (!agent.ok()) return fail(DeviceError(agent.error()));
    j.RawAgent = static_cast<uint8_t>(*agent);
    if (colons.size() == 2) {
      auto device = ParseBoundedNumber(colons[1], 65535);
      if (!device.ok()) return fail(DeviceError(device.error()));
      j.Device = static_cast<uint16_t>(*device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    std::vector<std::string_view> colons = Split(user, ':');
    if (colons.size() != 2) return fail(ErrJIDColons);
    j.User = std::string(colons[0]);
    auto device = ParseBoundedNumber(colons[1], 65535);
    if (!device.ok()) return fail(DeviceError(device.error()));
    j.Device = static_cast<uint16_t>(*device);
  }
  return j;
}

// Covers the same five fields as operator==, so equal JIDs hash alike. Each step depends on the
// hash so far, so swapping the agent and device values normally changes the result.
size_t JIDHash::operator()(const JID& j) const noexcept {
  size_t h = std::hash<std::string>{}(j.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(j.RawAgent);
  mix(j.Device);
  mix(j.Integrator);
  mix(std::hash<std::string>{}(j.Server));
  return h;
}

// The pattern ^1313555\d{4}$|^131655500\d{2}$, matched by hand: std::regex
// costs far more per call, and this runs for every JID IsBot sees.
bool MatchesBotNumberPattern(std::string_view user) {
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // The fixed length lets the code below skip counting: 7 prefix characters leave 4 digits, and 9
  // leave 2. The two prefixes differ at the fourth character, so a match on the first can return
  // at once.
  if (user.size() != 11) return false;
  if (user.substr(0, 7) == "1313555") return digits(user.substr(7));
  if (user.substr(0, 9) == "131655500") return digits(user.substr(9));
  return false;
}

const std::unordered_map<JID, JID, JIDHash>& BotPhoneJIDs() {
  // The service maps each of its bots to a phone number; only these rows are
  // known here. A bot that is not listed is acknowledged under its own JID.
  static const auto* table = [] {
    static const std::pair<const char*, const char*> kRows[] = {
        {"867051314767696", "13135550002"},
        {"1061492271844689", "13135550005"},
        {"491811473512352", "13165550064"},
    };
    // Allocated and not deleted, so the returned reference stays valid while other statics are
    // destroyed at exit.
    auto* m = new std::unordered_map<JID, JID, JIDHash>();
    // Keys have agent and device 0, so a bot JID with a device number misses; apply ToNonAD before
    // the lookup.
    for (const auto& [bot, phone] : kRows) m->emplace(NewJID(bot, BotServer), NewJID(phone, DefaultUserServer));
    return m;
  }();
  return *table;
}

}  // namespace chatlane::types
