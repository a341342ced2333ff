#include "rules/common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vornik::rules {

namespace {
// Bounds on one match: enough for any host name or path a rule sees, small
// enough that catastrophic backtracking gives up within milliseconds.
constexpr std::uint32_t kMatchLimit = 200'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::uint32_t kHeapLimitKiB = 4096;

// One match data block per thread, reused, so matching never allocates.
// The interpreter keeps its backtracking frames in it between calls.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}
}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Result<Regex> Regex::Compile(std::string_view pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             (caseless ? PCRE2_CASELESS : 0) | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                             nullptr);
  if (!code->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return Errorf("error parsing regexp: %s at offset %d: `%s`", reinterpret_cast<const char*>(message),
                  static_cast<std::uint64_t>(offset), pattern);
  }
  // Without JIT support the interpreter serves; both honour the limits.
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code->context = pcre2_match_context_create(nullptr);
  if (!code->context) return Error::New("error parsing regexp: out of memory");
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  pcre2_set_heap_limit(code->context, kHeapLimitKiB);
  return Regex(std::move(code));
}

bool Regex::Match(std::string_view subject) const {
  static const char kEmpty[1] = {0};
  auto data = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? kEmpty : subject.data());
  auto* match_data = ThreadMatchData();
  if (!match_data) return false;
  int rc = pcre2_match(code_->code, data, subject.size(), 0, 0, match_data, code_->context);
  // The JIT's fixed stack is small; a deep but legitimate match gets a
  // second chance in the interpreter, which works under the depth limit.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code_->code, data, subject.size(), 0, PCRE2_NO_JIT, match_data, code_->context);
  return rc >= 0;
}

}  // namespace vornik::rules
