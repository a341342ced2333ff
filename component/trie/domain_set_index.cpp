/*
 * Answers whether a domain name matches a set of patterns by hashing its labels from the right and
 * looking the hashes up in a table of records. Builder::Add takes the sorted keys, validates each,
 * appends its byte-reversed text to the arena and notes hash, offset and shape; Finish then fills
 * the table and sorts the shapes. Has walks the shapes in step with the name's labels, and Probe
 * confirms each hash hit against the arena text. Both sides must hash through HashLabel in the
 * same label order, or matches would be missed.
 */
#include "component/trie/domain_set_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "component/trie/label_hash.h"
#include "component/trie/swar.h"

namespace vornik::trie_detail {
namespace {

// Start of the label that ends at stop, in a text of `size` bytes.
inline std::size_t LabelStart(const char* text, std::size_t size, std::size_t stop) {
  for (; stop >= 8; stop -= 8) {
    if (const std::uint64_t dots = swar::BytesEqual(swar::Read8(text + stop - 8), '.'))
      return stop - 8 + static_cast<std::size_t>(swar::LastByte(dots)) + 1;
  }
  if (size >= 8) {
    // Fewer than 8 bytes are left before stop, so this reads the text's first word and masks off
    // what lies at or after stop. For "a.b.test" and stop 3, dots are marked at 1 and 3, the mask
    // keeps 1, and the label starts at 2.
    const std::uint64_t dots = swar::BytesEqual(swar::Read8(text), '.') & swar::BytesBelow(stop);
    return dots ? static_cast<std::size_t>(swar::LastByte(dots)) + 1 : 0;
  }
  while (stop > 0 && text[stop - 1] != '.') --stop;
  return stop;
}

// Copies text into out back to front.
void ReverseBytes(std::string_view text, char* out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loading from the tail and swapping the word reverses eight bytes at once. With 11 bytes, one
    // word fills out[0..7] and the byte loop does the last three.
    const std::uint64_t word = __builtin_bswap64(swar::Read8(text.data() + n - i - 8));
    std::memcpy(out + i, &word, 8);
  }
  for (; i < n; ++i) out[i] = text[n - 1 - i];
}

// Whether a key's text (its ".+" or ".*" form taken off) is a pattern's:
// no "+" left, and "*" only as a whole label.
bool WildcardsInPlace(std::string_view text) {
  std::uint64_t plus = 0, star = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t x = swar::Read8(text.data() + i);
    plus |= swar::BytesEqual(x, '+');
    star |= swar::BytesEqual(x, '*');
  }
  for (; i < text.size(); ++i) {
    plus |= text[i] == '+';
    star |= text[i] == '*';
  }
  if (plus) return false;
  if (!star) return true;
  for (std::size_t at = text.find('*'); at != std::string_view::npos; at = text.find('*', at + 1)) {
    if ((at > 0 && text[at - 1] != '.') || (at + 1 < text.size() && text[at + 1] != '.')) return false;
  }
  return true;
}

// A text's labels as a lookup meets them, from the right.
struct Labels {
  std::uint64_t hash = kSuffixSeed;
  std::uint32_t depth = 0;
  std::uint64_t stars = 0;  // bit i: label i from the right is "*", for i < 64
  bool any_star = false;
  bool empty_label = false;
};

// Even an empty text counts as one (empty) label, so depth is at least 1 on return.
Labels ReadLabels(std::string_view text) {
  Labels labels;
  for (std::size_t stop = text.size();;) {
    const std::size_t start = LabelStart(text.data(), text.size(), stop);
    const std::string_view label = text.substr(start, stop - start);
    labels.empty_label |= label.empty();
    if (label == "*") {
      labels.any_star = true;
      // Shifting by 64 or more would be undefined. The bits left out do no harm, as Add refuses
      // starred texts deeper than 64 labels.
      if (labels.depth < 64) labels.stars |= std::uint64_t{1} << labels.depth;
    }
    labels.hash = HashLabel(labels.hash, label.data(), label.size());
    ++labels.depth;
    if (start == 0) return labels;
    stop = start - 1;
  }
}

// Labels of equally long label sequences agree, a "*" in the key taking any.
bool StarredEqual(std::string_view key, std::string_view name) {
  for (std::size_t i = 0, j = 0;;) {
    std::size_t key_end = key.find('.', i), name_end = name.find('.', j);
    if (key_end == std::string_view::npos) key_end = key.size();
    if (name_end == std::string_view::npos) name_end = name.size();
    const std::string_view label = key.substr(i, key_end - i);
    if (label != "*" && label != name.substr(j, name_end - j)) return false;
    // When either side runs out, both must, or one sequence has more labels than the other.
    if (key_end == key.size() || name_end == name.size()) return key_end == key.size() && name_end == name.size();
    i = key_end + 1;
    j = name_end + 1;
  }
}

}  // namespace

