// The reporting field tree, the content extraction and the token node.
#include "chatlane/send/reportingtoken.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/msgsecret.h"
#include "chatlane/send/protowire.h"
#include "kit/crypto/crypto.h"

namespace chatlane::send {

namespace {

// The tree as the service defines it: per entry its field number ("f"),
// "m" for a field that holds a whole message, and "s" for the kept
// subfields. The trailing newline belongs to the text.
constexpr std::string_view kReportingFieldTreeJSON =
    R"([{"f":1},{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},)"
    R"({"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},)"
    R"({"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},)"
    R"({"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},)"
    R"({"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},)"
    R"({"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},)"
    R"({"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":37,"s":[{"f":1,"m":true}]},)"
    R"({"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},)"
    R"({"f":53,"s":[{"f":1,"m":true}]},)"
    R"({"f":55,"s":[{"f":1,"m":true}]},)"
    R"({"f":58,"s":[{"f":1,"m":true}]},)"
    R"({"f":59,"s":[{"f":1,"m":true}]},)"
    R"({"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},)"
    R"({"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},)"
    R"({"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},)"
    R"({"f":74,"s":[{"f":1,"m":true}]},)"
    R"({"f":87,"s":[{"f":1,"m":true}]},)"
    R"({"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},)"
    R"({"f":92,"s":[{"f":1,"m":true}]},)"
    R"({"f":93,"s":[{"f":1,"m":true}]},)"
    R"({"f":94,"s":[{"f":1,"m":true}]}])"
    "\n";

// Recurses through "s" to any depth. A missing "f" makes at() throw, which ParseTree turns into an
// abort; a missing "m" or "s" leaves the defaults, false and no subfields.
reportingField ParseField(const nlohmann::json& j) {
  reportingField f;
  f.FieldNumber = j.at("f").get<int>();
  if (auto m = j.find("m"); m != j.end()) f.IsMessage = m->get<bool>();
  if (auto s = j.find("s"); s != j.end()) {
    for (const auto& sub : *s) f.Subfields.push_back(ParseField(sub));
  }
  return f;
}

