/*
 * Turns session, state, pre-key and sender-key structures into JSON text and back. Session and
 * sender-key records are written by Writer and read by OnePassReader, which fills the structure
 * from parse events. When it refuses a text, the same bytes are read again through a JSON tree,
 * and that second reader supplies the result or the error. Single states and pre-key records go to
 * the tree directly. Both readers must give the same structure for a text the first one accepts,
 * so key names, index tables, SlotOf and the tree functions have to change together.
 */
#include "signal/serialize/json_serializer.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/logger/logger.h"

namespace signal_protocol::serialize {

namespace {

using J = nlohmann::ordered_json;
namespace rec = state::record;
namespace grec = groups::state::record;

// ---- writing ----
//
// The records are written straight into their text: every key is fixed,
// every string is base64 (nothing to escape) and every number an integer,
// so the text is what the JSON library's compact dump of the same object
// gives, without building the object first.

class Writer {
 public:
  Writer() { out_.reserve(1024); }

  // `"key":` behind a comma unless it opens the object.
  Writer& Key(std::string_view key) {
    // Sep has to see fresh_ before it is set again. The name goes in unescaped, so it must need no
    // JSON escaping. Open, Key A, Num 1, Key B gives {"A":1,"B": since Num cleared fresh_ and so
    // brought the comma.
    Sep();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    fresh_ = true;
    return *this;
  }
  Writer& Open() { return Put('{'); }
  Writer& Close() {
    out_ += '}';
    // The closed object is itself a value, so a key or element that follows it needs a comma.
    fresh_ = false;
    return *this;
  }
  Writer& OpenList() { return Put('['); }
  Writer& CloseList() {
    out_ += ']';
    fresh_ = false;
    return *this;
  }
  // Starts a list element.
  Writer& Item() {
    // Open never writes a comma, so list elements rely on this call; without it two objects in a
    // list would meet as }{.
    Sep();
    fresh_ = true;
    return *this;
  }
  Writer& Null() { return Value("null"); }
  Writer& Bool(bool b) { return Value(b ? "true" : "false"); }
  Writer& Num(uint64_t v) { return Digits(v); }
  // For signed values: a negative number given to Num would convert to a huge unsigned one.
  Writer& Int(int64_t v) { return Digits(v); }
  // Encodes straight into the output. Padded base64 takes 4 characters for each started group of 3
  // bytes: 32 bytes make (32 + 2) / 3 = 11 groups, so 44 characters, and one more byte is reserved
  // for the terminator.
  Writer& Bytes(std::string_view b) {
    out_ += '"';
    const size_t at = out_.size();
    out_.resize(at + 4 * ((b.size() + 2) / 3) + 1);  // and the encoder's NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out_[at]),
                                  reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    // The returned length leaves out the NUL, so this cuts it off; otherwise it would end up
    // inside the JSON string.
    out_.resize(at + static_cast<size_t>(n));
    out_ += '"';
    fresh_ = false;
    return *this;
  }
  // Needed for overload resolution: a std::string converts equally well to string_view and to
  // optional<string>, so without this exact match such a call would be ambiguous.
  Writer& Bytes(const std::string& b) { return Bytes(std::string_view(b)); }
  // Keeps unset and empty apart: an unset optional becomes null, an empty string becomes a pair of
  // quotes.
  Writer& Bytes(const std::optional<std::string>& b) { return b ? Bytes(std::string_view(*b)) : Null(); }

  // Moves the text out, so call it once, after the last Close.
  std::string Take() { return std::move(out_); }

 private:
  void Sep() {
    if (!fresh_) out_ += ',';
  }
  Writer& Put(char c) {
    out_ += c;
    fresh_ = true;
    return *this;
  }
  Writer& Value(std::string_view v) {
    out_ += v;
    fresh_ = false;
    return *this;
  }
  template <class T>
  Writer& Digits(T v) {
    // The longest values take 20 characters, the uint64 maximum or the int64 minimum with its
    // sign, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    fresh_ = false;
    return *this;
  }

