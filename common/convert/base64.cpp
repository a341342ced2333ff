/*
 * Decodes Base64 through one strict decoder, which the other two functions try with different
 * alphabet and padding settings until one fits.
 */
#include "common/convert/base64.h"

#include "common/convert/convert.h"

namespace vornik::convert {
namespace {

int Sextet(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::kStd) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view s, Alphabet alphabet, Padding padding) {
  std::string text;
  text.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') text.push_back(c);
  std::size_t data = text.size();
  // Without required padding, '=' is not stripped and later fails as an invalid character.
  if (padding == Padding::kRequired) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
    std::size_t pad = text.size() - data;
    // Padding must complete a group of four: "QQ==" has data 2 and pad 2, which passes.
    if (pad != 0 && data % 4 + pad != 4) return std::nullopt;
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (data % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    int v = Sextet(text[i], alphabet);
    if (v < 0) return std::nullopt;
    // For "QUI", 16 then 20 gives 1044 with 12 bits; shifting right by 4 yields 65, 'A'. Older
    // bits overflow harmlessly, having been output already, and leftover bits at the end are
    // dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> DecodeStdEither(std::string_view s) {
  if (auto out = DecodeBase64(s, Alphabet::kStd, Padding::kNone)) return out;
  return DecodeBase64(s, Alphabet::kStd, Padding::kRequired);
}

// The length picks the padding rule, then the standard alphabet is tried before the URL one.
Result<std::string> TryDecodeBase64(std::string_view text) {
  std::optional<std::string> out;
  if (text.size() % 4 != 0) {
    out = DecodeBase64(text, Alphabet::kStd, Padding::kNone);
    if (!out) out = DecodeBase64(text, Alphabet::kUrl, Padding::kNone);
  } else {
    out = DecodeBase64(text, Alphabet::kStd, Padding::kRequired);
    if (!out) out = DecodeBase64(text, Alphabet::kUrl, Padding::kRequired);
  }
  if (!out) return Error::New("invalid base64-encoded string");
  return std::move(*out);
}

}  // namespace vornik::convert
