#include <algorithm>
#include <bit>
#include <istream>
#include <limits>
#include <ostream>

#include "component/trie/domain_set_index.h"
#include "component/trie/trie.h"

namespace vornik {
namespace {

// Positions are 32-bit; these bound a set to about two billion edges.
constexpr std::int64_t kMaxBitmapWords = (std::int64_t{1} << 26) - 1;
constexpr std::int64_t kMaxLabels = kMaxBitmapWords * 32;

inline bool Bit(const std::uint64_t* words, std::uint64_t i) { return (words[i >> 6] >> (i & 63)) & 1; }

// Run of 0 bits from position p; a 1 bit is known to follow.
inline std::uint32_t ZerosFrom(const std::uint64_t* words, std::uint32_t p) {
  std::uint32_t w = p >> 6;
  std::uint64_t x = words[w] >> (p & 63);
  if (x) return static_cast<std::uint32_t>(std::countr_zero(x));
  std::uint32_t run = 64 - (p & 63);
  while (!(x = words[++w])) run += 64;
  return run + static_cast<std::uint32_t>(std::countr_zero(x));
}

class BitAppender {
 public:
  void Append(bool bit) {
    if ((size_ & 63) == 0) words_.push_back(0);
    if (bit) words_.back() |= std::uint64_t{1} << (size_ & 63);
    ++size_;
  }
  std::vector<std::uint64_t> Take() { return std::move(words_); }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t size_ = 0;
};

// The edge labelled c among labels[k, end), which sort ascending.
std::uint32_t FindLabel(const unsigned char* labels, std::uint32_t k, std::uint32_t end, unsigned char c) {
  if (end - k > 16) {
    k = static_cast<std::uint32_t>(std::lower_bound(labels + k, labels + end, c) - labels);
    return k < end && labels[k] == c ? k : end;
  }
  for (; k < end && labels[k] < c; ++k) {
  }
  return k < end && labels[k] == c ? k : end;
}

// The key read so far, as the pattern it stands for: a trailing "+" (the
// one-or-more-labels wildcard) becomes the leading "." of the pattern.
std::string PatternOfKey(std::string_view key) {
  if (key.ends_with('+')) key.remove_suffix(1);
  return trie_detail::ReverseChars(key);
}

}  // namespace

// From the sampled 1 bit at or before the wanted one, drop the ones between.
std::uint32_t DomainSet::Select(std::uint32_t k) const {
  const std::uint32_t pos = selects_[k >> 2];
  std::uint32_t skip = k & 3;
  std::uint32_t w = pos >> 6;
  std::uint64_t x = label_bitmap_[w] & (~std::uint64_t{0} << (pos & 63));
  for (;;) {
    for (; skip && x; --skip) x &= x - 1;
    if (x) return (w << 6) + static_cast<std::uint32_t>(std::countr_zero(x));
    x = label_bitmap_[++w];
  }
}

bool DomainSet::Has(std::string_view name) const {
  if (labels_.empty()) return false;
  // The index reads names in reading order, the walk reversed.
  trie_detail::NameBuffer buffer(name, !index_);
  if (!buffer.valid()) return false;
  if (!index_) return Walk(buffer.view());
  if (!buffer.ascii()) buffer.ReverseCharBytes();
  return index_->Has(buffer.view());
}

bool DomainSet::Walk(std::string_view s) const {
  const std::size_t n = s.size();
  const auto* labels = reinterpret_cast<const unsigned char*>(labels_.data());
  const std::uint64_t* bits = label_bitmap_.data();

  // Where a "*" edge was passed over: its edge index and the name position.
  struct Point {
    std::uint32_t edge;
    std::size_t pos;
  };
  trie_detail::SmallStack<Point, 32> points;
  std::uint32_t node = 0;
  std::uint32_t start = 0;  // bit position of the node's first edge
  std::size_t i = 0;
  for (;;) {
    if (i == n) {
      if (Leaf(node)) return true;
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      std::uint32_t k = start - node;  // edge index: the 0 bits before start
      const std::uint32_t end = k + ZerosFrom(bits, start);
      std::uint32_t exact = end;
      if (end - k == 1 && labels[k] > '+') {
        // A single ordinary edge: most nodes below the first few levels.
        if (labels[k] == c) exact = k;
      } else {
        // The wildcards sort first (only control and punctuation bytes come
        // before them), so one short pass finds them.
        for (; k < end && labels[k] <= '+'; ++k) {
          if (labels[k] == '+') return true;  // the name still has a label here
          if (labels[k] == '*') {
            points.push_back({k, i});
          } else if (labels[k] == c) {
            exact = k;
          }
        }
        if (exact == end && c > '+') exact = FindLabel(labels, k, end, c);
      }
      if (exact != end) {
        node = exact + 1;
        start = Select(exact) + 1;
        ++i;
        continue;
      }
    }
    // Dead end: let the latest "*" take the whole label at its position.
    for (;;) {
      if (points.empty()) return false;
      const Point p = points.back();
      points.pop_back();
      std::size_t j = p.pos;
      while (j < n && s[j] != '.') ++j;
      if (j == p.pos) continue;
      node = p.edge + 1;
      start = Select(p.edge) + 1;
      i = j;
      break;
    }
  }
}

// Edge k leads to node k + 1 and the edge runs follow node order, so the
// nodes are in breadth-first order whatever the arrays hold, and a
// depth-first walk meets the nodes of each level in ascending order: one
// forward cursor per level finds every node's edges without select.
template <class Fn>
bool DomainSet::ForeachKey(Fn&& fn) const {
  if (labels_.empty()) return true;
  const std::uint64_t* bits = label_bitmap_.data();
  struct Cursor {
    std::uint32_t pos;   // bitmap position of the next node's edges
    std::uint32_t node;  // that node
  };
  // Where each level starts: after the runs of all nodes above it.
  std::vector<Cursor> levels;
  {
    std::uint32_t pos = 0, node = 0, count = 1;  // the root alone on level 0
    while (count) {
      levels.push_back({pos, node});
      // Skip the level's runs: `count` 1 bits, counting the 0 bits (edges).
      std::uint32_t w = pos >> 6, left = count;
      std::uint64_t x = bits[w] & (~std::uint64_t{0} << (pos & 63));
      for (;;) {
        const auto ones = static_cast<std::uint32_t>(std::popcount(x));
        if (ones >= left) break;
        left -= ones;
        x = bits[++w];
      }
      for (; left > 1; --left) x &= x - 1;
      const std::uint32_t end = (w << 6) + static_cast<std::uint32_t>(std::countr_zero(x)) + 1;
      const std::uint32_t edges = end - pos - count;
      pos = end;
      node += count;
      count = edges;
    }
  }
  struct Frame {
    std::uint32_t pos;   // bitmap position of the next edge to visit
    std::uint32_t end;   // position of the run's 1 bit
    std::uint32_t node;
  };
  std::vector<Frame> frames(levels.size());
  std::string key(levels.size(), '\0');
  auto enter = [&](std::size_t depth) {
    Cursor& c = levels[depth];
    const std::uint32_t end = c.pos + ZerosFrom(bits, c.pos);
    frames[depth] = {c.pos, end, c.node++};
    c.pos = end + 1;
  };
  enter(0);
  std::size_t depth = 0;   // of the current node, and the length of its key
  std::size_t shared = 0;  // bytes the next key shares with the one before
  if (Leaf(0) && !fn(std::string_view(), shared)) return false;
  for (;;) {
    Frame& f = frames[depth];
    if (f.pos == f.end) {
      if (depth == 0) return true;
      --depth;
      shared = std::min(shared, depth);
      continue;
    }
    const std::uint32_t k = f.pos++ - f.node;  // edge index: the 0 bits before
    key[depth++] = labels_[k];
    enter(depth);
    if (Leaf(k + 1)) {
      if (!fn(std::string_view(key.data(), depth), shared)) return false;
      shared = depth;
    }
  }
}

void DomainSet::Foreach(const std::function<bool(std::string_view pattern)>& fn) const {
  ForeachKey([&fn](std::string_view key, std::size_t) { return fn(PatternOfKey(key)); });
}

std::shared_ptr<const trie_detail::DomainSetIndex> DomainSet::BuildIndex() const {
  trie_detail::DomainSetIndex::Builder builder;
  if (!ForeachKey([&builder](std::string_view key, std::size_t shared) { return builder.Add(key, shared); }))
    return nullptr;
  return builder.Finish();
}

void DomainSet::BuildSelects() {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < label_bitmap_.size(); ++i) {
    for (std::uint64_t x = label_bitmap_[i]; x; x &= x - 1, ++seen)
      if ((seen & 3) == 0)
        selects_.push_back(static_cast<std::uint32_t>(i * 64) + static_cast<std::uint32_t>(std::countr_zero(x)));
  }
  selects_.shrink_to_fit();
}