  std::string out_;
  // True when the next key or element takes no comma: at the start, after an opening bracket, and
  // after Key or Item.
  bool fresh_ = true;
};

// Writes one chain as a complete value. The caller must have written the key or called Item first,
// because Open adds no separator. Unset members are written as null and not left out, so the four
// keys are present in each chain.
void WriteChain(Writer& w, const rec::ChainStructure& c) {
  w.Open();
  w.Key("SenderRatchetKeyPublic").Bytes(c.SenderRatchetKeyPublic);
  w.Key("SenderRatchetKeyPrivate").Bytes(c.SenderRatchetKeyPrivate);
  w.Key("ChainKey");
  if (c.ChainKey) {
    w.Open().Key("Key").Bytes(c.ChainKey->Key).Key("Index").Num(c.ChainKey->Index).Close();
  } else {
    w.Null();
  }
  w.Key("MessageKeys").OpenList();
  for (const auto& k : c.MessageKeys) {
    w.Item().Open();
    w.Key("CipherKey").Bytes(k.CipherKey);
    w.Key("MacKey").Bytes(k.MacKey);
    w.Key("IV").Bytes(k.IV);
    w.Key("Index").Num(k.Index);
    w.Close();
  }
  w.CloseList().Close();
}

// Writes the thirteen state keys in a fixed order. A session's current state, its previous states
// and a state serialized alone all pass through here, so a renamed key changes all of those
// formats and must be renamed in kStateKeys and StateFrom too.
void WriteState(Writer& w, const rec::StateStructure& s) {
  w.Open();
  w.Key("LocalIdentityPublic").Bytes(s.LocalIdentityPublic);
  w.Key("LocalRegistrationID").Num(s.LocalRegistrationID);
  w.Key("NeedsRefresh").Bool(s.NeedsRefresh);
  w.Key("PendingKeyExchange");
  if (s.PendingKeyExchange) {
    const auto& e = *s.PendingKeyExchange;
    w.Open();
    w.Key("Sequence").Num(e.Sequence);
    w.Key("LocalBaseKeyPublic").Bytes(e.LocalBaseKeyPublic);
    w.Key("LocalBaseKeyPrivate").Bytes(e.LocalBaseKeyPrivate);
    w.Key("LocalRatchetKeyPublic").Bytes(e.LocalRatchetKeyPublic);
    w.Key("LocalRatchetKeyPrivate").Bytes(e.LocalRatchetKeyPrivate);
    w.Key("LocalIdentityKeyPublic").Bytes(e.LocalIdentityKeyPublic);
    w.Key("LocalIdentityKeyPrivate").Bytes(e.LocalIdentityKeyPrivate);
    w.Close();
  } else {
    w.Null();
  }
  w.Key("PendingPreKey");
  if (s.PendingPreKey) {
    const auto& pp = *s.PendingPreKey;
    w.Open().Key("PreKeyID");
    // An unset id is written as null, which differs from a set id flagged empty. A set one looks
    // like {"Value":7,"IsEmpty":false}.
    if (pp.PreKeyID) {
      w.Open().Key("Value").Num(pp.PreKeyID->Value).Key("IsEmpty").Bool(pp.PreKeyID->IsEmpty).Close();
    } else {
      w.Null();
    }
    w.Key("SignedPreKeyID").Num(pp.SignedPreKeyID);
    w.Key("BaseKey").Bytes(pp.BaseKey);
    w.Close();
  } else {
    w.Null();
  }
  w.Key("PreviousCounter").Num(s.PreviousCounter);
  w.Key("ReceiverChains").OpenList();
  // Item puts the comma before every chain but the first; an empty vector leaves [] behind.
  for (const auto& c : s.ReceiverChains) WriteChain(w.Item(), c);
  w.CloseList();
  w.Key("RemoteIdentityPublic").Bytes(s.RemoteIdentityPublic);
  w.Key("RemoteRegistrationID").Num(s.RemoteRegistrationID);
  w.Key("RootKey").Bytes(s.RootKey);
  w.Key("SenderBaseKey").Bytes(s.SenderBaseKey);
  w.Key("SenderChain");
  if (s.SenderChain) {
    WriteChain(w, *s.SenderChain);
  } else {
    w.Null();
  }
  // The one record field written through Int, as the session version is a signed number.
  w.Key("SessionVersion").Int(s.SessionVersion);
  w.Close();
}

// Shared by the full sender-key record and the single-state serializer, so both formats change
// together. SenderKeyStateFrom and kSenderKeyStateKeys hold the same names for reading.
void WriteSenderKeyState(Writer& w, const grec::SenderKeyStateStructure& s) {
  w.Open().Key("Keys").OpenList();
  for (const auto& k : s.Keys) {
    w.Item().Open();
    w.Key("Iteration").Num(k.Iteration);
    w.Key("IV").Bytes(k.IV);
    w.Key("CipherKey").Bytes(k.CipherKey);
    w.Key("Seed").Bytes(k.Seed);
    w.Close();
  }
  w.CloseList();
  w.Key("KeyID").Num(s.KeyID);
  w.Key("SenderChainKey");
  if (s.SenderChainKey) {
    w.Open().Key("Iteration").Num(s.SenderChainKey->Iteration).Key("ChainKey").Bytes(s.SenderChainKey->ChainKey);
    w.Close();
  } else {
    w.Null();
  }
  w.Key("SigningKeyPrivate").Bytes(s.SigningKeyPrivate);
  w.Key("SigningKeyPublic").Bytes(s.SigningKeyPublic);
  w.Close();
}

// The pre-key records are written once each: through the JSON library.
J Bytes(const std::optional<std::string>& b) { return b ? J(kit::Base64Encode(*b)) : J(nullptr); }

// Keeps exceptions of the JSON library from leaving Serialize: a failed dump is logged under
// `what` and yields an empty string, which is the caller's only sign of failure.
std::string Dump(const J& j, std::string_view what) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    SIGNAL_LOG_ERROR(what, e.what());
    return std::string();
  }
}

// ---- reading ----

std::string_view TypeName(const J& v) {
  // Signed, unsigned and floating values share the default case, so 1.5 in an integer field is
  // reported as a number.
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::object:
      return "object";
    case J::value_t::array:
      return "array";
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// A string found under Index, for example, gives "json: cannot unmarshal string into field Index
// of type uint32".
kit::Error TypeError(const J& v, std::string_view field, std::string_view want) {
  return kit::Errorf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), field, want);
}

// The value of `key`, or null when missing.
const J* Field(const J& obj, const char* key) {
  // The returned pointer refers into the tree and must not outlive it.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Treats a missing key and an explicit null alike, which is why writing null for an unset member
// reads back as unset.
bool Absent(const J* v) { return v == nullptr || v->is_null(); }

// A JSON integer in [lo, hi]; floats are refused even when whole.
kit::Error ReadInt(const J& obj, const char* key, int64_t lo, uint64_t hi, std::string_view type, auto& out) {
  const J* v = Field(obj, key);
  // Leaves `out` alone, so the default of the structure stands.
  if (Absent(v)) return kit::Error();
  // Must be tested before is_number_integer, which is true for unsigned values as well. The parser
  // stores integers without a minus sign as unsigned.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > hi) return kit::Errorf("json: number %d overflows field %s of type %s", u, key, type);
    out = static_cast<std::remove_reference_t<decltype(out)>>(u);
    return kit::Error();
  }
  // Parsed values that get here carried a minus sign, so only the lower bound can be crossed.
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < lo) return kit::Errorf("json: cannot unmarshal number %d into field %s of type %s", i, key, type);
    out = static_cast<std::remove_reference_t<decltype(out)>>(i);
    return kit::Error();
  }
  return TypeError(*v, key, type);
}

// 4294967295 is stored; 4294967296 exceeds the upper bound and -1 the lower one, so each of those
// returns an error.
kit::Error ReadU32(const J& obj, const char* key, uint32_t& out) {
  return ReadInt(obj, key, 0, std::numeric_limits<uint32_t>::max(), "uint32", out);
}
kit::Error ReadI32(const J& obj, const char* key, int& out) {
  return ReadInt(obj, key, std::numeric_limits<int>::min(), static_cast<uint64_t>(std::numeric_limits<int>::max()),
                 "int", out);
}
// An integer between the int64 and uint64 maxima still parses as unsigned, and the upper bound
// stops it here before the cast could turn it negative.
kit::Error ReadI64(const J& obj, const char* key, int64_t& out) {
  return ReadInt(obj, key, std::numeric_limits<int64_t>::min(),
                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "int64", out);
}

kit::Error ReadBool(const J& obj, const char* key, bool& out) {
  const J* v = Field(obj, key);
  if (Absent(v)) return kit::Error();
  // Numbers do not stand in for booleans: 0 and 1 are type errors.
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return kit::Error();
}

// Assigns `out` only after a successful decode. A missing or null field leaves the optional as the
// caller set it up, which is unset in the new structures used here.
kit::Error ReadBytes(const J& obj, const char* key, std::optional<std::string>& out) {
  const J* v = Field(obj, key);
  if (Absent(v)) return kit::Error();
  if (!v->is_string()) return TypeError(*v, key, "[]uint8");
  auto decoded = kit::Base64Decode(v->get_ref<const std::string&>());
  if (!decoded.ok()) return decoded.error();
  out = std::move(*decoded);
  return kit::Error();
}

// For members that have no unset form. Unlike the number readers, it overwrites `out` even when
// the field is absent.
kit::Error ReadBytes(const J& obj, const char* key, std::string& out) {
  std::optional<std::string> b;
  TRY(ReadBytes(obj, key, b));
  out = b.value_or("");
  return kit::Error();
}

