#include "signal/serialize/json_serializer.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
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
    Sep();
    fresh_ = true;
    return *this;
  }
  Writer& Null() { return Value("null"); }
  Writer& Bool(bool b) { return Value(b ? "true" : "false"); }
  Writer& Num(uint64_t v) { return Digits(v); }
  Writer& Int(int64_t v) { return Digits(v); }
  Writer& Bytes(std::string_view b) {
    out_ += '"';
    const size_t at = out_.size();
    out_.resize(at + 4 * ((b.size() + 2) / 3) + 1);  // and the encoder's NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out_[at]),
                                  reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    out_.resize(at + static_cast<size_t>(n));
    out_ += '"';
    fresh_ = false;
    return *this;
  }
  Writer& Bytes(const std::string& b) { return Bytes(std::string_view(b)); }
  Writer& Bytes(const std::optional<std::string>& b) { return b ? Bytes(std::string_view(*b)) : Null(); }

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
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    fresh_ = false;
    return *this;
  }

  std::string out_;
  bool fresh_ = true;
};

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
  w.Key("SessionVersion").Int(s.SessionVersion);
  w.Close();
}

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

kit::Error TypeError(const J& v, std::string_view field, std::string_view want) {
  return kit::Errorf("json: cannot unmarshal %s into field %s of type %s", TypeName(v), field, want);
}

// The value of `key`, or null when missing.
const J* Field(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool Absent(const J* v) { return v == nullptr || v->is_null(); }

// A JSON integer in [lo, hi]; floats are refused even when whole.
kit::Error ReadInt(const J& obj, const char* key, int64_t lo, uint64_t hi, std::string_view type, auto& out) {
  const J* v = Field(obj, key);
  if (Absent(v)) return kit::Error();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > hi) return kit::Errorf("json: number %d overflows field %s of type %s", u, key, type);
    out = static_cast<std::remove_reference_t<decltype(out)>>(u);
    return kit::Error();
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < lo) return kit::Errorf("json: cannot unmarshal number %d into field %s of type %s", i, key, type);
    out = static_cast<std::remove_reference_t<decltype(out)>>(i);
    return kit::Error();
  }
  return TypeError(*v, key, type);
}

kit::Error ReadU32(const J& obj, const char* key, uint32_t& out) {
  return ReadInt(obj, key, 0, std::numeric_limits<uint32_t>::max(), "uint32", out);
}
kit::Error ReadI32(const J& obj, const char* key, int& out) {
  return ReadInt(obj, key, std::numeric_limits<int>::min(), static_cast<uint64_t>(std::numeric_limits<int>::max()),
                 "int", out);
}
kit::Error ReadI64(const J& obj, const char* key, int64_t& out) {
  return ReadInt(obj, key, std::numeric_limits<int64_t>::min(),
                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "int64", out);
}

kit::Error ReadBool(const J& obj, const char* key, bool& out) {
  const J* v = Field(obj, key);
  if (Absent(v)) return kit::Error();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return kit::Error();
}

kit::Error ReadBytes(const J& obj, const char* key, std::optional<std::string>& out) {
  const J* v = Field(obj, key);
  if (Absent(v)) return kit::Error();
  if (!v->is_string()) return TypeError(*v, key, "[]uint8");
  auto decoded = kit::Base64Decode(v->get_ref<const std::string&>());
  if (!decoded.ok()) return decoded.error();
  out = std::move(*decoded);
  return kit::Error();
}

kit::Error ReadBytes(const J& obj, const char* key, std::string& out) {
  std::optional<std::string> b;
  TRY(ReadBytes(obj, key, b));
  out = b.value_or("");
  return kit::Error();
}

