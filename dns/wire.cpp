// Name compression and truncation for answers the DNS service sends.
#include <unordered_map>

#include "dns/internal.h"
#include "dns/service.h"

namespace vornik::dns {
namespace {


// Together with std::equal_to<>, is_transparent lets seen_ be searched by string_view, without
// building a std::string per label.
struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Wire names already written, by their uncompressed suffix, for pointers.
class Compressor {
 public:
  explicit Compressor(std::size_t base) : base_(base) {}

  Error Name(std::string_view name, std::string& out) {
    wire_.clear();
    if (auto err = PackName(name, wire_)) return err;
    std::size_t pos = 0;
    while (pos < wire_.size() && wire_[pos] != 0) {
      std::string_view suffix(wire_.data() + pos, wire_.size() - pos);
      if (auto it = seen_.find(suffix); it != seen_.end()) {
        Put16(out, static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      std::size_t here = out.size() - base_;
      // A pointer has 14 bits for its offset. Names further out are written in full but not
      // remembered.
      if (here < 0x3FFF) seen_.emplace(std::string(suffix), static_cast<std::uint16_t>(here));
      auto len = static_cast<std::uint8_t>(wire_[pos]);
      out.append(wire_, pos, 1 + len);
      pos += 1 + len;
    }
    out.push_back('\0');
    return {};
  }

 private:
  std::size_t base_;
  std::string wire_;
  std::unordered_map<std::string, std::uint16_t, SvHash, std::equal_to<>> seen_;
};

}  // namespace

// On an error, out keeps the bytes written so far, so the caller must discard them.
Error PackCompressed(const Msg& m, std::string& out) {
  std::size_t base = out.size();
  Put16(out, m.id);
  // A response with recursion desired, recursion available and rcode 3 packs to 0x8183.
  Put16(out, static_cast<std::uint16_t>((m.response ? 0x8000 : 0) | (m.opcode & 0xF) << 11 |
                                        (m.authoritative ? 0x0400 : 0) | (m.truncated ? 0x0200 : 0) |
                                        (m.recursion_desired ? 0x0100 : 0) | (m.recursion_available ? 0x0080 : 0) |
                                        (m.authenticated_data ? 0x0020 : 0) | (m.checking_disabled ? 0x0010 : 0) |
                                        (m.rcode & 0xF)));
  for (std::size_t n : {m.question.size(), m.answer.size(), m.ns.size(), m.extra.size()}) {
    if (n > 0xFFFF) return Error::New("dns: too many records");
    Put16(out, static_cast<std::uint16_t>(n));
  }
  Compressor c(base);
  for (const auto& q : m.question) {
    if (auto err = c.Name(q.name, out)) return err;
    Put16(out, q.qtype);
    Put16(out, q.qclass);
  }
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (auto err = c.Name(rr.name, out)) return err;
      if (rr.rdata.size() > 0xFFFF) return Error::New("dns: record too large");
      Put16(out, rr.type);
      Put16(out, rr.rclass);
      Put32(out, rr.ttl);
      Put16(out, static_cast<std::uint16_t>(rr.rdata.size()));
      // Names inside rdata are not compressed, so they must already be complete and free of
      // pointers.
      out.append(rr.rdata);
    }
  }
  return {};
}

void Truncate(Msg& m, std::size_t max) {
  std::string wire;
  if (PackCompressed(m, wire) || wire.size() <= max) return;
  std::optional<RR> opt;
  for (auto& rr : m.extra)
    if (rr.type == TypeOPT) opt = rr;
  m.extra.clear();
  if (opt) m.extra.push_back(*opt);
  m.truncated = true;
  // Authority records go before answers, each from the back. The message is packed anew after each
  // removal, since dropping a record can't be priced by its own size once names are compressed.
  for (auto* section : {&m.ns, &m.answer}) {
    while (!section->empty()) {
      wire.clear();
      if (!PackCompressed(m, wire) && wire.size() <= max) return;
      section->pop_back();
    }
  }
}

}  // namespace vornik::dns