// The object under `key`, or null when missing or null.
kit::Result<const J*> ReadObject(const J& obj, const char* key) {
  const J* v = Field(obj, key);
  // Absence is no error. Callers therefore test the pointer, after TRY has passed on a wrong type.
  if (Absent(v)) return static_cast<const J*>(nullptr);
  if (!v->is_object()) return TypeError(*v, key, "object");
  return v;
}

// The array under `key`, or null when missing or null.
kit::Result<const J*> ReadArray(const J& obj, const char* key) {
  const J* v = Field(obj, key);
  if (Absent(v)) return static_cast<const J*>(nullptr);
  if (!v->is_array()) return TypeError(*v, key, "array");
  return v;
}

// Call it before the field readers, which look keys up in an object. `what` takes the place of the
// field name in the error text.
kit::Error NeedObject(const J& v, std::string_view what) {
  if (!v.is_object()) return TypeError(v, what, "object");
  return kit::Error();
}

// The tree counterpart of WriteChain. No key is required, so an empty object yields a chain with
// default members; only wrong types, bad numbers and bad base64 are errors.
kit::Result<rec::ChainStructure> ChainFrom(const J& j) {
  TRY(NeedObject(j, "ChainStructure"));
  rec::ChainStructure c;
  TRY(ReadBytes(j, "SenderRatchetKeyPublic", c.SenderRatchetKeyPublic));
  TRY(ReadBytes(j, "SenderRatchetKeyPrivate", c.SenderRatchetKeyPrivate));
  // A null or missing ChainKey leaves the optional unset, while an empty object sets it with
  // default contents.
  if (const J* ck = TRY(ReadObject(j, "ChainKey"))) {
    keys::chain::KeyStructure k;
    TRY(ReadBytes(*ck, "Key", k.Key));
    TRY(ReadU32(*ck, "Index", k.Index));
    c.ChainKey = std::move(k);
  }
  if (const J* arr = TRY(ReadArray(j, "MessageKeys"))) {
    c.MessageKeys.reserve(arr->size());
    for (const J& e : *arr) {
      // A null entry becomes a default element, so the entries after it keep their positions.
      // OnePassReader::null does the same and must stay in step.
      if (e.is_null()) {
        c.MessageKeys.emplace_back();
        continue;
      }
      TRY(NeedObject(e, "MessageKeys"));
      keys::message::KeysStructure k;
      TRY(ReadBytes(e, "CipherKey", k.CipherKey));
      TRY(ReadBytes(e, "MacKey", k.MacKey));
      TRY(ReadBytes(e, "IV", k.IV));
      TRY(ReadU32(e, "Index", k.Index));
      c.MessageKeys.push_back(std::move(k));
    }
  }
  return c;
}

// The tree counterpart of WriteState, used for current, previous and single states. Keys may come
// in any order and unknown ones are never looked at.
kit::Result<rec::StateStructure> StateFrom(const J& j) {
  TRY(NeedObject(j, "StateStructure"));
  rec::StateStructure s;
  TRY(ReadBytes(j, "LocalIdentityPublic", s.LocalIdentityPublic));
  TRY(ReadU32(j, "LocalRegistrationID", s.LocalRegistrationID));
  TRY(ReadBool(j, "NeedsRefresh", s.NeedsRefresh));
  if (const J* p = TRY(ReadObject(j, "PendingKeyExchange"))) {
    rec::PendingKeyExchangeStructure e;
    TRY(ReadU32(*p, "Sequence", e.Sequence));
    TRY(ReadBytes(*p, "LocalBaseKeyPublic", e.LocalBaseKeyPublic));
    TRY(ReadBytes(*p, "LocalBaseKeyPrivate", e.LocalBaseKeyPrivate));
    TRY(ReadBytes(*p, "LocalRatchetKeyPublic", e.LocalRatchetKeyPublic));
    TRY(ReadBytes(*p, "LocalRatchetKeyPrivate", e.LocalRatchetKeyPrivate));
    TRY(ReadBytes(*p, "LocalIdentityKeyPublic", e.LocalIdentityKeyPublic));
    TRY(ReadBytes(*p, "LocalIdentityKeyPrivate", e.LocalIdentityKeyPrivate));
    s.PendingKeyExchange = std::move(e);
  }
  if (const J* p = TRY(ReadObject(j, "PendingPreKey"))) {
    rec::PendingPreKeyStructure pp;
    if (const J* id = TRY(ReadObject(*p, "PreKeyID"))) {
      optional::Uint32 v;
      // Set before reading so that an object without the flag counts as holding a value:
      // {"Value":5} reads as 5, not empty. The one-pass reader sets the same default.
      v.IsEmpty = false;
      TRY(ReadU32(*id, "Value", v.Value));
      TRY(ReadBool(*id, "IsEmpty", v.IsEmpty));
      pp.PreKeyID = v;
    }
    TRY(ReadU32(*p, "SignedPreKeyID", pp.SignedPreKeyID));
    TRY(ReadBytes(*p, "BaseKey", pp.BaseKey));
    s.PendingPreKey = std::move(pp);
  }
  TRY(ReadU32(j, "PreviousCounter", s.PreviousCounter));
  if (const J* arr = TRY(ReadArray(j, "ReceiverChains"))) {
    s.ReceiverChains.reserve(arr->size());
    for (const J& e : *arr) {
      // Unlike a null message key, a null chain fails the whole record.
      if (e.is_null()) return kit::NewError("json: null receiver chain");
      s.ReceiverChains.push_back(TRY(ChainFrom(e)));
    }
  }
  TRY(ReadBytes(j, "RemoteIdentityPublic", s.RemoteIdentityPublic));
  TRY(ReadU32(j, "RemoteRegistrationID", s.RemoteRegistrationID));
  TRY(ReadBytes(j, "RootKey", s.RootKey));
  TRY(ReadBytes(j, "SenderBaseKey", s.SenderBaseKey));
  if (const J* c = TRY(ReadObject(j, "SenderChain"))) s.SenderChain = TRY(ChainFrom(*c));
  TRY(ReadI32(j, "SessionVersion", s.SessionVersion));
  return s;
}

// The tree counterpart of WriteSenderKeyState. As with message keys, null entries in Keys turn
// into default elements.
kit::Result<grec::SenderKeyStateStructure> SenderKeyStateFrom(const J& j) {
  TRY(NeedObject(j, "SenderKeyStateStructure"));
  grec::SenderKeyStateStructure s;
  if (const J* arr = TRY(ReadArray(j, "Keys"))) {
    s.Keys.reserve(arr->size());
    for (const J& e : *arr) {
      if (e.is_null()) {
        s.Keys.emplace_back();
        continue;
      }
      TRY(NeedObject(e, "Keys"));
      grec::SenderMessageKeyStructure k;
      TRY(ReadU32(e, "Iteration", k.Iteration));
      TRY(ReadBytes(e, "IV", k.IV));
      TRY(ReadBytes(e, "CipherKey", k.CipherKey));
      TRY(ReadBytes(e, "Seed", k.Seed));
      s.Keys.push_back(std::move(k));
    }
  }
  TRY(ReadU32(j, "KeyID", s.KeyID));
  if (const J* ck = TRY(ReadObject(j, "SenderChainKey"))) {
    grec::SenderChainKeyStructure c;
    TRY(ReadU32(*ck, "Iteration", c.Iteration));
    TRY(ReadBytes(*ck, "ChainKey", c.ChainKey));
    s.SenderChainKey = std::move(c);
  }
  TRY(ReadBytes(j, "SigningKeyPrivate", s.SigningKeyPrivate));
  TRY(ReadBytes(j, "SigningKeyPublic", s.SigningKeyPublic));
  return s;
}

