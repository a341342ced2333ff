#include <algorithm>
#include <array>
#include <bit>
#include <istream>
#include <limits>
#include <ostream>

#include "component/trie/trie.h"

namespace vornik {
namespace {

using trie_detail::CheckDomain;
using trie_detail::DomainFault;

constexpr std::uint64_t kOnes8 = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh8 = 0x8080808080808080ULL;

// Positions are 32-bit; these bound a set to about two billion edges.
constexpr std::int64_t kMaxBitmapWords = (std::int64_t{1} << 26) - 1;
constexpr std::int64_t kMaxLabels = kMaxBitmapWords * 32;

// kSelectInByte[r << 8 | b]: position of the r-th 1 bit of byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::uint8_t, 8 * 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned i = 0, r = 0; i < 8; ++i)
      if ((b >> i) & 1) table[(r++ << 8) | b] = static_cast<std::uint8_t>(i);
  return table;
}();

// Position of the r-th 1 bit of x (x has more than r of them), by broadword
// byte counts; needs no popcount instruction.
inline std::uint32_t SelectInWord(std::uint64_t x, std::uint32_t r) {
  std::uint64_t sums = x - ((x & 0xAAAAAAAAAAAAAAAAULL) >> 1);
  sums = (sums & 0x3333333333333333ULL) + ((sums >> 2) & 0x3333333333333333ULL);
  sums = ((sums + (sums >> 4)) & 0x0F0F0F0F0F0F0F0FULL) * kOnes8;
  const std::uint64_t at_most = (((r * kOnes8) | kHigh8) - sums) & kHigh8;
  const unsigned place = static_cast<unsigned>(((at_most >> 7) * kOnes8 >> 53) & ~std::uint64_t{7});
  const unsigned rank = r - static_cast<unsigned>(((sums << 8) >> place) & 0xFF);
  return place + kSelectInByte[((x >> place) & 0xFF) | (rank << 8)];
}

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

// The key read so far, as the pattern it stands for: a trailing "+" (the
// one-or-more-labels wildcard) becomes the leading "." of the pattern.
std::string PatternOfKey(std::string_view key) {
  if (key.ends_with('+')) key.remove_suffix(1);
  return trie_detail::ReverseChars(key);
}

}  // namespace

std::uint32_t DomainSet::Select(std::uint32_t k) const {
  std::uint32_t w = selects_[k >> 5] >> 6;
  while (ranks_[w + 1] <= k) ++w;
  return (w << 6) + SelectInWord(label_bitmap_[w], k - ranks_[w]);
}

bool DomainSet::Has(std::string_view name) const {
  if (labels_.empty()) return false;
  const auto check = CheckDomain(name);
  if (check.fault != DomainFault::kNone || check.leading_empty) return false;
  trie_detail::NameBuffer buffer(name, true);
  const std::string_view s = buffer.view();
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
      std::uint32_t k = start - node;  // edge index: 0 bits before start
      const std::uint32_t end = k + ZerosFrom(bits, start);
      bool followed = false;
      for (; k < end; ++k) {
        const unsigned char label = labels[k];
        if (label == '+') return true;  // the name still has a label here
        if (label == '*') {
          points.push_back({k, i});
        } else if (label == c) {
          node = k + 1;
          start = Select(k) + 1;
          ++i;
          followed = true;
          break;
        } else if (label > c && label > '+') {
          break;  // edges are sorted
        }
      }
      if (followed) continue;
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

void DomainSet::Foreach(const std::function<bool(std::string_view pattern)>& fn) const {
  if (labels_.empty()) return;
  struct Frame {
    std::uint32_t node;
    std::uint32_t pos;  // bit position of the next edge to visit
  };
  std::vector<Frame> stack;
  std::string key;
  auto enter = [&](std::uint32_t node, std::uint32_t start) {
    if (Leaf(node) && !fn(PatternOfKey(key))) return false;
    stack.push_back({node, start});
    return true;
  };
  if (!enter(0, 0)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (Bit(label_bitmap_.data(), f.pos)) {
      stack.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    const std::uint32_t k = f.pos - f.node;
    ++f.pos;
    key.push_back(labels_[k]);
    if (!enter(k + 1, Select(k) + 1)) return;
  }
}

std::size_t DomainSet::ByteSize() const {
  return sizeof(*this) + leaves_.capacity() * 8 + label_bitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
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

  set.ranks_.resize(set.label_bitmap_.size() + 1);
  set.selects_.reserve(ones / 32 + 1);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < set.label_bitmap_.size(); ++i) {
    set.ranks_[i] = rank;
    std::uint64_t x = set.label_bitmap_[i];
    // Record every 1 bit whose index is a multiple of 32.
    for (std::uint32_t next = (rank + 31) / 32 * 32; rank + static_cast<std::uint32_t>(std::popcount(x)) > next;
         next += 32)
      set.selects_.push_back(static_cast<std::uint32_t>(i * 64) + SelectInWord(x, next - rank));
    rank += static_cast<std::uint32_t>(std::popcount(x));
  }
  set.ranks_.back() = rank;
  return set;
}

DomainSet BuildDomainSetFromKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty() || (keys.size() == 1 && keys.front().empty())) return {};
  if (keys.front().empty()) keys.erase(keys.begin());  // the root is never a key

  // Breadth-first; every node covers a run of keys sharing `depth` bytes.
  struct Run {
    std::uint32_t lo, hi, depth;
  };
  std::vector<Run> queue{{0, static_cast<std::uint32_t>(keys.size()), 0}};
  std::vector<std::uint64_t> leaves;
  BitAppender bitmap;
  std::string labels;
  for (std::size_t node = 0; node < queue.size(); ++node) {
    auto [lo, hi, depth] = queue[node];
    if (keys[lo].size() == depth) {
      if (leaves.size() <= node >> 6) leaves.resize((node >> 6) + 1);
      leaves[node >> 6] |= std::uint64_t{1} << (node & 63);
      ++lo;
    }
    while (lo < hi) {
      const char c = keys[lo][depth];
      std::uint32_t j = lo + 1;
      while (j < hi && keys[j][depth] == c) ++j;
      labels.push_back(c);
      bitmap.Append(false);
      queue.push_back({lo, j, depth + 1});
      lo = j;
    }
    bitmap.Append(true);
  }
  leaves.resize((queue.size() + 63) / 64);
  return std::move(DomainSet::Assemble(std::move(leaves), bitmap.Take(), std::move(labels), false).value());
}

Error DomainSetBuilder::Insert(std::string_view pattern) {
  auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return labels.error();
  // The subdomains-only form is keyed with "+" in place of its empty label.
  std::string text = labels->front().empty() ? "+" : labels->front();
  for (std::size_t i = 1; i < labels->size(); ++i) {
    text.push_back('.');
    text += (*labels)[i];
  }
  if (labels->front() == "+") keys_.push_back(trie_detail::ReverseChars(std::string_view(text).substr(2)));
  keys_.push_back(trie_detail::ReverseChars(text));
  return {};
}

DomainSet DomainSetBuilder::Build() {
  DomainSet set = BuildDomainSetFromKeys(std::move(keys_));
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
