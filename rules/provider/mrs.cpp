// The binary rule-set form: one Zstandard stream holding a small header and
// the set as stored in memory, so loading parses no text.
#include <zstd.h>

#include <cstring>

#include "rules/provider/internal.h"

namespace vornik::ruleprovider {

namespace {

// The fourth byte is the number 1, not the digit character. ReadMrs compares all four bytes.
constexpr char kMagic[4] = {'M', 'R', 'S', 1};
// Decompressed output is capped: a small hostile file must not expand into
// gigabytes. Real sets stay far below.
constexpr std::size_t kMaxDecompressed = std::size_t{512} << 20;

// Writes the most significant byte first, whatever the host's byte order. The cast to unsigned
// keeps the shifts plain for negative values, and Reader::I64 rebuilds the same bits.
void PutI64(std::string& out, std::int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
}
void PutU128(std::string& out, U128 v) {
  for (int i = 15; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

// Consumes from the front of data.
struct Reader {
  // A view only: the buffer behind it must outlive the Reader and the pieces that Take hands out.
  std::string_view data;
  // When fewer than n bytes are left, it returns false and leaves both data and out as they were.
  bool Take(std::size_t n, std::string_view& out) {
    if (data.size() < n) return false;
    out = data.substr(0, n);
    data.remove_prefix(n);
    return true;
  }
  bool I64(std::int64_t& v) {
    std::string_view b;
    if (!Take(8, b)) return false;
    std::uint64_t u = 0;
    for (char c : b) u = (u << 8) | static_cast<std::uint8_t>(c);
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool U128v(U128& v) {
    std::string_view b;
    if (!Take(16, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
};

// Decodes one frame chunk by chunk into a growing string, because the final size is not known
// beforehand. The first loop feeds input, the second drains output that did not fit into the
// chunk.
Result<std::string> Decompress(std::string_view in) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Error::New("zstd: out of memory");
  std::string out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  // Starts non-zero so that empty input, which skips the first loop, still enters the second and
  // ends there as a cut-off stream.
  std::size_t last = 1;
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    // Zero means the frame is fully decoded and flushed; any other value that is not an error
    // means the decoder expects more work.
    last = ZSTD_decompressStream(ds.get(), &dst, &src);
    if (ZSTD_isError(last)) return Errorf("zstd: %s", ZSTD_getErrorName(last));
    // Tested before the append, so out itself never passes the limit.
    if (out.size() + dst.pos > kMaxDecompressed) return Error::New("zstd: decompressed size over the limit");
    out.append(chunk.data(), dst.pos);
    if (last == 0 && src.pos < src.size) break;  // frame done; trailing bytes ignored
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &dst, &src);
    if (ZSTD_isError(last)) return Errorf("zstd: %s", ZSTD_getErrorName(last));
    // All input is used up here, so a call that yields no output cannot make progress. If the
    // decoder still wants more, the frame was cut short.
    if (dst.pos == 0) {
      if (last != 0) return Error::New("zstd: unexpected end of data");
      break;
    }
    if (out.size() + dst.pos > kMaxDecompressed) return Error::New("zstd: decompressed size over the limit");
    out.append(chunk.data(), dst.pos);
  }
  return out;
}

}  // namespace

std::string RangeText(const IpRange& r) {
  // A range that is exactly one prefix reads as the prefix.
  const U128 size = r.last - r.first;
  if (((size + 1) & size) == 0 && (r.first & size) == 0) {
    int host_bits = 0;
    for (U128 s = size; s; s >>= 1) ++host_bits;
    IpAddr a = FromU128(r.first);
    int bits = 128 - host_bits;
    if (a.Is4()) bits -= 96;
    if (bits >= 0) return a.String() + "/" + std::to_string(bits);
  }
  return FromU128(r.first).String() + "-" + FromU128(r.last).String();
}

IpRangeSet::IpRangeSet(std::vector<IpRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const IpRange& a, const IpRange& b) { return a.first < b.first; });
  for (const auto& r : ranges) {
    if (!ranges_.empty() && (r.first <= ranges_.back().last || r.first - 1 == ranges_.back().last)) {
      // The larger end wins because a later range may lie wholly inside the current one.
      ranges_.back().last = std::max(ranges_.back().last, r.last);
    } else {
      ranges_.push_back(r);
    }
  }
  ranges_.shrink_to_fit();
}

// Writes magic, behaviour code, entry count and a zero section length, then the body, and
// compresses it all in one call. ReadMrs takes the fields in the same order, so both must change
// together.
Result<std::string> WriteMrs(RuleBehavior behavior, const Strategy& strategy) {
  std::string raw(kMagic, 4);
  raw.push_back(static_cast<char>(ByteCode(behavior)));
  // This is the number of accepted entries, which can exceed the number of merged ranges. It is
  // stored because it cannot be worked out from the ranges.
  PutI64(raw, static_cast<std::int64_t>(strategy.Count()));
  PutI64(raw, 0);  // no extra section
  if (behavior == RuleBehavior::Domain) {
    const DomainSet* set = DomainSetOf(strategy);
    // Null means that the strategy's concrete type does not fit the requested behaviour.
    if (!set) return Error::New("invalid behavior");
    set->WriteBin(raw);
  } else if (behavior == RuleBehavior::IPCIDR) {
    const IpRangeSet* set = RangeSetOf(strategy);
    if (!set) return Error::New("invalid behavior");
    raw.push_back(1);
    PutI64(raw, static_cast<std::int64_t>(set->Ranges().size()));
    for (const auto& r : set->Ranges()) {
      PutU128(raw, r.first);
      PutU128(raw, r.last);
    }
  } else {
    return Error::New("invalid format");
  }
  // Room for the worst case, so compression cannot run out of space; the string is cut to the real
  // length afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) return Errorf("zstd: %s", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<StrategyPtr> ReadMrs(RuleBehavior behavior, std::string_view data) {
  if (behavior == RuleBehavior::Classical) return Error::New("invalid format");
  auto raw = Decompress(data);
  if (!raw) return raw.error();
  // The Reader points into raw, which therefore has to stay alive until the set is built.
  Reader r{*raw};
  std::string_view magic, code;
  if (!r.Take(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0) return Error::New("invalid MrsMagic bytes");
  if (!r.Take(1, code) || static_cast<std::uint8_t>(code[0]) != ByteCode(behavior)) return Error::New("invalid behavior");
  std::int64_t count = 0, extra = 0;
  if (!r.I64(count) || !r.I64(extra)) return Error::New("mrs: unexpected end of data");
  if (extra < 0) return Error::New("length is invalid");
  std::string_view skipped;
  // The section's content is stepped over unread, so a file that carries one still loads.
  if (!r.Take(static_cast<std::size_t>(std::min<std::uint64_t>(extra, SIZE_MAX)), skipped))
    return Error::New("mrs: unexpected end of data");
  // Only reported through Count() and never used to size memory; a negative value becomes 0.
  const std::size_t entries = count < 0 ? 0 : static_cast<std::size_t>(count);

  if (behavior == RuleBehavior::Domain) {
    std::string_view rest = r.data;
    auto set = ReadDomainSetBin(rest);
    if (!set) return set.error();
    return NewDomainStrategy(std::move(set).value(), entries);
  }
  std::string_view version;
  if (!r.Take(1, version)) return Error::New("mrs: unexpected end of data");
  if (version[0] != 1) return Error::New("version is invalid");
  std::int64_t n = 0;
  if (!r.I64(n)) return Error::New("mrs: unexpected end of data");
  // Checked before the vector is allocated, so a false length cannot demand more memory than the
  // data backs. Each range takes 32 bytes: with 100 bytes left, n may be at most 3. This is also
  // why the reads below need no check of their own.
  if (n < 0 || static_cast<std::uint64_t>(n) > r.data.size() / 32) return Error::New("length is invalid");
  std::vector<IpRange> ranges(static_cast<std::size_t>(n));
  for (auto& range : ranges) {
    r.U128v(range.first);
    r.U128v(range.last);
    if (range.last < range.first) return Error::New("mrs: range ends before it starts");
  }
  // The constructor sorts and merges again, so lookups work whatever order the ranges were stored
  // in.
  return NewIpStrategy(IpRangeSet(std::move(ranges)), entries);
}

}  // namespace vornik::ruleprovider