// Parses a whole document; never throws.
kit::Result<J> Parse(std::string_view bytes) {
  // With exceptions switched off, the library returns a discarded value for malformed text, so the
  // normal path needs no try block.
  J j = J::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) {
    // Parse again to learn why; the exception stays in here.
    try {
      J again = J::parse(bytes.begin(), bytes.end());
      (void)again;
    } catch (const std::exception& e) {
      return kit::NewError(e.what());
    }
    // Reached only if the second parse does not throw; the caller still gets an error and never a
    // discarded value.
    return kit::NewError("json: invalid document");
  }
  return j;
}

// Runs `from` only on a parsed document and logs a failure only when log_prefix is not empty; the
// error is returned in both cases. The tree dies with this call, so `from` must return data that
// owns its bytes and keep no pointers into the tree.
template <class T, class F>
kit::Result<T> ReadDocument(std::string_view bytes, F&& from, std::string_view log_prefix) {
  auto parsed = Parse(bytes);
  kit::Result<T> r = parsed.ok() ? from(*parsed) : kit::Result<T>(parsed.error());
  if (!r.ok() && !log_prefix.empty()) SIGNAL_LOG_ERROR(log_prefix, r.error());
  return r;
}

// ---- reading a record in one pass ----
//
// A session record is read for every message sent or received, a sender-key
// record for every group message sent or received, so both are read
// straight from the JSON library's parse events into their structure,
// without the document tree. The pass takes the records this serializer
// writes and every other well-formed record it can read alike (unknown keys
// skipped, null and missing values as absent); anything else — a value of
// the wrong type, a number out of range, base64 other than the writer's, a
// key given twice, text that is not JSON — it refuses, and the record is read again through the
// tree (ReadSessionFromTree, ReadSenderKeyFromTree), which gives the result or the error the reader
// always gave.

enum class Kind : uint8_t {
  kSession,
  kState,
  kChain,
  kChainKey,
  kMessageKey,
  kExchange,
  kPending,
  kPreKeyID,
  kStateList,
  kChainList,
  kMessageKeyList,
  kSenderKey,
  kSenderKeyState,
  kSenderMessageKey,
  kSenderChainKey,
  kSenderKeyStateList,
  kSenderMessageKeyList,
  // Marks a frame for the value of an unknown key. It has no structure behind it, so its `at` is
  // null.
  kSkip,
};
// Says what Slot::at points to. kOptBytes is an optional string and kBytes a plain one; kObject is
// an optional of the structure named by Slot::kind, and kList a vector of its elements. The casts
// in OnePassReader trust this pairing, so a wrong pair would write through the wrong type.
enum class Type : uint8_t { kIgnored, kOptBytes, kBytes, kU32, kI32, kBool, kObject, kList };

// Where the value behind the current key goes.
struct Slot {
  // The default slot ignores its value, which is how unknown keys are passed over.
  Type type = Type::kIgnored;
  Kind kind = Kind::kSkip;  // of an object or a list
  void* at = nullptr;
};

// In this and the following tables the position of a name is the field index that SlotOf switches
// on, so moving a name means moving its case too.
constexpr std::string_view kSessionKeys[] = {"SessionState", "PreviousStates"};
// Indexes 0 to 12. SlotOf handles the last one, SessionVersion, in its default case, so a name
// added at the end would land in that slot until it gets a case of its own. Frame::seen has 32
// bits, which also limits a table to 32 names.
constexpr std::string_view kStateKeys[] = {
    "LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",         "PendingKeyExchange",   "PendingPreKey",
    "PreviousCounter",     "ReceiverChains",      "RemoteIdentityPublic", "RemoteRegistrationID", "RootKey",
    "SenderBaseKey",       "SenderChain",         "SessionVersion"};
constexpr std::string_view kChainKeys[] = {"SenderRatchetKeyPublic", "SenderRatchetKeyPrivate", "ChainKey",
                                           "MessageKeys"};
constexpr std::string_view kChainKeyKeys[] = {"Key", "Index"};
constexpr std::string_view kMessageKeyKeys[] = {"CipherKey", "MacKey", "IV", "Index"};
// Sequence must stay first: SlotOf maps the six names after it to an array by index minus one.
constexpr std::string_view kExchangeKeys[] = {"Sequence",
                                              "LocalBaseKeyPublic",
                                              "LocalBaseKeyPrivate",
                                              "LocalRatchetKeyPublic",
                                              "LocalRatchetKeyPrivate",
                                              "LocalIdentityKeyPublic",
                                              "LocalIdentityKeyPrivate"};
constexpr std::string_view kPendingKeys[] = {"PreKeyID", "SignedPreKeyID", "BaseKey"};
constexpr std::string_view kPreKeyIDKeys[] = {"Value", "IsEmpty"};
constexpr std::string_view kSenderKeyKeys[] = {"SenderKeyStates"};
constexpr std::string_view kSenderKeyStateKeys[] = {"Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate",
                                                    "SigningKeyPublic"};
constexpr std::string_view kSenderMessageKeyKeys[] = {"Iteration", "IV", "CipherKey", "Seed"};
constexpr std::string_view kSenderChainKeyKeys[] = {"Iteration", "ChainKey"};

// Exact, case-sensitive match by linear search; -1 means the name is unknown to this kind.
template <size_t N>
int IndexOf(const std::string_view (&keys)[N], std::string_view k) {
  for (size_t i = 0; i < N; i++) {
    if (keys[i] == k) return static_cast<int>(i);
  }
  return -1;
}

int FieldIndex(Kind kind, std::string_view k) {
  switch (kind) {
    case Kind::kSession:
      return IndexOf(kSessionKeys, k);
    case Kind::kState:
      return IndexOf(kStateKeys, k);
    case Kind::kChain:
      return IndexOf(kChainKeys, k);
    case Kind::kChainKey:
      return IndexOf(kChainKeyKeys, k);
    case Kind::kMessageKey:
      return IndexOf(kMessageKeyKeys, k);
    case Kind::kExchange:
      return IndexOf(kExchangeKeys, k);
    case Kind::kPending:
      return IndexOf(kPendingKeys, k);
    case Kind::kPreKeyID:
      return IndexOf(kPreKeyIDKeys, k);
    case Kind::kSenderKey:
      return IndexOf(kSenderKeyKeys, k);
    case Kind::kSenderKeyState:
      return IndexOf(kSenderKeyStateKeys, k);
    case Kind::kSenderMessageKey:
      return IndexOf(kSenderMessageKeyKeys, k);
    case Kind::kSenderChainKey:
      return IndexOf(kSenderChainKeyKeys, k);
    // List kinds and skipped values have no named fields.
    default:
      return -1;
  }
}

