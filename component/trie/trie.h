// Domain patterns and the two structures that match them.
//
// Pattern syntax, shared by DNS policies, hosts, filters and rule sets:
//   example.test      exactly that name
//   *.example.test    "*" stands for exactly one label, in any position
//   .example.test     any name with at least one more label in front
//   +.example.test    example.test itself and all of its subdomains
// Names are compared ASCII-case-insensitively.
//
// DomainTrie<T> maps patterns to values and tells which pattern wins for a
// name: decided label by label from the right, an exact label beats "*",
// which beats the one-or-more-labels wildcard.
//
// DomainSet is a compact read-only succinct trie that only answers whether
// any pattern matches. It is built once from many patterns (a builder or a
// trie) or read from its binary form, and is then shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace vornik {

// The failure that every invalid pattern wraps:
// invalid domain "a+.example.test": "+" wildcard must occupy the entire label 1
const Error& ErrInvalidDomain();

// Checks a pattern and splits it at "." into lower-cased labels.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

class DomainSet;
namespace trie_detail {
// keys: patterns reversed, leading "." as "+"; any order, duplicates allowed.
DomainSet BuildDomainSetFromKeys(std::vector<std::string> keys);
class DomainSetIndex;
struct DomainSetAccess;
}  // namespace trie_detail

// Read-only set of patterns, stored as a succinct trie (about two bits and
// one byte per trie edge; the binary form) plus a hash index over the
// patterns that answers lookups in a few probes without allocating.
// Default-constructed it is the absent set, which matches nothing.
class DomainSet {
 public:
  DomainSet() = default;

  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }
  bool IsEmpty() const { return labels_.empty(); }

  // Every pattern, as example.test or .example.test, until fn returns false.
  void Foreach(const std::function<bool(std::string_view pattern)>& fn) const;

  // Binary form: version byte 1, then leaves, label bitmap (big-endian 64-bit
  // words) and label bytes, each after a signed big-endian 64-bit count.
  void WriteBin(std::string& out) const;
  Error WriteBin(std::ostream& out) const;

  // Memory held, indexes included.
  std::size_t ByteSize() const;

 private:
  friend DomainSet trie_detail::BuildDomainSetFromKeys(std::vector<std::string> keys);
  friend Result<DomainSet> ReadDomainSetBin(std::string_view& data);
  friend Result<DomainSet> ReadDomainSetBin(std::istream& in);
  friend struct trie_detail::DomainSetAccess;
  // Takes the three stored arrays, checking them when they came from outside.
  static Result<DomainSet> Assemble(std::vector<std::uint64_t> leaves,
                                    std::vector<std::uint64_t> label_bitmap,
                                    std::string labels, bool check);

  // Every key (reversed pattern) in ascending order, with the length of the
  // prefix it shares with the key before, until fn(key, shared) returns
  // false; tells whether it went through all of them.
  template <class Fn>
  bool ForeachKey(Fn&& fn) const;
  std::shared_ptr<const trie_detail::DomainSetIndex> BuildIndex() const;
  // The lookup of sets without an index: a walk over the trie.
  void BuildSelects();
  bool Walk(std::string_view reversed_name) const;
  std::uint32_t Select(std::uint32_t k) const;  // position of the k-th 1 bit
  bool Leaf(std::uint32_t node) const { return (leaves_[node >> 6] >> (node & 63)) & 1; }

  std::vector<std::uint64_t> leaves_;        // one bit per node, breadth-first
  std::vector<std::uint64_t> label_bitmap_;  // per node: 0 per edge, then 1
  std::string labels_;                       // one byte per edge
  // Shared between copies, as it never changes. Absent for the rare sets it
  // cannot serve (keys that are no patterns, "*" in too many places), which
  // take the walk.
  std::shared_ptr<const trie_detail::DomainSetIndex> index_;
  std::vector<std::uint32_t> selects_;  // without index: every 4th 1 bit
};

// Reads the binary form, consuming it from the front of data. Counts are
// bounded by the bytes present and the bitmaps are checked, so a damaged or
// hostile input is a failure, never a bad set.
Result<DomainSet> ReadDomainSetBin(std::string_view& data);
Result<DomainSet> ReadDomainSetBin(std::istream& in);

class DomainSetBuilder {
 public:
  Error Insert(std::string_view pattern);
  // The set of everything inserted (absent when nothing was); empties the builder.
  DomainSet Build();
  bool IsEmpty() const { return keys_.empty(); }
  void Reset() { keys_.clear(); }

 private:
  std::vector<std::string> keys_;  // patterns reversed, leading "." as "+"
};

template <class T>
class DomainTrie {
 public:
  class Node {
   public:
    bool Inited() const { return value_.has_value(); }
    const T& Data() const { return *value_; }

   private:
    friend class DomainTrie;
    struct LabelHash : std::hash<std::string_view> {
      using is_transparent = void;
    };
    using Map = std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>>;

    const Node* Child(std::string_view label) const;

    std::optional<T> value_;
    // Children in the cheapest form: none, one (label_, child_), or map_.
    // The empty label is the one-or-more-labels wildcard.
    std::string label_;
    std::unique_ptr<Node> child_;
    std::unique_ptr<Map> map_;
  };

  DomainTrie() = default;
  DomainTrie(DomainTrie&& other) noexcept = default;
  DomainTrie& operator=(DomainTrie&& other) noexcept;
  ~DomainTrie() { Clear(); }

  // Fails with ErrInvalidDomain for an invalid pattern; replaces the value of
  // a pattern inserted before.
  Error Insert(std::string_view pattern, T value);
  // The node of the winning pattern, or null when none matches (also for
  // invalid names and names starting with ".").
  const Node* Search(std::string_view name) const;
  // Every pattern with its value, in no particular order, until fn returns
  // false; +.example.test shows as example.test and .example.test.
  void Foreach(const std::function<bool(std::string_view pattern, const T& value)>& fn) const;
  // Compacts the storage once the trie is complete.
  void Optimize();
  bool IsEmpty() const { return !root_.child_ && !root_.map_; }
  DomainSet NewDomainSet() const;

 private:
  void InsertLabels(const std::vector<std::string>& labels, std::size_t first, bool wildcard, T value);
  void Clear();

  Node root_;
};

}  // namespace vornik

#include "component/trie/domain_trie_impl.h"
