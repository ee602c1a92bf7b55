// Error values shared by the whole code base.
//
// An `Error` is a cheap, immutable handle: a default-constructed one means
// success. A failure has a text, zero or more causes and, optionally, a typed
// payload. Sentinel errors are created once and compared by identity:
//
//   inline const kit::Error ErrNoSession = kit::NewError("no session");
//   if (kit::Is(err, ErrNoSession)) ...
//
// `Is` walks the whole cause tree, so a sentinel stays recognisable through any
// number of `Errorf("...: %w", err)` wraps, including wraps of two causes.
// A typed payload may match other errors by its own rule (an info-query error
// matches by code and text) by defining `bool Is(const Error& target) const`.
//
// An Error is [[nodiscard]], like Result: a caller that drops one on purpose
// says so with a (void) cast and a comment giving the reason.
//
// Errors are immutable and may be shared and read from any thread.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kit {

class Error;

namespace error_detail {

struct Access;
struct Node {
  std::string text;
  std::vector<Error> causes;
  // Typed payload, when the error was made by MakeError<T>.
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
  std::string_view type_name;  // for %T
  bool (*is)(const void* payload, const Error& target) = nullptr;
};

}  // namespace error_detail

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True for a failure, false for success.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for success.
  const std::string& text() const;
  // Direct causes (the %w arguments of Errorf, or a typed error's causes).
  const std::vector<Error>& causes() const;

  // Identity comparison: two handles are equal when they are the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The dynamic type name printed by %T.
  std::string_view type_name() const;

 private:
  explicit Error(std::shared_ptr<const error_detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const error_detail::Node> node_;

  friend struct error_detail::Access;
  friend bool Is(const Error& err, const Error& target);
};

namespace error_detail {
struct Access {
  static Error Make(std::shared_ptr<const Node> n) { return Error(std::move(n)); }
  static const Node* Get(const Error& e) { return e.node_.get(); }
};
}  // namespace error_detail

// A new error with a fixed text and no cause.
Error NewError(std::string text);

// An error with the given text whose causes are `causes` (nil causes dropped).
Error WrapErrors(std::string text, std::vector<Error> causes);

// True when `err` is `target`, or wraps it at any depth, or carries a typed
// payload whose own `Is` accepts `target`. Is(nil, nil) is true.
bool Is(const Error& err, const Error& target);

// A typed error. `T` must provide `std::string Text() const`; it may provide
// `bool Is(const Error& target) const` and `static constexpr std::string_view
// kTypeName` (the name %T prints, such as "*chatlane.IQError").
template <class T>
Error MakeError(T payload, std::vector<Error> causes = {}) {
  auto node = std::make_shared<error_detail::Node>();
  node->text = payload.Text();
  std::erase_if(causes, [](const Error& e) { return !e; });
  node->causes = std::move(causes);
  node->payload_type = &typeid(T);
  if constexpr (requires { T::kTypeName; }) node->type_name = T::kTypeName;
  if constexpr (requires(const T& t, const Error& e) {
                  { t.Is(e) } -> std::convertible_to<bool>;
                }) {
    node->is = [](const void* p, const Error& target) { return static_cast<const T*>(p)->Is(target); };
  }
  node->payload = std::make_shared<const T>(std::move(payload));
  return error_detail::Access::Make(std::move(node));
}

// MakeError for payloads whose text is not their `Text()`: a type whose
// fields include one named `Text` (an info-query error carries the service's
// error text there) gives its error text here instead.
template <class T>
Error MakeErrorWithText(std::string text, T payload, std::vector<Error> causes = {}) {
  auto node = std::make_shared<error_detail::Node>();
  node->text = std::move(text);
  std::erase_if(causes, [](const Error& e) { return !e; });
  node->causes = std::move(causes);
  node->payload_type = &typeid(T);
  if constexpr (requires { T::kTypeName; }) node->type_name = T::kTypeName;
  if constexpr (requires(const T& t, const Error& e) {
                  { t.Is(e) } -> std::convertible_to<bool>;
                }) {
    node->is = [](const void* p, const Error& target) { return static_cast<const T*>(p)->Is(target); };
  }
  node->payload = std::make_shared<const T>(std::move(payload));
  return error_detail::Access::Make(std::move(node));
}

// The payload of `err` itself when it is a typed error of type `T`, or null;
// unlike As, its causes are not searched.
template <class T>
const T* PayloadOf(const Error& err) {
  if (!err) return nullptr;
  const auto& n = *error_detail::Access::Get(err);
  if (n.payload_type != nullptr && *n.payload_type == typeid(T)) return static_cast<const T*>(n.payload.get());
  return nullptr;
}

// The first typed payload of type `T` in a depth-first walk of the cause tree,
// or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  const auto& n = *error_detail::Access::Get(err);
  if (n.payload_type != nullptr && *n.payload_type == typeid(T)) {
    return static_cast<const T*>(n.payload.get());
  }
  for (const Error& c : n.causes) {
    if (const T* t = As<T>(c)) return t;
  }
  return nullptr;
}

}  // namespace kit