// Undoes the header written by AppendRecord. A length of 200 is stored as 15 in the high half,
// then 185 as the bytes 0xB9 and 0x01: 15 + 57 + 128 = 200. The returned text points into the
// arena, so it is valid only until the arena is resized.
DomainSetIndex::Record DomainSetIndex::RecordAt(std::uint32_t ref) const {
  const char* p = arena_.data() + ref;
  const auto header = static_cast<unsigned char>(*p++);
  std::size_t len = header >> 4;
  if (len == kLongText) {
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      len += static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
  }
  return {static_cast<std::uint8_t>(header & 0x0F), std::string_view(p, len)};
}

// Tags and hashes can collide, so a hit also needs one of the wanted forms and an equal text;
// otherwise Find goes on to the next candidate.
inline bool DomainSetIndex::Probe(std::uint64_t hash, std::string_view suffix, std::uint8_t forms) const {
  return table_.Find(hash, [&](std::uint32_t ref) {
    const Record r = RecordAt(ref);
    if (!(r.flags & forms)) return false;
    return r.flags & kStar ? StarredEqual(r.text, suffix) : r.text == suffix;
  });
}

bool DomainSetIndex::Has(std::string_view name) const {
  // For shapes with "*": the hash of the last d labels and where they start,
  // for d up to the deepest "*" (the name's end counting as a dot after it).
  std::uint64_t suffix_hashes[kMaxStarDepth + 1];
  std::size_t starts[kMaxStarDepth + 1];
  suffix_hashes[0] = kSuffixSeed;
  // Makes the length formula in starred_hash hold for label 0 too: for "a.test", 7 - 1 - 2 = 4.
  starts[0] = name.size() + 1;
  auto starred_hash = [&](std::uint32_t depth, std::uint64_t stars) {
    // Labels right of the lowest "*" hash as in the name, so their stored hash is the starting
    // point. For depth 3 with bit 1 set, it takes the hash of label 0, adds "*", then the name's
    // label 2.
    std::uint32_t i = static_cast<std::uint32_t>(std::countr_zero(stars));
    std::uint64_t hash = suffix_hashes[i];
    for (; i < depth; ++i) {
      hash = (stars >> i) & 1 ? HashLabel(hash, "*", 1)
                              : HashLabel(hash, name.data() + starts[i + 1], starts[i] - 1 - starts[i + 1]);
    }
    return hash;
  };

  // Probes are gathered a few at a time and their buckets fetched together,
  // so that their cache misses overlap.
  struct Pending {
    std::uint64_t hash;
    std::size_t start;
    std::uint8_t forms;
  };
  constexpr std::size_t kBatch = 8;
  Pending batch[kBatch];
  std::size_t pending = 0;
  auto flush = [&] {
    for (std::size_t i = 0; i < pending; ++i)
      if (Probe(batch[i].hash, name.substr(batch[i].start), batch[i].forms)) return true;
    pending = 0;
    return false;
  };

  // Shapes ascend by depth, so one pointer keeps pace with the label count, and the walk ends
  // early once no deeper shape is left.
  const Shape* shape = shapes_.data();
  const Shape* const shapes_end = shape + shapes_.size();
  std::uint64_t hash = kSuffixSeed;
  std::size_t stop = name.size();
  std::size_t start = LabelStart(name.data(), name.size(), stop);
  for (std::uint32_t depth = 1; shape != shapes_end; ++depth) {
    hash = HashLabel(hash, name.data() + start, stop - start);
    if (depth <= kMaxStarDepth) {
      suffix_hashes[depth] = hash;
      starts[depth] = start;
    }
    const std::size_t next = start == 0 ? 0 : LabelStart(name.data(), name.size(), start - 1);
    // The whole name takes the text itself; a part the ".+" form, and the
    // ".*" form when one label is left.
    const std::uint8_t forms = start == 0 ? kExact : next == 0 ? kPlus | kChild : kPlus;
    for (; shape != shapes_end && shape->depth == depth; ++shape) {
      if (!(shape->forms & forms)) continue;
      const std::uint64_t probe = shape->stars ? starred_hash(depth, shape->stars) : hash;
      table_.Prefetch(probe);
      batch[pending++] = {probe, start, forms};
      if (pending == kBatch && flush()) return true;
    }
    if (start == 0) break;
    stop = start - 1;
    start = next;
  }
  return flush();
}

std::size_t DomainSetIndex::ByteSize() const {
  return sizeof(*this) + arena_.capacity() + table_.ByteSize() + shapes_.capacity() * sizeof(Shape);
}

