#include "adapter/provider/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vornik::provider {
namespace {

// Names are short; these bounds stop a hostile pattern within milliseconds.
constexpr std::uint32_t kMatchLimit = 200'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 4096;

pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

struct NamePattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Result<NamePattern> NamePattern::Compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return Errorf("error parsing regexp: %s at offset %d: `%s`", reinterpret_cast<const char*>(message),
                  static_cast<std::uint64_t>(offset), pattern);
  }
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code->context = pcre2_match_context_create(nullptr);
  if (!code->context) return Error::New("error parsing regexp: out of memory");
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  pcre2_set_heap_limit(code->context, kHeapLimitKiB);
  return NamePattern(std::move(code), std::string(pattern));
}

bool NamePattern::Match(std::string_view name) const {
  static const char kEmpty[1] = {0};
  auto data = reinterpret_cast<PCRE2_SPTR>(name.empty() ? kEmpty : name.data());
  auto* match_data = ThreadMatchData();
  if (!match_data) return false;
  int rc = pcre2_match(code_->code, data, name.size(), 0, 0, match_data, code_->context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code_->code, data, name.size(), 0, PCRE2_NO_JIT, match_data, code_->context);
  return rc >= 0;
}

std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto at = text.find(sep);
    auto piece = TrimSpace(text.substr(0, at));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

Result<std::vector<NamePattern>> CompilePatterns(std::string_view text) {
  std::vector<NamePattern> out;
  if (text.empty()) return out;
  while (true) {
    auto at = text.find('`');
    auto p = NamePattern::Compile(text.substr(0, at));
    if (!p) return p.error();
    out.push_back(std::move(p).value());
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace vornik::provider
