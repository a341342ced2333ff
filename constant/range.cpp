/*
 * Holds what the range templates need just once: the error value their parser wraps and the
 * trimming helper it calls.
 */
#include "constant/range.h"

namespace vornik {

const Error ErrIntRanges = Error::New("intRanges error");

namespace range_detail {
std::string_view Trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}
}  // namespace range_detail

}  // namespace vornik