std::size_t DomainSet::ByteSize() const {
  return sizeof(*this) + leaves_.capacity() * 8 + label_bitmap_.capacity() * 8 + labels_.capacity() +
         selects_.capacity() * 4 + (index_ ? index_->ByteSize() : 0);
}

Result<DomainSet> DomainSet::Assemble(std::vector<std::uint64_t> leaves,
                                      std::vector<std::uint64_t> label_bitmap, std::string labels,
                                      bool check) {
  DomainSet set;
  std::uint64_t ones = 0;
  for (std::uint64_t w : label_bitmap) ones += static_cast<std::uint64_t>(std::popcount(w));
  if (check) {
    // Every edge must lead to a later node (so walks end), edges of a node
    // must be sorted and distinct, and each label and node must exist.
    const auto last_word = std::find_if(label_bitmap.rbegin(), label_bitmap.rend(),
                                        [](std::uint64_t w) { return w != 0; });
    if (last_word == label_bitmap.rend()) return Error::New("label bitmap is invalid");
    const std::uint64_t w = static_cast<std::uint64_t>(label_bitmap.rend() - last_word - 1);
    const std::uint64_t last = w * 64 + 63 - static_cast<std::uint64_t>(std::countl_zero(*last_word));
    std::uint64_t seen_ones = 0, edges = 0;
    int previous = -1;
    for (std::uint64_t p = 0; p <= last; ++p) {
      if (Bit(label_bitmap.data(), p)) {
        ++seen_ones;
        previous = -1;
        continue;
      }
      if (edges >= labels.size()) return Error::New("labels do not match the label bitmap");
      if (edges + 1 <= seen_ones) return Error::New("label bitmap is invalid");
      const int label = static_cast<unsigned char>(labels[edges]);
      if (label <= previous) return Error::New("labels are not in order");
      previous = label;
      ++edges;
    }
    if (edges != labels.size()) return Error::New("labels do not match the label bitmap");
    if (ones != edges + 1) return Error::New("label bitmap is invalid");
    if (leaves.size() * 64 < ones) return Error::New("leaves bitmap is invalid");
  }
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  set.labels_ = std::move(labels);
  set.leaves_.shrink_to_fit();
  set.label_bitmap_.shrink_to_fit();
  set.labels_.shrink_to_fit();
  set.index_ = set.BuildIndex();
  if (!set.index_) set.BuildSelects();
  return set;
}

