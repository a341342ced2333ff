// Template side of the option decoder: picks the rule for each field type.
// The rules themselves live in structure.cpp.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornik::structure {
namespace detail {

template <class T> inline constexpr bool kIsOptional = false;
template <class T> inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T> inline constexpr bool kIsVector = false;
template <class T, class A> inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T> inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A> inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;

template <class T>
concept Record = requires { T::Fields(); };
// Codec<T> gives a type its rule from outside its definition. The return type must be exactly
// Error, or the concept is false and DecodeValue moves on to its next test.
template <class T>
concept HasCodec = requires(const Decoder& d, const std::string& n, const YAML::Node& in, T& out) {
  { Codec<T>::Decode(d, n, in, out) } -> std::same_as<Error>;
};
template <class T>
concept HasDecode = requires(const Decoder& d, const std::string& n, const YAML::Node& in, T& out) {
  { T::Decode(d, n, in, out) } -> std::same_as<Error>;
};
template <class T>
concept TextType = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// Evaluated once at compile time, so tag mistakes surface there.
template <Record R>
inline constexpr auto kFieldsOf = R::Fields();

// Compares by type before size, so int and unsigned report "int" and "uint", not a 32-bit name.
// The 4-byte branch is left to other types of that width; std::uint16_t gives "uint16".
template <class T>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (std::is_same_v<std::make_signed_t<T>, int>) return s ? "int" : "uint";
  else if constexpr (sizeof(T) == 1) return s ? "int8" : "uint8";
  else if constexpr (sizeof(T) == 2) return s ? "int16" : "uint16";
  else if constexpr (sizeof(T) == 4) return s ? "int32" : "uint32";
  else return s ? "int64" : "uint64";
}

// Non-template rules (structure.cpp).
Error DecodeBool(const Option& o, const std::string& name, const YAML::Node& in, bool& out);
// Works in 64 bits so that one function serves each signed width; bits carries the real width and
// DecodeValue narrows the result.
Error DecodeSigned(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                   std::string_view type, std::int64_t& out);
Error DecodeUnsigned(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                     std::string_view type, std::uint64_t& out);
Error DecodeFloat(const Option& o, const std::string& name, const YAML::Node& in, int bits,
                  std::string_view type, double& out);
Error DecodeString(const Option& o, const std::string& name, const YAML::Node& in, std::string& out);
bool IsString(const YAML::Node& in);
Error DecodeBase64(const std::string& name, const YAML::Node& in, std::vector<std::uint8_t>& out);
Error NotAList(const std::string& name);
Error NotAMap(const std::string& name, const YAML::Node& in);
Error NullElement(const std::string& name);
Error NullEntry(const std::string& name);
Error TextParseFailure(const std::string& name, std::string_view type, const Error& cause);
std::string ElementName(const std::string& name, std::size_t index);
std::string EntryName(const std::string& name, const YAML::Node& key);
// Several problems as one failure, texts joined by ",".
Error JoinProblems(std::vector<Error> problems);

// One mapping being read into a record and its squashed records.
class RecordWalk {
 public:
  // Keeps references to option and name, so both must outlive the walk.
  RecordWalk(const Option& option, const std::string& name, const YAML::Node& map);
  Error CheckKeys() const;
  std::string FieldName(std::string_view key) const;
  // The value under key (exact, then blind to letter case after the key
  // replacer); marks the key used.
  bool Take(std::string_view key, YAML::Node& value);
  void Unset(std::string_view key) { unset_.emplace_back(key); }
  // Collects instead of returning, so a bad field does not hide the problems of the fields after
  // it.
  void Fail(Error e) { problems_.push_back(std::move(e)); }
  // The entries no field took, in document order; null when none.
  YAML::Node Unused() const;
  Error Finish();

 private:
  struct Entry {
    YAML::Node key, value;
    std::string text, folded;  // the key, and as the replacer leaves it
    bool is_string = false, used = false;
  };
  const Option& option_;
  const std::string& name_;
  std::vector<Entry> entries_;
  std::vector<std::string> unset_;
  std::vector<Error> problems_;
};

using RemainSink = std::function<Error(const YAML::Node&)>;

// Never defined: reaching one while Field runs at compile time stops the
// build with the function's name as the message.
void UnknownTagOption();
void UnsupportedTypeForSquash();
void RemainNeedsAMap();
void FieldNeedsAKey();

}  // namespace detail

