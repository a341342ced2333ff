// Dispatching control requests to their methods.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/channel.h"

namespace vornik::core {

// How a method reports a failure in its own data form, for failures that
// escape it (a library that throws): every request gets its one answer.
enum class FailureForm {
  Text,       // the failure text
  Empty,      // ""
  False,      // false
  EmptyList,  // "[]"
  Object,     // {}
  Rejected,   // the failure text with code -1
};

// One request being served. Inline methods answer through Reply before they
// return; deferred ones take Defer() and answer later from a task of their own.
class Call {
 public:
  Call(std::string id, std::string method, json::value data, FailureForm failure = FailureForm::Text);

  const json::value& Data() const { return data_; }
  // The data as text; "" when it is not a JSON string.
  std::string_view Text() const { return data_.is_string() ? std::string_view(data_.get_string()) : ""; }
  bool Flag() const { return data_.is_bool() && data_.get_bool(); }

  // Not a coroutine on purpose: GCC 12 destroys class prvalues passed to a
  // coroutine inside a co_await expression twice, so the temporary reply is
  // built here, outside any coroutine frame.
  boost::asio::awaitable<void> Reply(json::value data, int code = 0);
  // The continuation of a deferred answer: call it exactly once with the text.
  // Dropped uncalled (the task that held it failed), it sends the failure.
  std::function<void(std::string)> Defer();
  // Answers in the method's failure form unless an answer went out or a
  // continuation was handed out.
  boost::asio::awaitable<void> Fail(std::string text);

 private:
  std::string id_, method_;
  json::value data_;
  FailureForm failure_;
  bool answered_ = false;  // a reply was sent or a continuation taken
};

using Method = boost::asio::awaitable<void> (*)(Call&);

// What a method expects in "data".
enum class DataKind {
  Any,     // ignored
  String,  // a JSON string, else "invalid data type" with code -1
  Text,    // non-strings count as ""
  Bool,    // non-booleans count as false
};

struct MethodEntry {
  std::string_view name;
  DataKind data;
  Method run;
  FailureForm failure;
};

// Finds a method by its exact name; nullptr for an unknown one.
const MethodEntry* FindMethod(std::string_view name);

boost::asio::awaitable<void> HandleAction(Action action);

}  // namespace vornik::core
