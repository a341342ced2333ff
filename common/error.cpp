/*
 * Builds and searches trees of failures. An Error is a shared pointer to a constant node, and a
 * null pointer means no failure. New and FromCode make leaves, Join and Wrap put existing errors
 * beneath a new node, and Code and Is search downward, depth first.
 */
#include "common/error.h"

namespace vornik {

struct Error::Node {
  std::string message;
  std::error_code code;
  std::vector<Error> causes;
};

// Is() compares node identity, not text, so this single instance must be shared; another New("no
// result") would not match.
const Error& ErrNoResult() {
  static const Error e = Error::New("no result");
  return e;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, {}}));
}

Error Error::FromCode(std::error_code code, std::string message) {
  if (message.empty()) message = code.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), code, {}}));
}

Error Error::Join(std::vector<Error> errors) {
  // Non-failures are dropped first, so joining only those yields no failure.
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  std::string message;
  for (const auto& e : errors) {
    if (!message.empty()) message.push_back('\n');
    message += e.Message();
  }
  return Wrapped(std::move(message), std::move(errors));
}

Error Wrapped(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), {}, std::move(causes)}));
}

const std::string& Error::Message() const noexcept {
  static const std::string kNone;
  return node_ ? node_->message : kNone;
}

std::error_code Error::Code() const noexcept {
  if (!node_) return {};
  if (node_->code) return node_->code;
  for (const auto& c : node_->causes)
    if (auto code = c.Code()) return code;
  return {};
}

bool Error::Is(const Error& target) const noexcept {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

bool Error::Is(std::error_code code) const noexcept {
  if (!node_) return false;
  // The second comparison lets a system-category code match its portable equivalent, which
  // Is(std::errc) relies on.
  if (node_->code && (node_->code == code || node_->code == code.default_error_condition())) return true;
  for (const auto& c : node_->causes)
    if (c.Is(code)) return true;
  return false;
}

Error Error::Wrap(std::string_view context) const {
  if (!node_) return {};
  std::string message(context);
  message += ": ";
  message += node_->message;
  return Wrapped(std::move(message), {*this});
}

}  // namespace vornik