namespace trie_detail {

bool DomainSetAccess::Indexed(const DomainSet& set) { return set.index_ != nullptr; }

std::size_t DomainSetAccess::IndexByteSize(const DomainSet& set) { return set.index_ ? set.index_->ByteSize() : 0; }

DomainSet DomainSetAccess::WalkOnly(const DomainSet& set) {
  DomainSet walked = set;
  walked.index_.reset();
  if (walked.selects_.empty()) walked.BuildSelects();
  return walked;
}

}  // namespace trie_detail

DomainSet trie_detail::BuildDomainSetFromKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (!keys.empty() && keys.front().empty()) keys.erase(keys.begin());  // the root is never a key
  if (keys.empty()) return {};

  // One pass in key order. Within a level, nodes appear in key order, which
  // is their breadth-first order; a stable sort by level gives the whole walk.
  // Bitmap records: level << 9 | bit << 8 | label. Node records: level << 1 | leaf.
  std::vector<std::uint64_t> bit_records, node_records{0};
  std::size_t open = 0;  // nodes are open at levels 0..open
  std::size_t depth = 0;
  const std::string* previous = nullptr;
  for (const std::string& key : keys) {
    std::size_t common = 0;
    if (previous) {
      const std::size_t limit = std::min(previous->size(), key.size());
      while (common < limit && (*previous)[common] == key[common]) ++common;
    }
    for (; open > common; --open) bit_records.push_back(open << 9 | 1 << 8);
    for (std::size_t d = common + 1; d <= key.size(); ++d) {
      bit_records.push_back((d - 1) << 9 | static_cast<unsigned char>(key[d - 1]));
      node_records.push_back(d << 1 | (d == key.size()));
    }
    open = key.size();
    depth = std::max(depth, open);
    previous = &key;
  }
  for (;; --open) {
    bit_records.push_back(open << 9 | 1 << 8);
    if (open == 0) break;
  }
  auto by_level = [depth](std::vector<std::uint64_t>& records, int shift) {
    std::vector<std::size_t> first(depth + 2, 0);
    for (std::uint64_t r : records) ++first[(r >> shift) + 1];
    for (std::size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
    std::vector<std::uint64_t> sorted(records.size());
    for (std::uint64_t r : records) sorted[first[r >> shift]++] = r;
    records = std::move(sorted);
  };
  by_level(bit_records, 9);
  by_level(node_records, 1);

  BitAppender bitmap, leaves;
  std::string labels;
  for (std::uint64_t r : bit_records) {
    const bool closing = (r >> 8) & 1;
    bitmap.Append(closing);
    if (!closing) labels.push_back(static_cast<char>(r & 0xFF));
  }
  for (std::uint64_t r : node_records) leaves.Append(r & 1);
  return std::move(DomainSet::Assemble(leaves.Take(), bitmap.Take(), std::move(labels), false).value());
}

