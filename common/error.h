// Errors as values: a failure carries its message text, callers wrap it with
// context, and the original stays recognisable through any number of wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/format.h"

namespace vornik {

class Error {
 public:
  Error() = default;  // no failure

  // A new failure with this exact text. Keep one instance around (as a
  // sentinel) when callers must recognise it with Is().
  static Error New(std::string message);
  // An operating-system or library failure; Is(code) finds it after wraps.
  static Error FromCode(std::error_code code, std::string message = {});
  // Several failures as one; the message is their texts joined by newlines.
  static Error Join(std::vector<Error> errors);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::string& Message() const noexcept;
  // The system error code of the innermost coded failure, if any.
  std::error_code Code() const noexcept;

  // True when target is this failure or anything it wraps or joins.
  bool Is(const Error& target) const noexcept;
  bool Is(std::error_code code) const noexcept;
  bool Is(std::errc code) const noexcept { return Is(std::make_error_code(code)); }

  // "context: message", keeping this failure as the cause.
  Error Wrap(std::string_view context) const;

 private:
  struct Node;
  friend Error Wrapped(std::string message, std::vector<Error> causes);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A failure whose text is already formatted and which wraps causes.
Error Wrapped(std::string message, std::vector<Error> causes);

// Go-style formatting: Errorf("proxy %d: %w", i, err) formats the pattern and
// keeps every Error given to a %w verb as a cause.
template <class... Args>
Error Errorf(std::string_view pattern, const Args&... args) {
  std::vector<Error> causes;
  auto note = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (a) causes.push_back(a);
    }
  };
  (note(args), ...);
  return Wrapped(Sprintf(pattern, args...), std::move(causes));
}

template <>
struct FormatArg<Error> {
  static void Append(std::string& out, const Error& e, const FormatSpec& how) {
    FormatArg<std::string_view>::Append(out, e ? std::string_view(e.Message()) : "<nil>", how);
  }
};

// "no result": what a Result holds before anything is assigned to it.
const Error& ErrNoResult();

// A value or the failure that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  // Holds the failure "no result" until assigned; Asio's co_spawn needs it.
  Result() : v_(std::in_place_index<1>, ErrNoResult()) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vornik
