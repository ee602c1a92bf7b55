#include "signal/serialize/json_serializer.h"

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

J Bytes(const std::optional<std::string>& b) { return b ? J(kit::Base64Encode(*b)) : J(nullptr); }
J Bytes(const std::string& b) { return J(kit::Base64Encode(b)); }

std::string Dump(const J& j, std::string_view what) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    SIGNAL_LOG_ERROR(what, e.what());
    return std::string();
  }
}

J ChainJSON(const rec::ChainStructure& c) {
  J j = J::object();
  j["SenderRatchetKeyPublic"] = Bytes(c.SenderRatchetKeyPublic);
  j["SenderRatchetKeyPrivate"] = Bytes(c.SenderRatchetKeyPrivate);
  if (c.ChainKey) {
    J ck = J::object();
    ck["Key"] = Bytes(c.ChainKey->Key);
    ck["Index"] = c.ChainKey->Index;
    j["ChainKey"] = std::move(ck);
  } else {
    j["ChainKey"] = nullptr;
  }
  J keys = J::array();
  for (const auto& k : c.MessageKeys) {
    J mk = J::object();
    mk["CipherKey"] = Bytes(k.CipherKey);
    mk["MacKey"] = Bytes(k.MacKey);
    mk["IV"] = Bytes(k.IV);
    mk["Index"] = k.Index;
    keys.push_back(std::move(mk));
  }
  j["MessageKeys"] = std::move(keys);
  return j;
}

J StateJSON(const rec::StateStructure& s) {
  J j = J::object();
  j["LocalIdentityPublic"] = Bytes(s.LocalIdentityPublic);
  j["LocalRegistrationID"] = s.LocalRegistrationID;
  j["NeedsRefresh"] = s.NeedsRefresh;
  if (s.PendingKeyExchange) {
    const auto& e = *s.PendingKeyExchange;
    J p = J::object();
    p["Sequence"] = e.Sequence;
    p["LocalBaseKeyPublic"] = Bytes(e.LocalBaseKeyPublic);
    p["LocalBaseKeyPrivate"] = Bytes(e.LocalBaseKeyPrivate);
    p["LocalRatchetKeyPublic"] = Bytes(e.LocalRatchetKeyPublic);
    p["LocalRatchetKeyPrivate"] = Bytes(e.LocalRatchetKeyPrivate);
    p["LocalIdentityKeyPublic"] = Bytes(e.LocalIdentityKeyPublic);
    p["LocalIdentityKeyPrivate"] = Bytes(e.LocalIdentityKeyPrivate);
    j["PendingKeyExchange"] = std::move(p);
  } else {
    j["PendingKeyExchange"] = nullptr;
  }
  if (s.PendingPreKey) {
    const auto& pp = *s.PendingPreKey;
    J p = J::object();
    if (pp.PreKeyID) {
      J id = J::object();
      id["Value"] = pp.PreKeyID->Value;
      id["IsEmpty"] = pp.PreKeyID->IsEmpty;
      p["PreKeyID"] = std::move(id);
    } else {
      p["PreKeyID"] = nullptr;
    }
    p["SignedPreKeyID"] = pp.SignedPreKeyID;
    p["BaseKey"] = Bytes(pp.BaseKey);
    j["PendingPreKey"] = std::move(p);
  } else {
    j["PendingPreKey"] = nullptr;
  }
  j["PreviousCounter"] = s.PreviousCounter;
  J chains = J::array();
  for (const auto& c : s.ReceiverChains) chains.push_back(ChainJSON(c));
  j["ReceiverChains"] = std::move(chains);
  j["RemoteIdentityPublic"] = Bytes(s.RemoteIdentityPublic);
  j["RemoteRegistrationID"] = s.RemoteRegistrationID;
  j["RootKey"] = Bytes(s.RootKey);
  j["SenderBaseKey"] = Bytes(s.SenderBaseKey);
  j["SenderChain"] = s.SenderChain ? ChainJSON(*s.SenderChain) : J(nullptr);
  j["SessionVersion"] = s.SessionVersion;
  return j;
}

J SenderKeyStateJSON(const grec::SenderKeyStateStructure& s) {
  J j = J::object();
  J keys = J::array();
  for (const auto& k : s.Keys) {
    J mk = J::object();
    mk["Iteration"] = k.Iteration;
    mk["IV"] = Bytes(k.IV);
    mk["CipherKey"] = Bytes(k.CipherKey);
    mk["Seed"] = Bytes(k.Seed);
    keys.push_back(std::move(mk));
  }
  j["Keys"] = std::move(keys);
  j["KeyID"] = s.KeyID;
  if (s.SenderChainKey) {
    J ck = J::object();
    ck["Iteration"] = s.SenderChainKey->Iteration;
    ck["ChainKey"] = Bytes(s.SenderChainKey->ChainKey);
    j["SenderChainKey"] = std::move(ck);
  } else {
    j["SenderChainKey"] = nullptr;
  }
  j["SigningKeyPrivate"] = Bytes(s.SigningKeyPrivate);
  j["SigningKeyPublic"] = Bytes(s.SigningKeyPublic);
  return j;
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
  J j = J::object();
  j["SessionState"] = s.SessionState ? StateJSON(*s.SessionState) : J(nullptr);
  J prev = J::array();
  for (const auto& p : s.PreviousStates) prev.push_back(StateJSON(p));
  j["PreviousStates"] = std::move(prev);
  return Dump(j, "Error serializing session: ");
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
  return Dump(StateJSON(s), "Error serializing session state: ");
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
  J j = J::object();
  J states = J::array();
  for (const auto& st : s.SenderKeyStates) states.push_back(SenderKeyStateJSON(st));
  j["SenderKeyStates"] = std::move(states);
  return Dump(j, "Error serializing session: ");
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
  return Dump(SenderKeyStateJSON(s), "Error serializing session state: ");
}

kit::Result<grec::SenderKeyStateStructure> JSONSenderKeyStateSerializer::Deserialize(std::string_view bytes) const {
  return ReadDocument<grec::SenderKeyStateStructure>(bytes, SenderKeyStateFrom, "");
}

}  // namespace signal_protocol::serialize