// open_ is a stack of records by text length; dropping those longer than shared leaves only texts
// that are prefixes of this key too. After "tset.elpmaxe", the key "tset.elpmaxe.*" shares 12
// bytes, so the 12-byte record stays open and gains kChild.
bool DomainSetIndex::Builder::Add(std::string_view key, std::size_t shared) {
  while (!open_.empty() && open_.back().first > shared) open_.pop_back();
  if (key.empty()) return true;  // the root as a key: no name is empty

  std::uint8_t flags = kExact;
  std::string_view text = key;
  if (text.ends_with(".+") || text.ends_with(".*")) {
    flags = text.back() == '+' ? kPlus : kChild;
    text.remove_suffix(2);
  }
  if (!WildcardsInPlace(text)) return false;
  // Appended before it is known to be new, because the labels must be hashed in the reversed byte
  // order that Has sees.
  const std::size_t at = AppendRecord(text);
  if (at == kNoRecord) return false;
  const Labels labels = ReadLabels(index_.RecordAt(static_cast<std::uint32_t>(at)).text);
  if (labels.empty_label) return false;
  if (labels.any_star) {
    // A lookup keeps the hashes of that many labels for the "*" shapes.
    if (labels.depth > kMaxStarDepth) return false;
    flags |= kStar;
  }
  if (!AddShape(labels.depth, labels.stars, flags & (kExact | kPlus | kChild))) return false;

  std::string& arena = index_.arena_;
  // An open text is a prefix of this key, so equal length means equal text. The fresh copy is
  // dropped and the flags are merged, which keeps one table entry per text.
  if (!open_.empty() && open_.back().first == text.size()) {  // the text has a record
    arena.resize(at);
    arena[open_.back().second] = static_cast<char>(arena[open_.back().second] | flags);
    return true;
  }
  arena[at] = static_cast<char>(arena[at] | flags);
  records_.emplace_back(labels.hash, static_cast<std::uint32_t>(at));
  open_.emplace_back(text.size(), static_cast<std::uint32_t>(at));
  return true;
}

std::size_t DomainSetIndex::Builder::AppendRecord(std::string_view key_text) {
  std::string& arena = index_.arena_;
  const std::size_t at = arena.size();
  // Offsets are kept in 32 bits; the 16 spare bytes cover the header, which takes at most 11.
  if (at + key_text.size() + 16 > std::numeric_limits<std::uint32_t>::max()) return kNoRecord;
  char header[1 + 10];
  std::size_t header_len = 0;
  // The low half stays 0 for Add to set the flags. A length of exactly 15 still writes one extra
  // byte, 0, which RecordAt expects.
  header[header_len++] = static_cast<char>(std::min(key_text.size(), kLongText) << 4);
  if (key_text.size() >= kLongText) {
    std::size_t more = key_text.size() - kLongText;
    do {
      header[header_len++] = static_cast<char>((more & 0x7F) | (more > 0x7F ? 0x80 : 0));
      more >>= 7;
    } while (more);
  }
  arena.resize(at + header_len + key_text.size());
  std::memcpy(arena.data() + at, header, header_len);
  ReverseBytes(key_text, arena.data() + at + header_len);
  return at;
}

// Plain shapes need no limit because they reuse the running hash in Has, while each starred shape
// needs a hash of its own. At the cap, a placement already listed still gains forms.
bool DomainSetIndex::Builder::AddShape(std::uint32_t depth, std::uint64_t stars, std::uint8_t forms) {
  if (!stars) {
    if (plain_forms_.size() <= depth) plain_forms_.resize(depth + 1);
    plain_forms_[depth] |= forms;
    return true;
  }
  for (Shape& shape : star_shapes_) {
    if (shape.depth == depth && shape.stars == stars) {
      shape.forms |= forms;
      return true;
    }
  }
  if (star_shapes_.size() == kMaxStarShapes) return false;
  star_shapes_.push_back({depth, forms, stars});
  return true;
}

// The table never grows and Insert loops until it meets a free lane, so it is sized from the final
// record count: 100 records get 11 buckets, or 132 lanes. The index is moved out at the end, which
// leaves the builder spent.
std::shared_ptr<const DomainSetIndex> DomainSetIndex::Builder::Finish() {
  index_.table_ = TagTable(records_.size());
  // Buckets are met at random: fetch a few inserts ahead.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i + kAhead < records_.size()) index_.table_.Prefetch(records_[i + kAhead].first);
    index_.table_.Insert(records_[i].first, records_[i].second);
  }
  std::vector<Shape>& shapes = index_.shapes_;
  for (std::uint32_t depth = 0; depth < plain_forms_.size(); ++depth)
    if (plain_forms_[depth]) shapes.push_back({depth, plain_forms_[depth], 0});
  shapes.insert(shapes.end(), star_shapes_.begin(), star_shapes_.end());
  // Has depends on this order: a shape placed after a deeper one would be reached too late and
  // block the pointer.
  std::stable_sort(shapes.begin(), shapes.end(), [](const Shape& a, const Shape& b) { return a.depth < b.depth; });
  shapes.shrink_to_fit();
  index_.arena_.shrink_to_fit();
  return std::make_shared<const DomainSetIndex>(std::move(index_));
}

}  // namespace vornik::trie_detail