// The non-const overload. A const member, as in the pre-key serializers, binds to the earlier
// Bytes and gives a JSON value, while the mutable structures in SlotOf pick this one and give a
// slot.
Slot Bytes(std::optional<std::string>& b) { return {Type::kOptBytes, Kind::kSkip, &b}; }
Slot Bytes(std::string& b) { return {Type::kBytes, Kind::kSkip, &b}; }
Slot U32(uint32_t& v) { return {Type::kU32, Kind::kSkip, &v}; }
// `at` must point to the std::optional that holds the structure, not to the structure;
// start_object fills the optional.
Slot Object(Kind kind, void* at) { return {Type::kObject, kind, at}; }

// The slot of field `i` (an index into the kind's keys above) of `at`.
Slot SlotOf(Kind kind, void* at, int i) {
  // Only takes addresses and changes nothing, so a key followed by null leaves its member in the
  // default state. `at` must point to the structure that belongs to `kind`.
  switch (kind) {
    case Kind::kSession: {
      auto& s = *static_cast<rec::SessionStructure*>(at);
      return i == 0 ? Object(Kind::kState, &s.SessionState) : Slot{Type::kList, Kind::kStateList, &s.PreviousStates};
    }
    case Kind::kState: {
      auto& s = *static_cast<rec::StateStructure*>(at);
      switch (i) {
        case 0:
          return Bytes(s.LocalIdentityPublic);
        case 1:
          return U32(s.LocalRegistrationID);
        case 2:
          return {Type::kBool, Kind::kSkip, &s.NeedsRefresh};
        case 3:
          return Object(Kind::kExchange, &s.PendingKeyExchange);
        case 4:
          return Object(Kind::kPending, &s.PendingPreKey);
        case 5:
          return U32(s.PreviousCounter);
        case 6:
          return {Type::kList, Kind::kChainList, &s.ReceiverChains};
        case 7:
          return Bytes(s.RemoteIdentityPublic);
        case 8:
          return U32(s.RemoteRegistrationID);
        case 9:
          return Bytes(s.RootKey);
        case 10:
          return Bytes(s.SenderBaseKey);
        case 11:
          return Object(Kind::kChain, &s.SenderChain);
        default:
          return {Type::kI32, Kind::kSkip, &s.SessionVersion};
      }
    }
    case Kind::kChain: {
      auto& c = *static_cast<rec::ChainStructure*>(at);
      switch (i) {
        case 0:
          return Bytes(c.SenderRatchetKeyPublic);
        case 1:
          return Bytes(c.SenderRatchetKeyPrivate);
        case 2:
          return Object(Kind::kChainKey, &c.ChainKey);
        default:
          return {Type::kList, Kind::kMessageKeyList, &c.MessageKeys};
      }
    }
    case Kind::kChainKey: {
      auto& k = *static_cast<keys::chain::KeyStructure*>(at);
      return i == 0 ? Bytes(k.Key) : U32(k.Index);
    }
    case Kind::kMessageKey: {
      auto& k = *static_cast<keys::message::KeysStructure*>(at);
      switch (i) {
        case 0:
          return Bytes(k.CipherKey);
        case 1:
          return Bytes(k.MacKey);
        case 2:
          return Bytes(k.IV);
        default:
          return U32(k.Index);
      }
    }
    case Kind::kExchange: {
      auto& e = *static_cast<rec::PendingKeyExchangeStructure*>(at);
      // Same order as kExchangeKeys without Sequence. Index 3, LocalRatchetKeyPublic, takes
      // keys[2].
      std::optional<std::string>* keys[] = {&e.LocalBaseKeyPublic,     &e.LocalBaseKeyPrivate,
                                            &e.LocalRatchetKeyPublic,  &e.LocalRatchetKeyPrivate,
                                            &e.LocalIdentityKeyPublic, &e.LocalIdentityKeyPrivate};
      return i == 0 ? U32(e.Sequence) : Bytes(*keys[i - 1]);
    }
    case Kind::kPending: {
      auto& p = *static_cast<rec::PendingPreKeyStructure*>(at);
      switch (i) {
        case 0:
          return Object(Kind::kPreKeyID, &p.PreKeyID);
        case 1:
          return U32(p.SignedPreKeyID);
        default:
          return Bytes(p.BaseKey);
      }
    }
    case Kind::kPreKeyID: {
      auto& v = *static_cast<optional::Uint32*>(at);
      return i == 0 ? U32(v.Value) : Slot{Type::kBool, Kind::kSkip, &v.IsEmpty};
    }
    case Kind::kSenderKey: {
      auto& r = *static_cast<grec::SenderKeyStructure*>(at);
      return {Type::kList, Kind::kSenderKeyStateList, &r.SenderKeyStates};
    }
    case Kind::kSenderKeyState: {
      auto& s = *static_cast<grec::SenderKeyStateStructure*>(at);
      switch (i) {
        case 0:
          return {Type::kList, Kind::kSenderMessageKeyList, &s.Keys};
        case 1:
          return U32(s.KeyID);
        case 2:
          return Object(Kind::kSenderChainKey, &s.SenderChainKey);
        case 3:
          return Bytes(s.SigningKeyPrivate);
        default:
          return Bytes(s.SigningKeyPublic);
      }
    }
    case Kind::kSenderMessageKey: {
      auto& k = *static_cast<grec::SenderMessageKeyStructure*>(at);
      switch (i) {
        case 0:
          return U32(k.Iteration);
        case 1:
          return Bytes(k.IV);
        case 2:
          return Bytes(k.CipherKey);
        default:
          return Bytes(k.Seed);
      }
    }
    case Kind::kSenderChainKey: {
      auto& c = *static_cast<grec::SenderChainKeyStructure*>(at);
      return i == 0 ? U32(c.Iteration) : Bytes(c.ChainKey);
    }
    default:
      return {};
  }
}

// The parse events of nlohmann's SAX interface, into a record's structure
// (a SessionStructure read from kSession, a SenderKeyStructure from
// kSenderKey).
template <class Record, Kind kRoot>
class OnePassReader {
 public:
  using String = J::string_t;