std::vector<reportingField> ParseTree() {
  // The embedded text always parses; a failure is a broken build.
  try {
    std::vector<reportingField> tree;
    for (const auto& entry : nlohmann::json::parse(kReportingFieldTreeJSON)) tree.push_back(ParseField(entry));
    return tree;
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

// Reads an unsigned varint at `pos`; false at the end of the input or for
// one longer than 64 bits.
bool ReadVarint(std::string_view in, size_t& pos, uint64_t& out) {
  // Low groups come first: the bytes AC 02 give 0x2c + (2 << 7) = 44 + 256 = 300. `out` is written
  // only on success, but `pos` has moved past the bytes read even on failure.
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[pos++]);
    // Nine bytes fill 63 bits, so the tenth has room for one. A larger value there would either
    // overflow or announce an eleventh byte.
    if (shift == 63 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// The two failures are kept apart because the caller treats them differently: after kTruncated it
// returns what it has kept so far, after kGroup it returns nothing for the level.
enum class ValueRead { kOk, kTruncated, kGroup };

// Moves `pos` past the value of a field of `wire_type`; `value_start` is set
// to the start of a length-delimited payload. A value that runs past the
// input is kTruncated (it ends the reading like an unreadable tag); the
// group wire types (and 6, 7) are kGroup.
ValueRead ReadValue(std::string_view in, uint64_t wire_type, size_t& pos, size_t& value_start) {
  switch (wire_type) {
    case 0: {
      uint64_t ignored = 0;
      return ReadVarint(in, pos, ignored) ? ValueRead::kOk : ValueRead::kTruncated;
    }
    case 1:
    case 5: {
      const size_t n = wire_type == 1 ? 8 : 4;
      // Compares with the bytes left instead of adding to `pos`; `pos` never exceeds the size, so
      // the subtraction cannot wrap.
      if (in.size() - pos < n) return ValueRead::kTruncated;
      pos += n;
      return ValueRead::kOk;
    }
    case 2: {
      uint64_t len = 0;
      // The length is compared as a 64-bit number before it is narrowed, so a huge one is rejected
      // here and cannot wrap `pos`.
      if (!ReadVarint(in, pos, len) || len > in.size() - pos) return ValueRead::kTruncated;
      value_start = pos;
      pos += static_cast<size_t>(len);
      return ValueRead::kOk;
    }
    default:
      return ValueRead::kGroup;
  }
}

// One kept field: Bytes is its complete encoding, tag included, and Num serves only as the sort
// key.
struct field {
  uint64_t Num = 0;
  std::string Bytes;
};

// The first entry with the number wins. A negative FieldNumber is ruled out before the cast, which
// would turn it into a huge unsigned number.
const reportingField* FindEntry(const std::vector<reportingField>& fields, uint64_t num) {
  for (const auto& f : fields) {
    if (f.FieldNumber >= 0 && static_cast<uint64_t>(f.FieldNumber) == num) return &f;
  }
  return nullptr;
}

}  // namespace

std::string_view ReportingFieldTreeJSON() { return kReportingFieldTreeJSON; }

// Initialisation of a function-local static runs once even under concurrent first calls, and the
// returned reference stays valid for later callers.
const std::vector<reportingField>& reportingFieldTree() {
  static const std::vector<reportingField> kTree = ParseTree();
  return kTree;
}

// Only the top-level fields of `msg` are tested; a reaction nested inside another message is not
// looked for.
bool shouldIncludeReportingToken(bool enabled, const WAWebProtobufsE2E::Message& msg) {
  return enabled && !msg.has_reactionmessage() && !msg.has_encreactionmessage() && !msg.has_enceventresponsemessage() &&
         !msg.has_pollupdatemessage();
}

// Works on one level and calls itself for nested messages with the matching entry's Subfields.
// Fields are collected first and joined after sorting, so the result does not depend on the order
// in which an encoder wrote differently numbered fields.
std::string extractReportingTokenContent(std::string_view encoding, const std::vector<reportingField>& fields) {
  std::vector<field> kept;
  size_t pos = 0;
  while (pos < encoding.size()) {
    const size_t start = pos;
    uint64_t tag = 0;
    if (!ReadVarint(encoding, pos, tag)) break;
    const uint64_t num = tag >> 3;
    const uint64_t wire_type = tag & 7;
    const reportingField* entry = FindEntry(fields, num);
    size_t value_start = pos;
    // The value is read before the entry is tested: a field the tree does not name must still be
    // stepped over, and a group wire type in such a field empties the level too.
    const ValueRead read = ReadValue(encoding, wire_type, pos, value_start);
    if (read == ValueRead::kGroup) return std::string();
    if (read == ValueRead::kTruncated) break;
    if (entry == nullptr) continue;
    if (wire_type == 2 && (entry->IsMessage || !entry->Subfields.empty())) {
      std::string inner =
          extractReportingTokenContent(encoding.substr(value_start, pos - value_start), entry->Subfields);
      // A nested level that met a group comes back empty as well, so it costs only this field and
      // the outer level reads on.
      if (inner.empty()) continue;
      field f{num, std::string()};
      AppendVarint(f.Bytes, tag);
      // The length is written anew because the payload may have shrunk: an extended text of 21
      // bytes whose quoted message (5 bytes) is left out goes from 32 15 to 32 10.
      AppendVarint(f.Bytes, inner.size());
      f.Bytes += inner;
      kept.push_back(std::move(f));
    } else {
      // Copied from `start`, so the tag and value keep the exact bytes they had in the input.
      kept.push_back(field{num, std::string(encoding.substr(start, pos - start))});
    }
  }
  // Stability matters for repeated fields: entries with equal numbers must stay in encoding order,
  // or the digest would change.
  std::stable_sort(kept.begin(), kept.end(), [](const field& a, const field& b) { return a.Num < b.Num; });
  std::string out;
  for (const auto& f : kept) out += f.Bytes;
  return out;
}

std::string getReportingToken(std::string_view encoding) {
  return extractReportingTokenContent(encoding, reportingFieldTree());
}

// `encoding` and `msg` must describe the same message: the content comes from the first, the
// secret from the second. An unset secret would read as an empty string rather than fail, hence
// the precondition on the caller.
binary::Node getMessageReportingToken(std::string_view encoding, const WAWebProtobufsE2E::Message& msg,
                                      const std::string& id, const types::JID& sender, const types::JID& remote) {
  const MsgSecretKey key =
      generateMsgSecretKey(kMsgSecretReportToken, remote, id, sender, msg.messagecontextinfo().messagesecret());
  // May be empty when the tree keeps nothing; the token is still computed, over empty content.
  const std::string content = getReportingToken(encoding);
  const auto mac = kit::crypto::HmacSha256(key.Key, {content});
  // HMAC-SHA256 yields 32 bytes, of which the first 16 become the token.
  binary::Node token{
      "reporting_token", {}, binary::Bytes{binary::Str(kit::crypto::View(mac).substr(0, kReportingTokenSize))}};
  token.Attrs.Set("v", "2");
  return binary::Node{"reporting", {}, binary::Nodes{std::move(token)}};
}

}  // namespace chatlane::send