Error DomainSetBuilder::Insert(std::string_view pattern) {
  const auto check = trie_detail::CheckDomain(pattern);
  if (check.fault != trie_detail::DomainFault::kNone) return trie_detail::DomainError(pattern, check);
  // The subdomains-only form is keyed with "+" in place of its empty label.
  std::string text = check.leading_empty ? "+" : "";
  text += pattern;
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  if (!check.leading_empty && text.starts_with("+."))
    keys_.push_back(trie_detail::ReverseChars(std::string_view(text).substr(2)));
  keys_.push_back(trie_detail::ReverseChars(text));
  return {};
}

DomainSet DomainSetBuilder::Build() {
  DomainSet set = trie_detail::BuildDomainSetFromKeys(std::move(keys_));
  keys_.clear();
  return set;
}

// Binary form.

namespace {

void PutU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Where the binary form comes from: memory, whose size is known, or a stream,
// which is read in bounded chunks so a lying count costs no more memory than
// the bytes actually delivered.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Read(char* dst, std::size_t n) = 0;
  virtual std::uint64_t Limit() const = 0;  // most bytes that can still come
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view& data) : data_(data) {}
  bool Read(char* dst, std::size_t n) override {
    if (n > data_.size()) return false;
    std::copy_n(data_.data(), n, dst);
    data_.remove_prefix(n);
    return true;
  }
  std::uint64_t Limit() const override { return data_.size(); }

 private:
  std::string_view& data_;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  bool Read(char* dst, std::size_t n) override {
    in_.read(dst, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }
  std::uint64_t Limit() const override { return std::numeric_limits<std::uint64_t>::max(); }

 private:
  std::istream& in_;
};

