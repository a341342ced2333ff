// Printf-style formatting with the verbs of the system's message patterns
// (%s %v %d %q %x %t %w, flags, width and precision), so message texts can be
// written exactly as they read: Sprintf("proxy %d: %w", index, err).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace vornik {

struct FormatSpec {
  char verb = 'v';
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Appends s as a double-quoted literal with backslash escapes.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

namespace format_detail {
void AppendString(std::string& out, std::string_view s, const FormatSpec& how);
void AppendSigned(std::string& out, std::int64_t v, const FormatSpec& how);
void AppendUnsigned(std::string& out, std::uint64_t v, const FormatSpec& how);
void AppendFloat(std::string& out, double v, const FormatSpec& how);
void AppendBool(std::string& out, bool v, const FormatSpec& how);
}  // namespace format_detail

// How one argument type is written. Specialise for types of your own.
template <class T>
struct FormatArg {
  static void Append(std::string& out, const T& v, const FormatSpec& how) {
    using namespace format_detail;
    if constexpr (std::is_same_v<T, bool>) {
      AppendBool(out, v, how);
    } else if constexpr (std::is_enum_v<T>) {
      AppendSigned(out, static_cast<std::int64_t>(v), how);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      AppendSigned(out, v, how);
    } else if constexpr (std::is_integral_v<T>) {
      AppendUnsigned(out, v, how);
    } else if constexpr (std::is_floating_point_v<T>) {
      AppendFloat(out, static_cast<double>(v), how);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      AppendString(out, std::string_view(v), how);
    } else {
      AppendString(out, fmt::format("{}", v), how);
    }
  }
};

namespace format_detail {
struct Erased {
  const void* value;
  void (*append)(std::string&, const void*, const FormatSpec&);
};
template <class T>
void AppendErased(std::string& out, const void* v, const FormatSpec& how) {
  FormatArg<T>::Append(out, *static_cast<const T*>(v), how);
}
void Format(std::string& out, std::string_view pattern, std::span<const Erased> args);
}  // namespace format_detail

template <class... Args>
void AppendF(std::string& out, std::string_view pattern, const Args&... args) {
  using namespace format_detail;
  const Erased erased[] = {Erased{&args, &AppendErased<Args>}..., Erased{nullptr, nullptr}};
  Format(out, pattern, std::span<const Erased>(erased, sizeof...(Args)));
}

template <class... Args>
std::string Sprintf(std::string_view pattern, const Args&... args) {
  std::string out;
  AppendF(out, pattern, args...);
  return out;
}

}  // namespace vornik
