/*
 * Decides which row of a socket table belongs to a connection's source. RowMatches holds the rule;
 * MatchRow applies it to rows already decoded, while SearchOwnerTable decodes a raw Windows table
 * row by row and applies the same rule. Both stop at the first match in table order, so for UDP an
 * earlier wildcard row wins over a later exact address.
 */
#include "component/process/table.h"

#include <array>

namespace vornik::process {

bool RowMatches(const SocketRow& row, bool tcp, const IpAddr& src, std::uint16_t port) {
  if (tcp && !row.established) return false;
  if (row.port != port) return false;
  IpAddr local = row.local.Unmap();
  if (local == src.Unmap()) return true;
  // An unconnected UDP socket on the wildcard address serves every source.
  return !tcp && local.IsUnspecified();
}

const SocketRow* MatchRow(std::span<const SocketRow> rows, bool tcp, const IpAddr& src, std::uint16_t port) {
  for (const auto& row : rows) {
    if (RowMatches(row, tcp, src, port)) return &row;
  }
  return nullptr;
}

namespace {

// Byte offsets within one row, and the row's size. A UDP table has no state column, so its rows
// are never marked established.
struct Layout {
  std::size_t size, addr, port, pid;
  int state;  // offset, or -1 for none
  bool v6;
};

constexpr Layout LayoutOf(OwnerTable kind) {
  switch (kind) {
    case OwnerTable::TCP4: return {24, 4, 8, 20, 0, false};
    case OwnerTable::UDP4: return {12, 0, 4, 8, -1, false};
    case OwnerTable::TCP6: return {56, 0, 20, 52, 48, true};
    case OwnerTable::UDP6: return {28, 0, 20, 24, -1, true};
  }
  return {};
}

// Built byte by byte, so neither the pointer's alignment nor the host's byte order matters.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

constexpr std::uint32_t kTcpEstablished = 5;  // MIB_TCP_STATE_ESTAB

}  // namespace

std::optional<std::uint32_t> SearchOwnerTable(std::span<const std::uint8_t> table, OwnerTable kind,
                                              const IpAddr& src, std::uint16_t port) {
  if (table.size() < 4) return std::nullopt;
  const Layout l = LayoutOf(kind);
  const bool tcp = kind == OwnerTable::TCP4 || kind == OwnerTable::TCP6;
  std::size_t rows = Le32(table.data());
  // The count in the data is capped by the whole rows that fit: 100 bytes of TCP4 hold (100 - 4) /
  // 24 = 4 rows, even if the count says 10. The size check above keeps the subtraction from
  // wrapping.
  rows = std::min(rows, (table.size() - 4) / l.size);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* r = table.data() + 4 + i * l.size;
    SocketRow row;
    if (l.v6) {
      std::array<std::uint8_t, 16> b;
      std::copy(r + l.addr, r + l.addr + 16, b.begin());
      row.local = IpAddr::V6(b);
    } else {
      row.local = IpAddr::V4({r[l.addr], r[l.addr + 1], r[l.addr + 2], r[l.addr + 3]});
    }
    // The port word holds the port in network order in its first two bytes.
    row.port = static_cast<std::uint16_t>(r[l.port] << 8 | r[l.port + 1]);
    row.established = l.state >= 0 && Le32(r + l.state) == kTcpEstablished;
    row.owner = Le32(r + l.pid);
    if (RowMatches(row, tcp, src, port)) return row.owner;
  }
  return std::nullopt;
}

std::optional<std::string_view> PseudoProcessPath(std::uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  return std::nullopt;
}

}  // namespace vornik::process