Error UnexpectedEOF() { return Error::New("unexpected EOF"); }
Error InvalidLength() { return Error::New("length is invalid"); }

Result<std::int64_t> ReadCount(ByteSource& src, std::int64_t max) {
  char buf[8];
  if (!src.Read(buf, 8)) return UnexpectedEOF();
  const auto count = static_cast<std::int64_t>(GetU64(buf));
  if (count <= 0 || count > max) return InvalidLength();
  return count;
}

// Reads count items of `size` bytes into out (a vector of words or a string).
template <class Out>
Error ReadItems(ByteSource& src, std::int64_t count, std::size_t size, Out& out) {
  if (static_cast<std::uint64_t>(count) > src.Limit() / size) return UnexpectedEOF();
  constexpr std::size_t kChunk = 1 << 16;
  std::string buf;
  for (std::int64_t done = 0; done < count;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kChunk));
    buf.resize(n * size);
    if (!src.Read(buf.data(), buf.size())) return UnexpectedEOF();
    if constexpr (std::is_same_v<Out, std::string>) {
      out += buf;
    } else {
      for (std::size_t i = 0; i < n; ++i) out.push_back(GetU64(buf.data() + i * 8));
    }
    done += static_cast<std::int64_t>(n);
  }
  return {};
}

Result<std::vector<std::uint64_t>> ReadWords(ByteSource& src, std::int64_t max) {
  auto count = ReadCount(src, max);
  if (!count) return count.error();
  std::vector<std::uint64_t> words;
  if (auto err = ReadItems(src, *count, 8, words)) return err;
  return words;
}

}  // namespace

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutU64(out, leaves_.size());
  for (std::uint64_t w : leaves_) PutU64(out, w);
  PutU64(out, label_bitmap_.size());
  for (std::uint64_t w : label_bitmap_) PutU64(out, w);
  PutU64(out, labels_.size());
  out += labels_;
}

Error DomainSet::WriteBin(std::ostream& out) const {
  std::string bin;
  WriteBin(bin);
  out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
  if (!out) return Error::New("write domain set: short write");
  return {};
}

namespace {

struct Parts {
  std::vector<std::uint64_t> leaves, label_bitmap;
  std::string labels;
};

Result<Parts> ReadParts(ByteSource& src) {
  char version;
  if (!src.Read(&version, 1)) return UnexpectedEOF();
  if (version != 1) return Error::New("version is invalid");
  auto leaves = ReadWords(src, kMaxBitmapWords + 1);
  if (!leaves) return leaves.error();
  auto bitmap = ReadWords(src, kMaxBitmapWords);
  if (!bitmap) return bitmap.error();
  auto count = ReadCount(src, kMaxLabels);
  if (!count) return count.error();
  std::string labels;
  if (auto err = ReadItems(src, *count, 1, labels)) return err;
  return Parts{std::move(*leaves), std::move(*bitmap), std::move(labels)};
}

}  // namespace

Result<DomainSet> ReadDomainSetBin(std::string_view& data) {
  MemorySource src(data);
  auto parts = ReadParts(src);
  if (!parts) return parts.error();
  return DomainSet::Assemble(std::move(parts->leaves), std::move(parts->label_bitmap),
                             std::move(parts->labels), true);
}

Result<DomainSet> ReadDomainSetBin(std::istream& in) {
  StreamSource src(in);
  auto parts = ReadParts(src);
  if (!parts) return parts.error();
  return DomainSet::Assemble(std::move(parts->leaves), std::move(parts->label_bitmap),
                             std::move(parts->labels), true);
}

}  // namespace vornik
