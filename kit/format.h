// Printf-style formatting with the verbs the system's texts use.
//
//   Sprintf("missing <%s> element in %s", tag, where)
//   Errorf("failed to decrypt: %w", err)          // err stays testable by Is
//   Errorf("%w: %w", ErrA, ErrB)                  // two causes
//   Sprintf("%[2]T %[1]v", a, b)                  // explicit argument numbers
//
// Verbs: %s %d %v %+v %q %x %X %T %w %p %% plus %t %c %o %b %e %f %g %U, with
// the flags "+-# 0", a width and a precision. Values print as follows:
//   - text (std::string, string_view, char arrays): as is; %q quotes and
//     escapes; %x hex of the bytes;
//   - integers, bools, doubles: as decimal, true/false, shortest %g;
//   - Error: its text, "<nil>" for success; %T its dynamic type name;
//   - Duration and any type with `std::string String() const`, or with an
//     ADL-found `void FormatValue(std::string& out, const T&, bool plus)`;
//   - Bytes{...} and std::vector<uint8_t>: %v as "[1 2 3]", %s raw, %x hex;
//   - other vectors: "[a b c]" with each element printed by %v;
//   - pointers: the pointee when it is printable, else the address; null
//     as "<nil>".
// %T prints TypeName<T>::Get(), which types may specialise; a type may also
// declare `static constexpr std::string_view kTypeName`.
// Mistakes print inline as "%!verb(type=value)", "%!v(MISSING)" and
// "%!(EXTRA type=value)" rather than failing.
//
// All functions are thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/error.h"

namespace kit {

// Bytes shown as a byte list by %v ("[1 2 3]") rather than as text.
struct Bytes {
  std::string_view data;
};

// The name %T prints for a static type. Specialise for types whose name
// cannot be declared on the type itself.
template <class T>
struct TypeName {
  static std::string Get();
};

namespace fmt_detail {

std::string Demangle(const char* mangled);

enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kPointer, kCustom };

using AppendFn = void (*)(std::string& out, const void* obj, bool plus);

struct Arg {
  Kind kind = Kind::kNil;
  bool has_int = false;  // a custom value that also has an integer form (enums)
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  const void* p = nullptr;
  const Error* err = nullptr;
  AppendFn append = nullptr;
  std::string (*type)() = nullptr;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFormatValue = requires(std::string& out, const T& t) {
  FormatValue(out, t, true);
};
template <class T>
concept Custom = HasString<T> || HasFormatValue<T>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
void AppendCustom(std::string& out, const void* obj, bool plus) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasFormatValue<T>) {
    FormatValue(out, v, plus);
  } else {
    out += v.String();
  }
}

template <class T>
Arg MakeArg(const T& v);

void AppendArgV(std::string& out, const Arg& a, bool plus);

template <class V>
void AppendList(std::string& out, const void* obj, bool plus) {
  const V& vec = *static_cast<const V*>(obj);
  out += '[';
  bool first = true;
  for (const auto& e : vec) {
    if (!first) out += ' ';
    first = false;
    AppendArgV(out, MakeArg(e), plus);
  }
  out += ']';
}

template <class T>
std::string TypeOf() {
  return TypeName<T>::Get();
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.type = &TypeOf<T>;
  if constexpr (std::is_same_v<T, Error>) {
    a.kind = Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    a.kind = Kind::kBytes;
    a.s = v.data;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::span<const uint8_t>>) {
    a.kind = Kind::kBytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (Custom<T>) {
    a.kind = Kind::kCustom;
    a.p = &v;
    a.append = &AppendCustom<T>;
    if constexpr (std::is_enum_v<T>) {
      a.has_int = true;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (std::is_signed_v<std::underlying_type_t<T>>) {
      a.kind = Kind::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Kind::kUint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (v == nullptr) {
      a.kind = Kind::kPointer;
      a.p = nullptr;
    } else if constexpr (Custom<P>) {
      a.kind = Kind::kCustom;
      a.p = v;
      a.append = &AppendCustom<P>;
    } else {
      a.kind = Kind::kPointer;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (requires {
                         typename T::element_type;
                         v.get();
                       }) {  // smart pointers
    Arg inner = MakeArg(v.get());
    inner.type = &TypeOf<T>;
    return inner;
  } else if constexpr (IsVector<T>::value) {
    a.kind = Kind::kCustom;
    a.p = &v;
    a.append = &AppendList<T>;
  } else {
    static_assert(sizeof(T) == 0, "kit::Sprintf cannot print this type: give it String() or FormatValue");
  }
  return a;
}

// Formats `format` with `args`. When `wrapped` is not null, %w arguments that
// are errors are appended to it.
std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped);

}  // namespace fmt_detail

template <class T>
std::string TypeName<T>::Get() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>::Get();
  } else if constexpr (requires { typename T::element_type; }) {
    return "*" + TypeName<std::remove_cv_t<typename T::element_type>>::Get();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<uint8_t>>) {
    return "[]uint8";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char* kSigned[] = {"int8", "int16", "", "int32", "", "", "", "int64"};
    constexpr const char* kUnsigned[] = {"uint8", "uint16", "", "uint32", "", "", "", "uint64"};
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_signed_v<T>) return kSigned[sizeof(T) - 1];
    return kUnsigned[sizeof(T) - 1];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (fmt_detail::IsVector<T>::value) {
    return "[]" + TypeName<typename fmt_detail::IsVector<T>::Elem>::Get();
  } else {
    return fmt_detail::Demangle(typeid(T).name());
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmt_detail::Arg arr[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  return fmt_detail::Format(format, std::span<const fmt_detail::Arg>(arr, sizeof...(A)), nullptr);
}

// Like Sprintf; every %w argument that is a failure becomes a cause of the
// returned error, so Is() finds it.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmt_detail::Arg arr[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)..., fmt_detail::Arg{}};
  std::vector<Error> causes;
  std::string text = fmt_detail::Format(format, std::span<const fmt_detail::Arg>(arr, sizeof...(A)), &causes);
  return WrapErrors(std::move(text), std::move(causes));
}

// The usual double-quoted form of a text: escapes for quotes, backslashes,
// control characters, invalid UTF-8 and unprintable characters.
std::string Quote(std::string_view s);

}  // namespace kit
