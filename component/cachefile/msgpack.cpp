/*
 * Turns a map into MessagePack bytes and back. Encode appends each entry to one string, while
 * Decode moves a Reader over the input as headers and payloads are taken. A failed read is an
 * empty optional passed up level by level until Decode returns nullopt, so a half-read map is not
 * handed out. Decoding accepts more forms than encoding writes, such as short integers and the 32
 * and 64 bit timestamps.
 */
#include "component/cachefile/msgpack.h"

namespace vornik::cachefile::msgpack {
namespace {

// Big-endian, highest of the wanted bytes first: v = 0x1234 with bytes = 2 appends 0x12, then
// 0x34. Bits above those bytes are cut off by the cast.
void Be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Picks the shortest header that holds the length: 5 bytes of text start with a5, 40 bytes with d9
// 28.
void Str(std::string& out, std::string_view s) {
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    out.push_back('\xd9'), Be(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    out.push_back('\xda'), Be(out, s.size(), 2);
  } else {
    out.push_back('\xdb'), Be(out, s.size(), 4);
  }
  out.append(s);
}

// Binary has no one-byte header form as strings do, so an empty value still takes two bytes, c4
// 00.
void Bin(std::string& out, std::basic_string_view<std::uint8_t> b) {
  if (b.size() <= 0xff) {
    out.push_back('\xc4'), Be(out, b.size(), 1);
  } else if (b.size() <= 0xffff) {
    out.push_back('\xc5'), Be(out, b.size(), 2);
  } else {
    out.push_back('\xc6'), Be(out, b.size(), 4);
  }
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

struct Reader {
  std::string_view in;
  std::size_t pos = 0;
  // Subtracting keeps a huge n from wrapping, as pos + n could. It relies on pos never passing
  // in.size(), which Uint and Take keep by checking here before they advance.
  bool Need(std::size_t n) const { return in.size() - pos >= n; }
  std::optional<std::uint64_t> Uint(int bytes) {
    if (!Need(bytes)) return std::nullopt;
    std::uint64_t v = 0;
    // The cast to an unsigned byte matters: where char is signed, 0xff would widen to all ones and
    // overwrite the bytes already read.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos++]);
    return v;
  }
  // The result is a view into the input, so callers copy it. A length larger than what is left
  // fails here, before memory is allocated for it.
  std::optional<std::string_view> Take(std::uint64_t n) {
    if (!Need(n)) return std::nullopt;
    auto s = in.substr(pos, n);
    pos += n;
    return s;
  }
  std::optional<std::string> ReadStr() {
    auto t = Uint(1);
    if (!t) return std::nullopt;
    std::optional<std::uint64_t> n;
    if ((*t & 0xe0) == 0xa0) n = *t & 0x1f;
    else if (*t == 0xd9) n = Uint(1);
    else if (*t == 0xda) n = Uint(2);
    else if (*t == 0xdb) n = Uint(4);
    // Empty both for a tag that is not a string and for a length field cut short.
    if (!n) return std::nullopt;
    auto s = Take(*n);
    if (!s) return std::nullopt;
    return std::string(*s);
  }
  std::optional<Value> ReadValue() {
    if (!Need(1)) return std::nullopt;
    // Only peeked at, because ReadStr reads the tag again itself; the other forms step past it
    // below.
    auto t = static_cast<std::uint8_t>(in[pos]);
    if ((t & 0xe0) == 0xa0 || t == 0xd9 || t == 0xda || t == 0xdb) {
      auto s = ReadStr();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    ++pos;
    if (t <= 0x7f) return Value(std::int64_t{t});
    // The tag byte is itself the number: 0xff gives -1 and 0xe0 gives -32.
    if (t >= 0xe0) return Value(std::int64_t{static_cast<std::int8_t>(t)});
    auto bin = [&](int len_bytes) -> std::optional<Value> {
      auto n = Uint(len_bytes);
      if (!n) return std::nullopt;
      auto s = Take(*n);
      if (!s) return std::nullopt;
      return Value(std::basic_string<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s->data()), s->size()));
    };
    auto uint = [&](int bytes) -> std::optional<Value> {
      auto v = Uint(bytes);
      if (!v) return std::nullopt;
      return Value(static_cast<std::int64_t>(*v));
    };
    auto sint = [&](int bytes) -> std::optional<Value> {
      auto v = Uint(bytes);
      if (!v) return std::nullopt;
      // Moves the sign bit up to bit 63, then shifts back arithmetically. For one byte 0xfe the
      // shift is 56 and the result -2; for eight bytes it is 0.
      int shift = 64 - 8 * bytes;
      return Value(static_cast<std::int64_t>(*v << shift) >> shift);
    };
    switch (t) {
      case 0xc4: return bin(1);
      case 0xc5: return bin(2);
      case 0xc6: return bin(4);
      case 0xcc: return uint(1);
      case 0xcd: return uint(2);
      case 0xce: return uint(4);
      case 0xcf: return uint(8);
      case 0xd0: return sint(1);
      case 0xd1: return sint(2);
      case 0xd2: return sint(4);
      case 0xd3: return sint(8);
      case 0xd6:  // fixext 4: timestamp 32
      case 0xd7:  // fixext 8: timestamp 64
      case 0xc7: {  // ext 8: timestamp 96
        std::uint64_t len = t == 0xd6 ? 4 : t == 0xd7 ? 8 : 0;
        if (t == 0xc7) {
          auto n = Uint(1);
          if (!n || *n != 12) return std::nullopt;
          len = 12;
        }
        auto type = Uint(1);
        if (!type || *type != 0xff) return std::nullopt;
        Timestamp ts;
        if (len == 4) {
          auto v = Uint(4);
          if (!v) return std::nullopt;
          ts.seconds = static_cast<std::int64_t>(*v);
        } else if (len == 8) {
          auto v = Uint(8);
          if (!v) return std::nullopt;
          // The upper 30 bits are nanoseconds and the lower 34 are seconds.
          ts.nanos = static_cast<std::uint32_t>(*v >> 34);
          ts.seconds = static_cast<std::int64_t>(*v & 0x3ffffffffULL);
        } else {
          auto n = Uint(4);
          auto s = Uint(8);
          if (!n || !s) return std::nullopt;
          ts.nanos = static_cast<std::uint32_t>(*n);
          ts.seconds = static_cast<std::int64_t>(*s);
        }
        // Needed for the 64 bit form too: 30 bits reach 1073741823, more than a second holds.
        if (ts.nanos >= 1000000000u) return std::nullopt;
        return Value(ts);
      }
      default: return std::nullopt;
    }
  }
};

}  // namespace

std::string Encode(const Map& map) {
  std::string out;
  if (map.size() < 16) out.push_back(static_cast<char>(0x80 | map.size()));
  else out.push_back('\xde'), Be(out, map.size(), 2);
  for (const auto& [key, value] : map) {
    Str(out, key);
    if (auto* s = std::get_if<std::string>(&value)) {
      Str(out, *s);
    } else if (auto* b = std::get_if<std::basic_string<std::uint8_t>>(&value)) {
      Bin(out, *b);
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      out.push_back('\xd3'), Be(out, static_cast<std::uint64_t>(*i), 8);
    } else {
      const auto& ts = std::get<Timestamp>(value);
      // Extension header: 12 payload bytes (4 of nanoseconds, 8 of seconds) and type -1, the
      // timestamp type. This form also holds seconds before 1970.
      out.append("\xc7\x0c\xff", 3);
      Be(out, ts.nanos, 4);
      Be(out, static_cast<std::uint64_t>(ts.seconds), 8);
    }
  }
  return out;
}

std::optional<Map> Decode(std::string_view data) {
  Reader r{data};
  auto t = r.Uint(1);
  if (!t) return std::nullopt;
  std::optional<std::uint64_t> n;
  if ((*t & 0xf0) == 0x80) n = *t & 0x0f;
  else if (*t == 0xde) n = r.Uint(2);
  else if (*t == 0xdf) n = r.Uint(4);
  if (!n) return std::nullopt;
  Map out;
  // The count comes from the input and reserves nothing; one that is too large ends when ReadStr
  // finds no more bytes.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = r.ReadStr();
    if (!key) return std::nullopt;
    auto value = r.ReadValue();
    if (!value) return std::nullopt;
    // With a repeated key the last value wins.
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  // Bytes left after the last entry make the whole input invalid.
  if (r.pos != data.size()) return std::nullopt;
  return out;
}

}  // namespace vornik::cachefile::msgpack