  // The structure read, or nothing when the pass refused the text.
  std::optional<Record> Read(std::string_view bytes) {
    // Parsing stops as soon as a handler returns false. Strict mode is the default, so text after
    // the document makes the parse fail as well.
    const bool parsed = J::sax_parse(bytes.begin(), bytes.end(), this);
    if (!parsed || refused_ || depth_ != 0 || !started_) return std::nullopt;
    // Moves the result out, so a reader serves a single call; both callers create a temporary one.
    return std::move(out_);
  }

  bool null() {
    if (AtTop()) return true;  // a null record: nothing in it
    Frame& f = Back();
    switch (f.kind) {
      case Kind::kSkip:
        return true;
      // Adds a default element, as ChainFrom does for a null message key.
      case Kind::kMessageKeyList:
        static_cast<std::vector<keys::message::KeysStructure>*>(f.at)->emplace_back();
        return true;
      case Kind::kSenderMessageKeyList:
        static_cast<std::vector<grec::SenderMessageKeyStructure>*>(f.at)->emplace_back();
        return true;
      // The tree reader treats a null state or chain as an error, so the decision and the message
      // are left to it.
      case Kind::kStateList:
      case Kind::kChainList:
      case Kind::kSenderKeyStateList:
        return Refuse();
      default:
        return true;  // absent, whatever the field
    }
  }
  bool boolean(bool v) {
    Slot* s = Scalar();
    // Null from Scalar has two meanings: an ignored value, where parsing goes on, or a refusal,
    // where it stops. refused_ tells them apart.
    if (s == nullptr) return !refused_;
    if (s->type != Type::kBool) return Refuse();
    *static_cast<bool*>(s->at) = v;
    return true;
  }
  // The parser sends integers with a minus sign here. That includes -0, which arrives as 0 and is
  // accepted for an unsigned field, just as in ReadInt; -1 is refused there.
  bool number_integer(J::number_integer_t v) {
    Slot* s = Scalar();
    if (s == nullptr) return !refused_;
    if (s->type == Type::kU32 && v >= 0 && v <= std::numeric_limits<uint32_t>::max()) {
      *static_cast<uint32_t*>(s->at) = static_cast<uint32_t>(v);
      return true;
    }
    if (s->type == Type::kI32 && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
      *static_cast<int*>(s->at) = static_cast<int>(v);
      return true;
    }
    return Refuse();
  }
  // Integers without a minus sign. For a signed field the limit is the int maximum: 2147483647 is
  // stored and 2147483648 refused.
  bool number_unsigned(J::number_unsigned_t v) {
    Slot* s = Scalar();
    if (s == nullptr) return !refused_;
    if (s->type == Type::kU32 && v <= std::numeric_limits<uint32_t>::max()) {
      *static_cast<uint32_t*>(s->at) = static_cast<uint32_t>(v);
      return true;
    }
    if (s->type == Type::kI32 && v <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      *static_cast<int*>(s->at) = static_cast<int>(v);
      return true;
    }
    return Refuse();
  }
  // Refused for every known field, even a whole value like 1.0. Integers too large for 64 bits
  // also arrive as floats.
  bool number_float(J::number_float_t, const String&) {
    Slot* s = Scalar();
    return s == nullptr ? !refused_ : Refuse();
  }
  bool string(String& v) {
    Slot* s = Scalar();
    if (s == nullptr) return !refused_;
    // emplace sets the optional before decoding. If Decode then refuses, the whole structure is
    // dropped, so the half-filled member is never seen.
    if (s->type == Type::kOptBytes) return Decode(v, static_cast<std::optional<std::string>*>(s->at)->emplace());
    if (s->type == Type::kBytes) return Decode(v, *static_cast<std::string*>(s->at));
    return Refuse();
  }
  // JSON text has no binary values, but the SAX interface requires the handler.
  bool binary(J::binary_t&) { return Refuse(); }

  bool start_object(std::size_t) {
    if (AtTop()) return Push(kRoot, &out_);
    Frame& f = Back();
    switch (f.kind) {
      case Kind::kSkip:
        // A skipped value keeps one frame however deeply it nests; only the count grows.
        f.depth++;
        return true;
      // An object in a list is appended first and then filled in place. emplace_back may move
      // older elements, but their frames are already popped, so the one live pointer is to the
      // newest element.
      case Kind::kStateList:
        return Push(Kind::kState, &static_cast<std::vector<rec::StateStructure>*>(f.at)->emplace_back());
      case Kind::kChainList:
        return Push(Kind::kChain, &static_cast<std::vector<rec::ChainStructure>*>(f.at)->emplace_back());
      case Kind::kMessageKeyList:
        return Push(Kind::kMessageKey, &static_cast<std::vector<keys::message::KeysStructure>*>(f.at)->emplace_back());
      case Kind::kSenderKeyStateList:
        return Push(Kind::kSenderKeyState,
                    &static_cast<std::vector<grec::SenderKeyStateStructure>*>(f.at)->emplace_back());
      case Kind::kSenderMessageKeyList:
        return Push(Kind::kSenderMessageKey,
                    &static_cast<std::vector<grec::SenderMessageKeyStructure>*>(f.at)->emplace_back());
      default:
        break;
    }
    const Slot s = f.slot;
    // The value of an unknown key: one frame without a target absorbs everything up to its closing
    // bracket.
    if (s.type == Type::kIgnored) return Push(Kind::kSkip, nullptr);
    if (s.type != Type::kObject) return Refuse();
    // Each case casts to the optional that SlotOf recorded for this kind, sets it to a new
    // structure and makes that structure the target of the keys that follow. An empty object thus
    // gives a set optional, as in the tree reader.
    switch (s.kind) {
      case Kind::kState:
        return Push(s.kind, &static_cast<std::optional<rec::StateStructure>*>(s.at)->emplace());
      case Kind::kChain:
        return Push(s.kind, &static_cast<std::optional<rec::ChainStructure>*>(s.at)->emplace());
      case Kind::kChainKey:
        return Push(s.kind, &static_cast<std::optional<keys::chain::KeyStructure>*>(s.at)->emplace());
      case Kind::kExchange:
        return Push(s.kind, &static_cast<std::optional<rec::PendingKeyExchangeStructure>*>(s.at)->emplace());
      case Kind::kPending:
        return Push(s.kind, &static_cast<std::optional<rec::PendingPreKeyStructure>*>(s.at)->emplace());
      case Kind::kPreKeyID: {
        optional::Uint32& v = static_cast<std::optional<optional::Uint32>*>(s.at)->emplace();
        // Same default as in StateFrom, for an object that lacks the IsEmpty key.
        v.IsEmpty = false;
        return Push(s.kind, &v);
      }
      case Kind::kSenderChainKey:
        return Push(s.kind, &static_cast<std::optional<grec::SenderChainKeyStructure>*>(s.at)->emplace());
      default:
        return Refuse();
    }
  }
  bool key(String& k) {
    Frame& f = Back();
    if (f.kind == Kind::kSkip) return true;
    const int i = FieldIndex(f.kind, k);
    if (i < 0) {
      // Clears the slot of the previous key; otherwise the value of this unknown key would be
      // stored in that earlier field.
      f.slot = Slot{};
      return true;
    }
    // A repeated list would append to the first one, and a repeated null would not clear an
    // earlier value. For RootKey, index 9 of the state keys, the bit is 1 << 9 = 512. Unknown
    // names return above, so repeating them is no ground for refusal.
    if (f.seen & (1u << i)) return Refuse();  // the tree keeps the last one
    f.seen |= 1u << i;
    f.slot = SlotOf(f.kind, f.at, i);
    return true;
  }
  bool end_object() { return Pop(); }

