// TextType: a distinct text type for one of the service's value sets
// (receipt types, addressing modes, newsletter roles, ...).
//
// Each value set is its own type so that a receipt type cannot be passed
// where an addressing mode is expected; the value is the text the service
// sends, kept as it came. Plain values, safe to read from any thread.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace chatlane::types {

template <class Tag>
class TextType {
 public:
  TextType() = default;
  explicit TextType(std::string value) : value_(std::move(value)) {}
  explicit TextType(std::string_view value) : value_(value) {}
  explicit TextType(const char* value) : value_(value) {}

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  // The text itself, as %s and %v print it.
  std::string String() const { return value_; }

  friend bool operator==(const TextType&, const TextType&) = default;
  friend auto operator<=>(const TextType&, const TextType&) = default;
  friend bool operator==(const TextType& a, std::string_view b) { return a.value_ == b; }

  // JSON: a string holding the value.
  template <class BasicJson>
  friend void to_json(BasicJson& j, const TextType& t) {
    j = t.value_;
  }
  template <class BasicJson>
  friend void from_json(const BasicJson& j, TextType& t) {
    t.UnmarshalText(j.template get_ref<const typename BasicJson::string_t&>());
  }

  // Takes the text as it is; value sets whose tag asks for it are
  // lower-cased (letters A-Z; the service's values are ASCII). Never fails.
  void UnmarshalText(std::string_view text) {
    value_ = std::string(text);
    if constexpr (requires { Tag::kLowerCase; }) {
      for (char& c : value_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }

 private:
  std::string value_;
};

}  // namespace chatlane::types