// Splits a tag such as "port,omitempty" at its commas: the first part becomes the key "port", the
// others set option bits.
template <class R, class M>
consteval FieldSpec<R, M> Field(std::string_view tag, M R::*member) {
  auto comma = tag.find(',');
  FieldSpec<R, M> f{tag.substr(0, comma), member, 0};
  auto rest = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
  while (!rest.empty()) {
    auto next = rest.find(',');
    auto opt = rest.substr(0, next);
    if (opt == "omitempty") f.options |= kOmitEmpty;
    else if (opt == "squash") f.options |= kSquash;
    else if (opt == "remain") f.options |= kRemain;
    else detail::UnknownTagOption();
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  // A "-" key replaces the options already read with kSkip, so the checks below pass whatever the
  // member's type.
  if (f.key == "-") f.options = kSkip;
  if ((f.options & kSquash) && !detail::Record<M>) detail::UnsupportedTypeForSquash();
  if ((f.options & kRemain) && !detail::kIsMap<M> && !std::is_same_v<M, YAML::Node>) detail::RemainNeedsAMap();
  if (f.key.empty() && !(f.options & (kSquash | kRemain))) detail::FieldNeedsAKey();
  return f;
}

namespace detail {

template <class Obj>
void WalkFields(const Decoder& d, RecordWalk& walk, Obj& obj, RemainSink& remain);

template <class Obj, class R, class M>
void WalkField(const Decoder& d, RecordWalk& walk, Obj& obj, const FieldSpec<R, M>& f, RemainSink& remain) {
  // Fields() may list members of a base class, so obj is first viewed as the class R that the
  // member pointer names.
  M& member = static_cast<R&>(obj).*(f.member);
  if (f.options & kSkip) return;
  if (f.options & kSquash) {
    // The flag is a run-time test, so the constexpr one is needed to keep WalkFields from being
    // instantiated for a non-record. Nested fields share this walk and so take keys from the same
    // mapping as the parent's.
    if constexpr (Record<M>) WalkFields(d, walk, member, remain);
    return;
  }
  std::string name = walk.FieldName(f.key);
  if (f.options & kRemain) {
    if constexpr (kIsMap<M> || std::is_same_v<M, YAML::Node>) {
      // Runs only after the whole walk, when the unused entries are known. name is copied because
      // it dies with this call; d and member outlive the sink, which DecodeRecord calls before it
      // returns. A later remain field replaces an earlier one's sink.
      remain = [&d, &member, name](const YAML::Node& rest) { return d.DecodeValue(name, rest, member); };
    }
    return;
  }
  YAML::Node value;
  if (!walk.Take(f.key, value)) {
    // An absent key leaves the member at its earlier value, so defaults set by the caller survive;
    // omitempty decides only whether the key is recorded as unset.
    if (!(f.options & kOmitEmpty)) walk.Unset(f.key);
    return;
  }
  if (auto e = d.DecodeValue(name, value, member)) walk.Fail(std::move(e));
}

template <class Obj>
void WalkFields(const Decoder& d, RecordWalk& walk, Obj& obj, RemainSink& remain) {
  std::apply([&](const auto&... f) { (WalkField(d, walk, obj, f, remain), ...); }, kFieldsOf<Obj>);
}

// A wrong node type or a failed key check returns before out is touched. After that, fields are
// written as they decode, so a failing record may be partly filled.
template <Record T>
Error DecodeRecord(const Decoder& d, const std::string& name, const YAML::Node& in, T& out) {
  if (!in.IsMap()) return NotAMap(name, in);
  RecordWalk walk(d.option(), name, in);
  if (auto e = walk.CheckKeys()) return e;
  RemainSink remain;
  WalkFields(d, walk, out, remain);
  if (remain) {
    // Unused() is null when every entry was taken, and the remain member then keeps its value. For
    // {a: 1, b: 2} with a field only for a, the sink gets {b: 2}.
    if (auto rest = walk.Unused(); rest.IsMap()) {
      if (auto e = remain(rest)) walk.Fail(std::move(e));
    }
  }
  return walk.Finish();
}

template <class E, class A>
Error DecodeList(const Decoder& d, const std::string& name, const YAML::Node& in, std::vector<E, A>& out) {
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    if (IsString(in)) return DecodeBase64(name, in, out);
  }
  if (!in.IsSequence()) return NotAList(name);
  // A null list or map element becomes an empty one. For other element types, optionals included,
  // null is a problem unless input is weakly typed, where it becomes E{}.
  constexpr bool kNullable = kIsVector<E> || kIsMap<E>;
  std::vector<E, A> list;
  list.reserve(in.size());
  std::vector<Error> problems;
  for (const auto& item : in) {
    std::string item_name = ElementName(name, list.size());
    E value{};
    if (item.IsNull() && !kNullable && !d.option().weakly_typed_input) {
      problems.push_back(NullElement(item_name));
    } else if (auto e = d.DecodeValue(item_name, item, value)) {
      problems.push_back(std::move(e));
    }
    // Failed items are stored too, so list.size() stays equal to the position in the document:
    // after a bad item 2, the next is still named with index 3.
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return JoinProblems(std::move(problems));
}

// Unlike a list, a map leaves out an entry whose key or value fails and goes on to collect the
// problems of the others; out still receives the good entries.
template <class K, class V, class C, class A>
Error DecodeMap(const Decoder& d, const std::string& name, const YAML::Node& in, std::map<K, V, C, A>& out) {
  if (!in.IsMap()) return NotAMap(name, in);
  std::map<K, V, C, A> map;
  std::vector<Error> problems;
  for (const auto& entry : in) {
    std::string entry_name = EntryName(name, entry.first);
    K key{};
    if (auto e = d.DecodeValue(entry_name, entry.first, key)) {
      problems.push_back(std::move(e));
      continue;
    }
    if (entry.second.IsNull()) {
      problems.push_back(NullEntry(entry_name));
      continue;
    }
    V value{};
    if (auto e = d.DecodeValue(entry_name, entry.second, value)) {
      problems.push_back(std::move(e));
      continue;
    }
    // If two document keys decode to the same K, the later entry wins.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  out = std::move(map);
  return JoinProblems(std::move(problems));
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
Error Decoder::Decode(const YAML::Node& src, T& dst) const {
  static_assert(detail::Record<T>, "decode must recive a ptr struct");
  // An empty document is read as an empty mapping, so that absent fields are still recorded;
  // DecodeValue would return at its null test instead.
  if (!src.IsDefined() || src.IsNull()) return detail::DecodeRecord(*this, "", YAML::Node(YAML::NodeType::Map), dst);
  return detail::DecodeRecord(*this, "", src, dst);
}

// Picks the first rule that fits T. The order matters: a type's own decoding comes before the
// built-in rules, so a record with a codec is not walked by its fields, and bool comes before the
// integers because it is integral too.
template <class T>
Error Decoder::DecodeValue(const std::string& name, const YAML::Node& in, T& out) const {
  using namespace detail;
  // Null succeeds and changes nothing: a default stays, and an optional that holds a value is not
  // emptied.
  if (!in.IsDefined() || in.IsNull()) return {};
  if constexpr (kIsOptional<T>) {
    // A value already held is decoded over, not reset, so a record inside can keep the fields the
    // document omits.
    if (!out) out.emplace();
    return DecodeValue(name, in, *out);
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::Decode(*this, name, in, out);
  } else if constexpr (HasDecode<T>) {
    return T::Decode(*this, name, in, out);
  } else if constexpr (TextType<T>) {
    std::string text;
    if (auto e = DecodeString(option_, name, in, text)) return e;
    if (auto e = out.UnmarshalText(text)) return TextParseFailure(name, T::kTypeName, e);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(option_, name, in, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto e = DecodeSigned(option_, name, in, sizeof(T) * 8, IntTypeName<T>(), v);
    // A v of 300 becomes 44 in an int8, its low 8 bits.
    if (!e) out = static_cast<T>(v);  // cut to width on purpose
    return e;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    auto e = DecodeUnsigned(option_, name, in, sizeof(T) * 8, IntTypeName<T>(), v);
    if (!e) out = static_cast<T>(v);
    return e;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    double v = 0;
    constexpr bool k32 = std::is_same_v<T, float>;
    auto e = DecodeFloat(option_, name, in, k32 ? 32 : 64, k32 ? "float32" : "float64", v);
    if (!e) out = static_cast<T>(v);  // already a float32 value when k32
    return e;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(option_, name, in, out);
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    // A YAML::Node is a handle to shared data; the clone keeps out independent of later changes to
    // the document.
    out = YAML::Clone(in);
    return {};
  } else if constexpr (kIsVector<T>) {
    return DecodeList(*this, name, in, out);
  } else if constexpr (kIsMap<T>) {
    return DecodeMap(*this, name, in, out);
  } else if constexpr (Record<T>) {
    return DecodeRecord(*this, name, in, out);
  } else {
    static_assert(kAlwaysFalse<T>, "type not support");
  }
}

}  // namespace vornik::structure