// The object under `key`, or null when missing or null.
kit::Result<const J*> ReadObject(const J& obj, const char* key) {
  const J* v = Field(obj, key);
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

kit::Error NeedObject(const J& v, std::string_view what) {
  if (!v.is_object()) return TypeError(v, what, "object");
  return kit::Error();
}

kit::Result<rec::ChainStructure> ChainFrom(const J& j) {
  TRY(NeedObject(j, "ChainStructure"));
  rec::ChainStructure c;
  TRY(ReadBytes(j, "SenderRatchetKeyPublic", c.SenderRatchetKeyPublic));
  TRY(ReadBytes(j, "SenderRatchetKeyPrivate", c.SenderRatchetKeyPrivate));
  if (const J* ck = TRY(ReadObject(j, "ChainKey"))) {
    keys::chain::KeyStructure k;
    TRY(ReadBytes(*ck, "Key", k.Key));
    TRY(ReadU32(*ck, "Index", k.Index));
    c.ChainKey = std::move(k);
  }
  if (const J* arr = TRY(ReadArray(j, "MessageKeys"))) {
    c.MessageKeys.reserve(arr->size());
    for (const J& e : *arr) {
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
  J j = J::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) {
    // Parse again to learn why; the exception stays in here.
    try {
      J again = J::parse(bytes.begin(), bytes.end());
      (void)again;
    } catch (const std::exception& e) {
      return kit::NewError(e.what());
    }
    return kit::NewError("json: invalid document");
  }
  return j;
}

template <class T, class F>
kit::Result<T> ReadDocument(std::string_view bytes, F&& from, std::string_view log_prefix) {
  auto parsed = Parse(bytes);
  kit::Result<T> r = parsed.ok() ? from(*parsed) : kit::Result<T>(parsed.error());
  if (!r.ok() && !log_prefix.empty()) SIGNAL_LOG_ERROR(log_prefix, r.error());
  return r;
}

}  // namespace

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
  auto from = [](const J& j) -> kit::Result<rec::SessionStructure> {
    rec::SessionStructure s;
    if (j.is_null()) return s;
    TRY(NeedObject(j, "SessionStructure"));
    if (const J* st = TRY(ReadObject(j, "SessionState"))) s.SessionState = TRY(StateFrom(*st));
    if (const J* arr = TRY(ReadArray(j, "PreviousStates"))) {
      s.PreviousStates.reserve(arr->size());
      for (const J& e : *arr) {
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

kit::Result<rec::StateStructure> JSONStateSerializer::Deserialize(std::string_view bytes) const {
  return ReadDocument<rec::StateStructure>(bytes, StateFrom, "");
}

std::string JSONPreKeyRecordSerializer::Serialize(const rec::PreKeyStructure& s) const {
  J j = J::object();
  j["ID"] = s.ID;
  j["PublicKey"] = Bytes(s.PublicKey);
  j["PrivateKey"] = Bytes(s.PrivateKey);
  return Dump(j, "Error serializing prekey record: ");
}

kit::Result<rec::PreKeyStructure> JSONPreKeyRecordSerializer::Deserialize(std::string_view bytes) const {
  auto from = [](const J& j) -> kit::Result<rec::PreKeyStructure> {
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
    TRY(ReadI64(j, "Timestamp", s.Timestamp));
    return s;
  };
  return ReadDocument<rec::SignedPreKeyStructure>(bytes, from, "");
}

std::string JSONSenderKeySessionSerializer::Serialize(const grec::SenderKeyStructure& s) const {
  Writer w;
  w.Open().Key("SenderKeyStates").OpenList();
  for (const auto& st : s.SenderKeyStates) WriteSenderKeyState(w.Item(), st);
  w.CloseList().Close();
  return w.Take();
}

kit::Result<grec::SenderKeyStructure> JSONSenderKeySessionSerializer::Deserialize(std::string_view bytes) const {
  auto from = [](const J& j) -> kit::Result<grec::SenderKeyStructure> {
    grec::SenderKeyStructure s;
    if (j.is_null()) return s;
    TRY(NeedObject(j, "SenderKeyStructure"));
    if (const J* arr = TRY(ReadArray(j, "SenderKeyStates"))) {
      s.SenderKeyStates.reserve(arr->size());
      for (const J& e : *arr) {
        if (e.is_null()) return kit::NewError("json: null sender key state");
        s.SenderKeyStates.push_back(TRY(SenderKeyStateFrom(e)));
      }
    }
    return s;
  };
  return ReadDocument<grec::SenderKeyStructure>(bytes, from, "Error deserializing session: ");
}

std::string JSONSenderKeyStateSerializer::Serialize(const grec::SenderKeyStateStructure& s) const {
  Writer w;
  WriteSenderKeyState(w, s);
  return w.Take();
}

kit::Result<grec::SenderKeyStateStructure> JSONSenderKeyStateSerializer::Deserialize(std::string_view bytes) const {
  return ReadDocument<grec::SenderKeyStateStructure>(bytes, SenderKeyStateFrom, "");
}

}  // namespace signal_protocol::serialize
