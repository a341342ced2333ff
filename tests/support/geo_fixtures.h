// Small geo databases for tests and benchmarks: MaxMind DB files written by
// a minimal writer of the published format, and .dat lists in the Protocol
// Buffers wire format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/addr.h"

namespace vornik::test {

// ---- MaxMind DB ----------------------------------------------------------------

namespace mmdb {

// Encodes the head of a data item. Types up to 7 sit in the top three bits of the first byte; a
// higher one leaves them zero and follows as type - 7, so an array (11) gives 4. Sizes below 29
// fit the low five bits.
inline std::string Control(int type, std::size_t size) {
  std::string out(1, '\0');
  std::uint8_t first = static_cast<std::uint8_t>((type <= 7 ? type : 0) << 5);
  std::string ext, sz;
  if (type > 7) ext.push_back(static_cast<char>(type - 7));
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    // The marks 29, 30 and 31 say that one, two or three size bytes follow, each range starting
    // where the last ended. Size 100 is 29 and the byte 71; size 300 is 30 and the bytes 0 and 15.
    first |= 29;
    sz.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    first |= 30;
    std::size_t s = size - 285;
    sz += {static_cast<char>(s >> 8), static_cast<char>(s & 0xff)};
  } else {
    first |= 31;
    std::size_t s = size - 65821;
    sz += {static_cast<char>(s >> 16), static_cast<char>((s >> 8) & 0xff), static_cast<char>(s & 0xff)};
  }
  out[0] = static_cast<char>(first);
  // The extended type byte must come before the size bytes.
  return out + ext + sz;
}

inline std::string Str(std::string_view s) { return Control(2, s.size()) + std::string(s); }

// Big-endian without leading zeros: 300 becomes the bytes 1 and 44. Zero has no bytes at all, only
// a head of size 0.
inline std::string Uint(int type, std::uint64_t v) {
  std::string bytes;
  while (v) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  return Control(type, bytes.size()) + bytes;
}
inline std::string U16(std::uint16_t v) { return Uint(5, v); }
inline std::string U32(std::uint32_t v) { return Uint(6, v); }
inline std::string U64(std::uint64_t v) { return Uint(9, v); }

// The size counts pairs, not bytes. Keys are given plain and encoded here, while values must
// already be encoded items.
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = Control(7, pairs.size());
  for (const auto& [k, v] : pairs) out += Str(k) + v;
  return out;
}

inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Control(11, items.size());
  for (const auto& i : items) out += i;
  return out;
}

// An IPv6 tree (IPv4 under ::/96) with 32-bit records.
class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) { nodes_.push_back({}); }

  // value: one encoded data item (Str, Map, ...). Later networks inside an
  // earlier one override it there.
  void Insert(std::string_view cidr, const std::string& value) {
    auto prefix = IpPrefix::Parse(cidr);
    // A network that does not parse is left out silently.
    if (!prefix) return;
    std::array<std::uint8_t, 16> key{};
    int bits = prefix->bits;
    if (prefix->addr.Is4()) {
      auto v = prefix->addr.V4HostOrder();
      key[12] = v >> 24;
      key[13] = (v >> 16) & 0xff;
      key[14] = (v >> 8) & 0xff;
      key[15] = v & 0xff;
      bits += 96;
    } else {
      key = prefix->addr.Bytes();
    }
    // Equal values are stored once, and their networks share the offset.
    auto [it, fresh] = data_index_.emplace(value, data_.size());
    if (fresh) data_ += value;
    const Rec leaf{Rec::Data, it->second};
    std::size_t node = 0;
    for (int depth = 0; depth < bits; ++depth) {
      // Walks the address from its most significant bit.
      int bit = (key[depth / 8] >> (7 - depth % 8)) & 1;
      if (depth == bits - 1) {
        // Replaces whatever was here, a whole subtree included, so a wide network has to be
        // inserted before the narrower ones inside it.
        nodes_[node].child[bit] = leaf;
        break;
      }
      Rec next = nodes_[node].child[bit];
      if (next.kind != Rec::Node) {
        nodes_.push_back({{next, next}});  // pushes a covering record down
        next = {Rec::Node, nodes_.size() - 1};
        // Indexed afresh, since push_back may have moved the nodes; next is a copy for the same
        // reason.
        nodes_[node].child[bit] = next;
      }
      node = next.value;
    }
  }

  // Lays out the file: the tree, 16 zero bytes, the data, the marker and the metadata map. Each
  // node is two big-endian 32-bit records, in the order of nodes_, so an index in the vector is
  // the node number in the file.
  std::string Build() const {
    const std::uint32_t count = static_cast<std::uint32_t>(nodes_.size());
    std::string out;
    auto put32 = [&](std::uint32_t v) {
      out += {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
              static_cast<char>(v & 0xff)};
    };
    for (const auto& n : nodes_) {
      for (const auto& r : n.child) {
        switch (r.kind) {
          // A record equal to the node count means that the address is not found.
          case Rec::Empty: put32(count); break;
          case Rec::Node: put32(static_cast<std::uint32_t>(r.value)); break;
          // Data pointers start above the node numbers and skip the 16 separator bytes: with 3
          // nodes, the item at offset 0 is written as 19.
          case Rec::Data: put32(static_cast<std::uint32_t>(count + 16 + r.value)); break;
        }
      }
    }
    out += std::string(16, '\0');
    out += data_;
    // Readers look for this marker to find the metadata, so the map has to follow it directly.
    out += "\xAB\xCD\xEFMaxMind.com";
    out += Map({{"binary_format_major_version", U16(2)},
                {"binary_format_minor_version", U16(0)},
                {"build_epoch", U64(1700000000)},
                {"database_type", Str(type_)},
                {"description", Map({{"en", Str("test database")}})},
                {"ip_version", U16(6)},
                {"languages", Array({Str("en")})},
                {"node_count", U32(count)},
                {"record_size", U16(32)}});
    return out;
  }

 private:
  struct Rec {
    enum Kind { Empty, Node, Data } kind = Empty;
    // A node index for Node, an offset into data_ for Data, and unused for Empty.
    std::size_t value = 0;
  };
  struct NodeRec {
    Rec child[2];
  };
  std::string type_;
  std::vector<NodeRec> nodes_;
  std::string data_;
  // From an encoded value to its offset in data_.
  std::map<std::string, std::size_t> data_index_;
};