  bool start_array(std::size_t) {
    // A record is an object or null; the tree reader reports the type error.
    if (AtTop()) return Refuse();
    Frame& f = Back();
    if (f.kind == Kind::kSkip) {
      f.depth++;
      return true;
    }
    if (IsList(f.kind)) return Refuse();  // a list in a list
    if (f.slot.type == Type::kIgnored) return Push(Kind::kSkip, nullptr);
    if (f.slot.type != Type::kList) return Refuse();
    // The list frame points at the vector itself. It is still empty here, because a second list
    // under the same key has been refused.
    return Push(f.slot.kind, f.slot.at);
  }
  bool end_array() { return Pop(); }

  // Returns false without logging; reading through the tree finds the same fault and words the
  // error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return Refuse(); }

 private:
  struct Frame {
    // Which key table and which casts apply to `at`. For a list kind, `at` is the vector; for an
    // object kind, the structure being filled.
    Kind kind = Kind::kSkip;
    void* at = nullptr;
    // Set by key() and used by the value event that follows; meaningless in list frames.
    Slot slot;
    uint32_t seen = 0;   // the fields met, by their index
    uint32_t depth = 0;  // of a skipped value, below its first bracket
  };

  static bool IsList(Kind k) {
    return k == Kind::kStateList || k == Kind::kChainList || k == Kind::kMessageKeyList ||
           k == Kind::kSenderKeyStateList || k == Kind::kSenderMessageKeyList;
  }

  // True for the document's own value (strict parsing has only one).
  bool AtTop() {
    if (depth_ != 0) return false;
    // The side effect lets Read tell that a value was met at all, since depth_ is 0 both before
    // and after the document.
    started_ = true;
    return true;
  }
  // Requires an open frame. The value handlers ask AtTop first, and key and end events come only
  // inside an object or list.
  Frame& Back() { return stack_[depth_ - 1]; }
  // The slot a scalar goes to; null when it is ignored (or refused: then
  // refused_ is set).
  Slot* Scalar() {
    if (AtTop()) {
      Refuse();  // a record that is neither an object nor null
      return nullptr;
    }
    Frame& f = Back();
    if (f.kind == Kind::kSkip) return nullptr;
    // Lists here hold objects, so a bare number, string or boolean in one is refused. Null does
    // not come through Scalar.
    if (IsList(f.kind)) {
      Refuse();
      return nullptr;
    }
    if (f.slot.type == Type::kIgnored) return nullptr;
    return &f.slot;
  }
  bool Push(Kind kind, void* at) {
    // An extra level of nesting in the structures must also raise the size of stack_; otherwise
    // records that deep are refused here and read through the tree each time.
    if (depth_ == stack_.size()) return Refuse();  // deeper than any record goes
    stack_[depth_++] = Frame{kind, at, Slot{}};
    return true;
  }
  bool Pop() {
    Frame& f = Back();
    // For an unknown key holding {"a":[1]}, the brace pushes the frame with depth 0, the bracket
    // raises it to 1 and its end lowers it to 0; the last brace then removes the frame.
    if (f.kind == Kind::kSkip && f.depth > 0) {
      f.depth--;
      return true;
    }
    depth_--;
    return true;
  }
  bool Refuse() {
    // Stays set for the rest of the reader's life, and the false return stops the parser.
    refused_ = true;
    return false;
  }

  // The bytes of `text` when it is base64 exactly as the writer writes it
  // (the library's encoding of the bytes it decodes to); anything else is
  // refused, and the tree's reader decides.
  bool Decode(const std::string& text, std::string& out) {
    // Padded base64 comes in groups of four. The upper limit keeps the lengths within int for the
    // casts below.
    if (text.size() % 4 != 0 || text.size() > (1u << 28)) return Refuse();
    out.resize(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Negative for characters outside the alphabet.
    if (n < 0) return Refuse();
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each trailing '=',
    // two at most. A 32-byte key is 44 characters with one '=': 33 bytes come back and 32 remain.
    for (size_t i = text.size(); i > 0 && text.size() - i < 2 && text[i - 1] == '='; i--) len--;
    out.resize(len);
    again_.resize(text.size() + 1);  // and the encoder's NUL
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again_.data()),
                                  reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(len));
    // Catches text that decodes but is not in the writer's form, such as surrounding blanks or
    // stray low bits: "QR==" decodes to the single byte "A", which encodes as "QQ==", so it is
    // refused.
    if (static_cast<size_t>(m) != text.size() || std::memcmp(again_.data(), text.data(), text.size()) != 0) {
      return Refuse();
    }
    return true;
  }

  // Frames and slots hold raw pointers into this object, so the reader must not be copied or moved
  // while it parses.
  Record out_;
  // A session record nests seven objects and lists deep (session, states,
  // state, chains, chain, message keys, message key), a sender-key record
  // five (record, states, state, keys, key), and an unknown value below any
  // of them is one skipped frame.
  std::array<Frame, 8> stack_;
  // Frames in use; the innermost is stack_[depth_ - 1], and 0 means outside the document's value.
  size_t depth_ = 0;
  // A member so that its buffer is reused from one string to the next.
  std::string again_;  // the bytes decoded, encoded again
  bool started_ = false;
  bool refused_ = false;
};

}  // namespace

// Writes both keys in every case: an unset current state as null, no previous states as []. The
// order of PreviousStates is kept.
std::string JSONSessionSerializer::Serialize(const rec::SessionStructure& s) const {
  Writer w;
  w.Open().Key("SessionState");
  if (s.SessionState) {
    WriteState(w, *s.SessionState);
  } else {
    w.Null();
  }
  w.Key("PreviousStates").OpenList();
  for (const auto& p : s.PreviousStates) WriteState(w.Item(), p);
  w.CloseList().Close();
  return w.Take();
}

kit::Result<rec::SessionStructure> JSONSessionSerializer::Deserialize(std::string_view bytes) const {
  // Text from Serialize normally ends here. A refusal discards the partly filled structure and
  // reads the bytes again from the start, so it costs time but does not change the outcome.
  if (auto s = ReadSessionInOnePass(bytes)) return std::move(*s);
  return ReadSessionFromTree(bytes);
}

// Nothing returned means only that this pass declined the text; it may still be a valid record.
std::optional<rec::SessionStructure> ReadSessionInOnePass(std::string_view bytes) {
  return OnePassReader<rec::SessionStructure, Kind::kSession>().Read(bytes);
}

