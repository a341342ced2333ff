// Matching a connection's source against rows of a socket table, whatever
// the system that produced them, and reading Windows owner tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/net/addr.h"

namespace vornik::process {

// One socket of a system table, reduced to what matching needs.
struct SocketRow {
  IpAddr local;               // as the table has it; may be IPv4-mapped
  std::uint16_t port = 0;     // local port
  bool established = false;   // TCP only
  std::uint32_t owner = 0;    // process id, or the socket's inode on Linux
  std::uint32_t uid = 0;
};

// TCP rows must be established; the port must be the source port; the
// address must equal the source (IPv4-mapped counting as IPv4) or, for UDP,
// be unspecified.
bool RowMatches(const SocketRow& row, bool tcp, const IpAddr& src, std::uint16_t port);
// The first matching row, or nullptr.
const SocketRow* MatchRow(std::span<const SocketRow> rows, bool tcp, const IpAddr& src, std::uint16_t port);

// The owner-PID tables of GetExtendedTcpTable / GetExtendedUdpTable: a
// 32-bit little-endian row count, then fixed-size rows.
enum class OwnerTable : std::uint8_t { TCP4, UDP4, TCP6, UDP6 };
// The process id of the first matching row. Rows past the end of the data
// are not read.
std::optional<std::uint32_t> SearchOwnerTable(std::span<const std::uint8_t> table, OwnerTable kind,
                                              const IpAddr& src, std::uint16_t port);
// Windows' idle and system processes have no image: ":System Idle Process"
// for 0, ":System" for 4.
std::optional<std::string_view> PseudoProcessPath(std::uint32_t pid);

}  // namespace vornik::process
