// The domain set's lookup index: its patterns in a hash table, so Has costs a
// few probes per name instead of a walk over the succinct trie one character
// (and one cache miss) at a time. Built from the set's keys whenever a set is
// built or read; the succinct arrays stay the source of truth.
//
// A key is a pattern reversed by characters (the top-level label first) with
// a leading "." written as a trailing ".+". The index keeps one record per
// label sequence: the text, reversed byte by byte (for ASCII: as written in
// the pattern), and flags for the keys held on it: the text itself (a name of
// exactly these labels), the text with ".+" (a name of more labels) and the
// text with ".*" (a name of exactly one more label, the usual *.example.test).
//
// A name in reading order is hashed label by label from the right, and each
// suffix is probed when the set has records of that many labels. Records with
// further "*" labels are probed once per distinct placement of their "*"s,
// hashing "*" in place of the name's label there. Every hit is checked
// against the text, so the index answers exactly what the trie walk would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/trie/tag_table.h"

namespace vornik {
class DomainSet;
namespace trie_detail {

class DomainSetIndex {
 public:
  class Builder;

  // name: valid, lower-cased, in reading order, and for a name that is not
  // ASCII with the bytes of each character reversed (see NameBuffer).
  bool Has(std::string_view name) const;
  std::size_t ByteSize() const;

 private:
  // Forms of a record's text that the set holds, and whether it has "*" labels.
  enum : std::uint8_t { kExact = 1, kPlus = 2, kChild = 4, kStar = 8 };
  // Bounds on records with "*" labels, which cost a probe per placement.
  static constexpr std::uint32_t kMaxStarDepth = 64;
  static constexpr std::size_t kMaxStarShapes = 64;
  // Text lengths from this on take a base-128 number after the header.
  static constexpr std::size_t kLongText = 15;

  // The records of one label count and one placement of "*" labels.
  struct Shape {
    std::uint32_t depth;  // labels
    std::uint8_t forms;   // kExact, kPlus and kChild, as held by such records
    std::uint64_t stars;  // bit i: label i (top-level label = 0) is "*"
  };
  struct Record {
    std::uint8_t flags;
    std::string_view text;
  };

  Record RecordAt(std::uint32_t ref) const;
  bool Probe(std::uint64_t hash, std::string_view suffix, std::uint8_t forms) const;

  // Records: a header byte (flags in the low half, the text length or
  // kLongText in the high half), the rest of a long length, and the text.
  std::string arena_;
  TagTable table_;             // label-sequence hash -> record offset
  std::vector<Shape> shapes_;  // ascending depth
};

class DomainSetIndex::Builder {
 public:
  // Adds one key of the set; keys come in ascending byte order, each with
  // the length of the prefix it shares with the key before. Returns false
  // for a key the index cannot serve: a label that is empty or holds "+" or
  // "*" other than as described above, or too many placements of "*". Sets
  // built from patterns never hold such keys; sets read from foreign or
  // damaged data may, and are walked instead.
  bool Add(std::string_view key, std::size_t shared);
  std::shared_ptr<const DomainSetIndex> Finish();

 private:
  static constexpr std::size_t kNoRecord = ~std::size_t{0};
  // Appends a record of the text, reversed, with no flags yet; its offset,
  // or kNoRecord when offsets would no longer fit.
  std::size_t AppendRecord(std::string_view key_text);
  bool AddShape(std::uint32_t depth, std::uint64_t stars, std::uint8_t forms);

  DomainSetIndex index_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> records_;  // hash, offset
  std::vector<std::uint8_t> plain_forms_;  // by depth, for records without "*"
  std::vector<Shape> star_shapes_;
  // The records whose text is a prefix of the key before: a text sorts
  // before its ".*" and ".+" forms, with only keys that extend it between.
  std::vector<std::pair<std::size_t, std::uint32_t>> open_;  // text length, offset
};

// Test and benchmark access to the two lookup paths of a set.
struct DomainSetAccess {
  static bool Indexed(const DomainSet& set);
  // Memory of the index alone (0 without), for the benchmarks.
  static std::size_t IndexByteSize(const DomainSet& set);
  // A copy that answers Has by the succinct trie walk alone.
  static DomainSet WalkOnly(const DomainSet& set);
};

}  // namespace trie_detail
}  // namespace vornik