// Accepts what the one-pass reader refuses but the tree can read, such as a repeated key, and is
// the source of the errors for both.
kit::Result<rec::SessionStructure> ReadSessionFromTree(std::string_view bytes) {
  auto from = [](const J& j) -> kit::Result<rec::SessionStructure> {
    rec::SessionStructure s;
    // A null document is an empty session and not an error, matching OnePassReader::null at the
    // top level.
    if (j.is_null()) return s;
    TRY(NeedObject(j, "SessionStructure"));
    if (const J* st = TRY(ReadObject(j, "SessionState"))) s.SessionState = TRY(StateFrom(*st));
    if (const J* arr = TRY(ReadArray(j, "PreviousStates"))) {
      s.PreviousStates.reserve(arr->size());
      for (const J& e : *arr) {
        // One null or malformed previous state fails the whole session; none is dropped silently.
        if (e.is_null()) return kit::NewError("json: null previous state");
        s.PreviousStates.push_back(TRY(StateFrom(e)));
      }
    }
    return s;
  };
  return ReadDocument<rec::SessionStructure>(bytes, from, "Error deserializing session: ");
}

std::string JSONStateSerializer::Serialize(const rec::StateStructure& s) const {
  Writer w;
  WriteState(w, s);
  return w.Take();
}

// Goes straight to the tree. A null document is a type error here, unlike for a whole session,
// because StateFrom demands an object.
kit::Result<rec::StateStructure> JSONStateSerializer::Deserialize(std::string_view bytes) const {
  return ReadDocument<rec::StateStructure>(bytes, StateFrom, "");
}

// Built as a tree and dumped. The ordered JSON type keeps insertion order, so the keys appear in
// the order assigned here.
std::string JSONPreKeyRecordSerializer::Serialize(const rec::PreKeyStructure& s) const {
  J j = J::object();
  j["ID"] = s.ID;
  j["PublicKey"] = Bytes(s.PublicKey);
  j["PrivateKey"] = Bytes(s.PrivateKey);
  return Dump(j, "Error serializing prekey record: ");
}

kit::Result<rec::PreKeyStructure> JSONPreKeyRecordSerializer::Deserialize(std::string_view bytes) const {
  auto from = [](const J& j) -> kit::Result<rec::PreKeyStructure> {
    // Demands an object, so null is an error, but the keys inside are optional and missing ones
    // keep their defaults.
    TRY(NeedObject(j, "PreKeyStructure"));
    rec::PreKeyStructure s;
    TRY(ReadU32(j, "ID", s.ID));
    TRY(ReadBytes(j, "PublicKey", s.PublicKey));
    TRY(ReadBytes(j, "PrivateKey", s.PrivateKey));
    return s;
  };
  return ReadDocument<rec::PreKeyStructure>(bytes, from, "");
}

std::string JSONSignedPreKeyRecordSerializer::Serialize(const rec::SignedPreKeyStructure& s) const {
  J j = J::object();
  j["ID"] = s.ID;
  j["PublicKey"] = Bytes(s.PublicKey);
  j["PrivateKey"] = Bytes(s.PrivateKey);
  j["Signature"] = Bytes(s.Signature);
  j["Timestamp"] = s.Timestamp;
  return Dump(j, "Error serializing signed prekey record: ");
}

kit::Result<rec::SignedPreKeyStructure> JSONSignedPreKeyRecordSerializer::Deserialize(std::string_view bytes) const {
  auto from = [](const J& j) -> kit::Result<rec::SignedPreKeyStructure> {
    TRY(NeedObject(j, "SignedPreKeyStructure"));
    rec::SignedPreKeyStructure s;
    TRY(ReadU32(j, "ID", s.ID));
    TRY(ReadBytes(j, "PublicKey", s.PublicKey));
    TRY(ReadBytes(j, "PrivateKey", s.PrivateKey));
    TRY(ReadBytes(j, "Signature", s.Signature));
    // Read as a signed 64-bit integer to match what Serialize stores; a fraction or exponent makes
    // it a type error.
    TRY(ReadI64(j, "Timestamp", s.Timestamp));
    return s;
  };
  return ReadDocument<rec::SignedPreKeyStructure>(bytes, from, "");
}

// Keeps the states in vector order; a record without states is written as {"SenderKeyStates":[]}.
std::string JSONSenderKeySessionSerializer::Serialize(const grec::SenderKeyStructure& s) const {
  Writer w;
  w.Open().Key("SenderKeyStates").OpenList();
  for (const auto& st : s.SenderKeyStates) WriteSenderKeyState(w.Item(), st);
  w.CloseList().Close();
  return w.Take();
}

kit::Result<grec::SenderKeyStructure> JSONSenderKeySessionSerializer::Deserialize(std::string_view bytes) const {
  // Same scheme as for sessions: the tree is built only when the single pass declines the text.
  if (auto s = ReadSenderKeyInOnePass(bytes)) return std::move(*s);
  return ReadSenderKeyFromTree(bytes);
}

std::optional<grec::SenderKeyStructure> ReadSenderKeyInOnePass(std::string_view bytes) {
  return OnePassReader<grec::SenderKeyStructure, Kind::kSenderKey>().Read(bytes);
}

kit::Result<grec::SenderKeyStructure> ReadSenderKeyFromTree(std::string_view bytes) {
  auto from = [](const J& j) -> kit::Result<grec::SenderKeyStructure> {
    grec::SenderKeyStructure s;
    // Null gives a record without states, as does an object that lacks SenderKeyStates.
    if (j.is_null()) return s;
    TRY(NeedObject(j, "SenderKeyStructure"));
    if (const J* arr = TRY(ReadArray(j, "SenderKeyStates"))) {
      s.SenderKeyStates.reserve(arr->size());
      for (const J& e : *arr) {
        // A null state is an error, whereas a null entry in a state's Keys list is kept as a
        // default element.
        if (e.is_null()) return kit::NewError("json: null sender key state");
        s.SenderKeyStates.push_back(TRY(SenderKeyStateFrom(e)));
      }
    }
    return s;
  };
  return ReadDocument<grec::SenderKeyStructure>(bytes, from, "Error deserializing session: ");
}

// Writes the same text that the state has as an element of SenderKeyStates in a full record.
std::string JSONSenderKeyStateSerializer::Serialize(const grec::SenderKeyStateStructure& s) const {
  Writer w;
  WriteSenderKeyState(w, s);
  return w.Take();
}

// Uses the tree reader that full records fall back on, so a single state is checked by the same
// rules.
kit::Result<grec::SenderKeyStateStructure> JSONSenderKeyStateSerializer::Deserialize(std::string_view bytes) const {
  return ReadDocument<grec::SenderKeyStateStructure>(bytes, SenderKeyStateFrom, "");
}

}  // namespace signal_protocol::serialize
