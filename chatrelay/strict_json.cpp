/*
 * Looks up fields of a parsed JSON object by name and copies them into the caller's variables,
 * checking types on the way. Each reader goes through Find, which falls back on EqualFold when no
 * key matches exactly, and writes its output only after the checks pass. KeyFolds is a separate,
 * wider comparison that these readers don't use.
 */
#include "chatrelay/strict_json.h"

#include <stdexcept>

namespace chatrelay::strict_json {

// Bytes outside A to Z are compared as they are, so accented letters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool KeyFolds(std::string_view key, std::string_view name) {
  constexpr std::string_view kLongS = "\xc5\xbf";       // U+017F
  constexpr std::string_view kKelvin = "\xe2\x84\xaa";  // U+212A
  size_t k = 0;
  for (char n : name) {
    if (k == key.size()) return false;
    const char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    std::string_view rest = key.substr(k);
    if (lower == 's' && rest.substr(0, kLongS.size()) == kLongS) {
      k += kLongS.size();
      continue;
    }
    if (lower == 'k' && rest.substr(0, kKelvin.size()) == kKelvin) {
      k += kKelvin.size();
      continue;
    }
    char c = key[k++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower) return false;
  }
  // Bytes left over mean the key is longer than the name.
  return k == key.size();
}

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view field) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(field);
  // An exact key wins over one that differs in case, when an object has both.
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), field)) return &*i;
  }
  return nullptr;
}

// Needs an object: key() throws on the iterators of arrays and scalars.
bool OnlyKnownKeys(const nlohmann::json& obj, const std::vector<std::string_view>& fields) {
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    bool known = false;
    for (std::string_view f : fields) {
      if (EqualFold(i.key(), f)) {
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

void ReadText(const nlohmann::json& obj, std::string_view field, std::string& out) {
  const nlohmann::json* v = Find(obj, field);
  if (v == nullptr || v->is_null()) return;
  // Checked here because get_ref would throw the library's own exception type instead.
  if (!v->is_string()) throw std::invalid_argument("not a string");
  out = v->get_ref<const std::string&>();
}

void ReadBool(const nlohmann::json& obj, std::string_view field, bool& out) {
  const nlohmann::json* v = Find(obj, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) throw std::invalid_argument("not a boolean");
  out = v->get<bool>();
}

void ReadTextList(const nlohmann::json& obj, std::string_view field, std::vector<std::string>& out) {
  const nlohmann::json* v = Find(obj, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) throw std::invalid_argument("not a list");
  // Filled apart from `out`, so a bad element halfway leaves the caller's list untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty text, keeping the positions of the others.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) throw std::invalid_argument("not a string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

}  // namespace chatrelay::strict_json