// A GeoLite2-style country record.
inline std::string Country(std::string_view iso) { return Map({{"country", Map({{"iso_code", Str(iso)}})}}); }
// A GeoLite2-style ASN record.
inline std::string Asn(std::uint32_t number, std::string_view org) {
  return Map({{"autonomous_system_number", U32(number)}, {"autonomous_system_organization", Str(org)}});
}

}  // namespace mmdb

// ---- .dat lists ---------------------------------------------------------------------

namespace dat {

// Seven bits a byte, lowest group first, with the high bit set while more follow: 300 becomes AC
// 02. The loop runs once even for zero, which needs one byte.
inline std::string Varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
// The key is the field number shifted by three plus wire type 2, length-delimited, so field 2
// gives 12 in hex. Nested messages are written this way too.
inline std::string Bytes(int field, std::string_view s) {
  return Varint(static_cast<std::uint64_t>(field) << 3 | 2) + Varint(s.size()) + std::string(s);
}
// Wire type 0, a varint, adds nothing to the shifted field number.
inline std::string Int(int field, std::uint64_t v) { return Varint(static_cast<std::uint64_t>(field) << 3) + Varint(v); }

struct Domain {
  int type;  // 0 Plain, 1 Regex, 2 Domain, 3 Full
  std::string value;
  std::vector<std::string> attributes;
};

inline std::string SiteEntry(std::string_view code, const std::vector<Domain>& domains) {
  std::string e = Bytes(1, code);
  for (const auto& d : domains) {
    std::string m = Int(1, static_cast<std::uint64_t>(d.type)) + Bytes(2, d.value);
    // An attribute is a nested message: its key in field 1 and the value 1 in field 2.
    for (const auto& a : d.attributes) m += Bytes(3, Bytes(1, a) + Int(2, 1));
    e += Bytes(2, m);
  }
  return e;
}

// Addresses are raw network-order bytes, 4 or 16 of them, and the prefix length counts within that
// family: an IPv4 /8 stays 8, unlike in the tree writer. Each CIDR must parse.
inline std::string IPEntry(std::string_view code, const std::vector<std::string>& cidrs) {
  std::string e = Bytes(1, code);
  for (const auto& c : cidrs) {
    auto p = IpPrefix::Parse(c);
    std::string ip;
    if (p->addr.Is4()) {
      auto v = p->addr.V4HostOrder();
      ip = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>(v & 0xff)};
    } else {
      ip.assign(reinterpret_cast<const char*>(p->addr.Bytes().data()), 16);
    }
    e += Bytes(2, Bytes(1, ip) + Int(2, static_cast<std::uint64_t>(p->bits)));
  }
  return e;
}

// A list file of entries (SiteEntry or IPEntry).
inline std::string List(const std::vector<std::string>& entries) {
  // Entries are repeated as field 1, in the order given.
  std::string out;
  for (const auto& e : entries) out += Bytes(1, e);
  return out;
}

}  // namespace dat

}  // namespace vornik::test
