/*
 * Turns YAML and JSON text into the same kind of yaml-cpp tree, and such a tree into a JSON value.
 * LoadYaml pulls libyaml events through TreeBuilder, while LoadJson lets boost's push parser drive
 * JsonTreeHandler. Both keep a stack of open containers, place a container in its parent once it
 * is finished, and hand over the root together with the memory holder that owns the nodes. Apart
 * from nulls, scalars stay text; their tag tells plain, quoted and JSON number apart, and
 * YamlToJson types them by tag and text.
 */
#include "common/yaml.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include <yaml.h>
#include <yaml-cpp/yaml.h>

namespace vornik {

namespace {

// Why the tree is built here and not by YAML::Load: yaml-cpp's own reader
// spends most of a large profile's parse matching characters one by one.
// libyaml's event parser reads the text in place; the events become the
// same yaml-cpp tree the rest of the kernel reads, with yaml-cpp's tag
// conventions ("?" for a plain scalar, "!" for a quoted or block one).
struct TreeBuilder;

}  // namespace
}  // namespace vornik

// The only way to hand a finished tree to YAML::Node is the constructor its
// own builder uses; this specialization for our private tag type reaches it.
template <>
struct YAML::as_if<vornik::TreeBuilder, vornik::TreeBuilder> {
  // The holder owns root, so the two must travel together; otherwise the nodes would die with the
  // builder.
  static Node Wrap(detail::node& root, detail::shared_memory_holder memory) { return Node(root, std::move(memory)); }
};

namespace vornik {
namespace {

const std::string kPlainTag = "?";
const std::string kNonPlainTag = "!";

// Other spellings such as "nULL" stay text. Handle asks this only for plain scalars without a tag,
// so a quoted "" is an empty string and not null.
bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Scalars come with a length because a double-quoted one may contain a NUL byte, where reading a C
// string would stop.
std::string_view Text(const yaml_char_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }
std::string_view Text(const yaml_char_t* p) { return p ? std::string_view(reinterpret_cast<const char*>(p)) : ""; }

YAML::Mark MarkOf(const yaml_mark_t& m) {
  YAML::Mark mark;
  // Both libraries count from zero, so the numbers are copied unchanged; ParserError adds 1 for
  // people.
  mark.pos = static_cast<int>(m.index);
  mark.line = static_cast<int>(m.line);
  mark.column = static_cast<int>(m.column);
  return mark;
}

// Aliases share nodes, but whoever walks the tree (the profile's JSON view,
// the decoders) meets each alias's whole subtree again: a few lines of
// nested aliases would stand for billions of nodes. The walked size is
// counted while reading and capped, as is the nesting depth the walkers
// recurse through.
constexpr std::size_t kMaxDepth = 1000;
// The larger of the two limits applies: a document of 100 nodes may reach 4,000,000, one of
// 1,000,000 nodes may reach 10,000,000.
constexpr std::uint64_t kMinWalkCap = 4'000'000;
constexpr std::uint64_t kWalkPerNode = 10;

struct TreeBuilder {
  // What an alias needs to know of its target. Create enters a weight of 1, which is right for a
  // scalar; a container's weight is filled in when it closes.
  struct Anchor {
    YAML::detail::node* node;
    std::uint64_t weight;  // nodes a walk through it visits
  };
  struct Open {
    YAML::detail::node* node;
    // Null for a container without an anchor. It points into anchors, whose elements keep their
    // address when the unordered_map grows.
    Anchor* anchor;
    YAML::detail::node* key = nullptr;                // a map's key waiting for its value
    std::vector<YAML::detail::node*> merges;          // maps named by "<<", in order
    std::uint64_t weight = 1;
  };

  // Owns the nodes; the raw pointers in stack, anchors and root are good only while this holder
  // lives.
  YAML::detail::shared_memory_holder memory = std::make_shared<YAML::detail::memory_holder>();
  std::vector<Open> stack;
  std::unordered_map<std::string, Anchor> anchors;
  YAML::detail::node* root = nullptr;
  std::string scratch;
  // An alias raises walked but not nodes, and Add compares the two to tell heavy aliasing from a
  // document that is simply large.
  std::uint64_t nodes = 0;
  std::uint64_t walked = 0;

  YAML::detail::node& Create(const yaml_event_t& e, const yaml_char_t* anchor, Anchor** named = nullptr) {
    YAML::detail::node& n = memory->create_node();
    ++nodes;
    n.set_mark(MarkOf(e.start_mark));
    if (anchor) {
      // A reused name replaces the entry, so later aliases get the newest node while those already
      // placed keep the old one.
      Anchor& a = anchors.insert_or_assign(std::string(Text(anchor)), Anchor{&n, 1}).first->second;
      if (named) *named = &a;
    }
    return n;
  }

  static bool IsMergeKey(const YAML::detail::node& key) {
    // A quoted "<<" has the "!" tag and is an ordinary key.
    return key.type() == YAML::NodeType::Scalar && key.tag() == kPlainTag && key.scalar() == "<<";
  }

  // Places a finished node in its parent.
  Error Add(YAML::detail::node& n, std::uint64_t weight) {
    // Charged before the node is placed, so reading stops as soon as the limit is passed. A list
    // of nine scalars weighs 10, and each alias to it costs 10 more without adding a node.
    walked += weight;
    if (walked > std::max(kMinWalkCap, kWalkPerNode * nodes))
      return Error::New("yaml: document contains excessive aliasing");
    if (stack.empty()) {
      root = &n;
      return {};
    }
    Open& parent = stack.back();
    parent.weight += weight;
    if (parent.node->type() == YAML::NodeType::Sequence) {
      parent.node->push_back(n, memory);
      return {};
    }
    // A map's children arrive as key, value, key, value. The first of each pair only waits here
    // for the second.
    if (!parent.key) {
      parent.key = &n;
      return {};
    }
    YAML::detail::node& key = *parent.key;
    parent.key = nullptr;
    if (IsMergeKey(key)) {
      if (n.type() == YAML::NodeType::Map) {
        // Merged maps are just noted for now, since keys written further down must still win over
        // them.
        parent.merges.push_back(&n);
        return {};
      }
      if (n.type() == YAML::NodeType::Sequence) {
        // The whole list is checked before its first map is noted. An empty list merges nothing.
        bool maps = true;
        for (auto it = n.begin(); it != n.end(); ++it) maps = maps && (*it).pNode->type() == YAML::NodeType::Map;
        if (!maps) return Error::New("yaml: map merge requires map or sequence of maps as the value");
        for (auto it = n.begin(); it != n.end(); ++it) parent.merges.push_back((*it).pNode);
        return {};
      }
      return Error::New("yaml: map merge requires map or sequence of maps as the value");
    }
    parent.node->insert(key, n, memory);
    return {};
  }

  // Keys written in the map win over merged ones, earlier merged maps over
  // later ones.
  void ApplyMerges(Open& open) {
    // A source is closed before it can be named, so its own merges are already in it and one level
    // is enough. {<<: [{x: 1}, {x: 2, y: 3}], z: 4} ends with z: 4, x: 1, y: 3.
    if (open.merges.empty()) return;
    YAML::detail::node& map = *open.node;
    auto has = [&](const YAML::detail::node& key) {
      for (auto it = map.begin(); it != map.end(); ++it) {
        const YAML::detail::node& k = *it->first;
        // The type is compared too, because null, list and map keys have no text and would
        // otherwise equal a quoted empty key.
        if (k.type() == key.type() && k.scalar() == key.scalar()) return true;
      }
      return false;
    };
    for (YAML::detail::node* source : open.merges)
      for (auto it = source->begin(); it != source->end(); ++it)
        if (it->first->type() == YAML::NodeType::Scalar && !has(*it->first))
          map.insert(*it->first, *it->second, memory);
  }

  Error Handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        YAML::detail::node& n = Create(e, s.anchor);
        std::string_view value = Text(s.value, s.length);
        if (!s.tag && s.style == YAML_PLAIN_SCALAR_STYLE && IsNullText(value)) {
          n.set_null();
        } else {
          scratch.assign(value);
          n.set_scalar(scratch);
          // libyaml has already expanded the tag, so "!!int" is stored in its long
          // "tag:yaml.org,2002:int" form, the one the option decoder compares with.
          if (s.tag)
            n.set_tag(std::string(Text(s.tag)));
          else
            n.set_tag(s.style == YAML_PLAIN_SCALAR_STYLE ? kPlainTag : kNonPlainTag);
        }
        return Add(n, 1);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        const yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const bool flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                              : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        // Tested before the push: 1000 containers may be open at once, and the next one fails.
        if (stack.size() >= kMaxDepth) return Errorf("yaml: exceeded max depth of %d", kMaxDepth);
        Anchor* named = nullptr;
        YAML::detail::node& n = Create(e, anchor, &named);
        n.set_tag(tag ? std::string(Text(tag)) : kPlainTag);
        n.set_type(seq ? YAML::NodeType::Sequence : YAML::NodeType::Map);
        n.set_style(flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
        // The container is not placed in its parent yet; that waits for its end event, when its
        // weight is known.
        stack.push_back(Open{&n, named, nullptr, {}});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Taken off the stack first, so that Add finds the parent on top and not the container
        // itself.
        Open open = std::move(stack.back());
        stack.pop_back();
        ApplyMerges(open);
        // The name may have passed to a node inside this container, as in "&a [&a 1]". The entry
        // then describes that inner node and must keep its weight.
        if (open.anchor && open.anchor->node == open.node) open.anchor->weight = open.weight;
        return Add(*open.node, open.weight);
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(std::string(Text(e.data.alias.anchor)));
        if (it == anchors.end()) return Errorf("yaml: unknown anchor '%s' referenced", Text(e.data.alias.anchor));
        // A container still on the stack is not finished, so "&a [*a]" would make a tree that
        // contains itself and walkers would never come to an end.
        for (const Open& open : stack)
          if (open.node == it->second.node)
            return Errorf("yaml: anchor '%s' value contains itself", Text(e.data.alias.anchor));
        return Add(*it->second.node, it->second.weight);
      }
      default: return {};
    }
  }
};

Error ParserError(const yaml_parser_t& p) {
  std::string_view problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  // libyaml counts lines from zero.
  std::string text = fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, problem);
  if (p.context) text += fmt::format(" ({} at line {})", p.context, p.context_mark.line + 1);
  return Error::New(std::move(text));
}

}  // namespace

Result<YAML::Node> LoadYaml(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Error::New("yaml: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder;
  Error failure;
  // Only the first document counts, as a profile is one document.
  for (bool done = false; !done && !failure;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // Must run before the parser is deleted, as the problem text is read from it.
      failure = ParserError(parser);
      break;
    }
    // Text after the first document is not parsed. The stream's end stops the loop when the input
    // holds no document.
    done = event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT;
    failure = builder.Handle(event);
    // Freed whether Handle failed or not; the nodes hold their own copies of its strings.
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  if (failure) return failure;
  // Empty input, or comments alone, reads as null.
  if (!builder.root) return YAML::Node();
  return YAML::as_if<TreeBuilder, TreeBuilder>::Wrap(*builder.root, builder.memory);
}

namespace {

// Builds the tree from boost's push parser: no JSON value is made on the way.
class JsonTreeHandler {
 public:
  // Converted to size_t, -1 is the largest value, so the handler sets no size limits; nesting is
  // limited through the options in ParseJsonTree.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  YAML::detail::shared_memory_holder memory = std::make_shared<YAML::detail::memory_holder>();
  YAML::detail::node* root = nullptr;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return Begin(YAML::NodeType::Sequence); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return End(); }
  bool on_object_begin(boost::system::error_code&) { return Begin(YAML::NodeType::Map); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return End(); }
  // A string may arrive in pieces, with the last one going to on_string. text_ gathers the earlier
  // pieces and has to be empty when the next token starts, which Scalar sees to.
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    return Add(Scalar(Complete(s), kNonPlainTag));
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    // Waits in the open map until its value is finished. A nested container has its own Open, so
    // it cannot disturb this key.
    stack_.back().key = &Scalar(Complete(s), kNonPlainTag);
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  // The converted number is dropped and the source text kept, so 1.50 does not lose its zero.
  bool on_int64(std::int64_t, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_bool(bool b, boost::system::error_code&) { return Add(Scalar(b ? "true" : "false", kPlainTag)); }
  bool on_null(boost::system::error_code&) {
    YAML::detail::node& n = memory->create_node();
    n.set_null();
    return Add(n);
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Open {
    YAML::detail::node* node;
    YAML::detail::node* key = nullptr;
    // Held back until the map closes, because Insert has to sort out repeated keys first.
    std::vector<std::pair<YAML::detail::node*, YAML::detail::node*>> members;
  };

  std::string_view Complete(std::string_view last) {
    // A token that came in one piece is used directly. Otherwise the returned view points into
    // text_ and lasts only until Scalar clears it.
    if (text_.empty()) return last;
    text_.append(last);
    return text_;
  }

  YAML::detail::node& Scalar(std::string_view text, const std::string& tag) {
    YAML::detail::node& n = memory->create_node();
    // The copy must come before text_ is cleared, since text may be a view of it.
    scratch_.assign(text);
    n.set_scalar(scratch_);
    n.set_tag(tag);
    text_.clear();
    return n;
  }

  bool Number(std::string_view last) {
    static const std::string kTag(kJsonNumberTag);
    return Add(Scalar(Complete(last), kTag));
  }

  bool Begin(YAML::NodeType::value type) {
    YAML::detail::node& n = memory->create_node();
    n.set_tag(kPlainTag);
    n.set_type(type);
    n.set_style(YAML::EmitterStyle::Block);
    stack_.push_back(Open{&n});
    return true;
  }

  bool End() {
    Open open = std::move(stack_.back());
    stack_.pop_back();
    if (open.node->type() == YAML::NodeType::Map) Insert(open);
    return Add(*open.node);
  }

  // A repeated key's last value takes the first one's place.
  void Insert(Open& open) {
    auto& m = open.members;
    auto same = [](const YAML::detail::node* a, const YAML::detail::node* b) { return a->scalar() == b->scalar(); };
    // Small objects are compared pair by pair; larger ones use a hash table, as the pairs grow
    // with the square of the size. Either way {"a":1,"b":2,"a":3} ends as a: 3, b: 2.
    if (m.size() <= 16) {
      for (std::size_t i = 1; i < m.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (m[j].first && same(m[j].first, m[i].first)) {
            m[j].second = m[i].second;
            // A null key marks the member as dropped, and the loop at the end passes over it.
            m[i].first = nullptr;
            break;
          }
    } else {
      // The views refer to text in nodes that memory owns, so they outlive the key pointers
      // cleared below.
      std::unordered_map<std::string_view, std::size_t> first;
      first.reserve(m.size());
      for (std::size_t i = 0; i < m.size(); ++i) {
        auto [it, fresh] = first.emplace(m[i].first->scalar(), i);
        if (fresh) continue;
        m[it->second].second = m[i].second;
        m[i].first = nullptr;
      }
    }
    for (auto& [key, value] : m)
      if (key) open.node->insert(*key, *value, memory);
  }

  bool Add(YAML::detail::node& n) {
    if (stack_.empty()) {
      root = &n;
      return true;
    }
    Open& parent = stack_.back();
    if (parent.node->type() == YAML::NodeType::Sequence) {
      parent.node->push_back(n, memory);
    } else {
      parent.members.emplace_back(parent.key, &n);
      parent.key = nullptr;
    }
    return true;
  }

  std::vector<Open> stack_;
  std::string text_;     // parts of a string, key or number split across reads
  std::string scratch_;
};

Result<YAML::Node> ParseJsonTree(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<JsonTreeHandler> parser(options);
  boost::system::error_code ec;
  // False says that no more input follows, so an unfinished document is an error. Text left over
  // after a complete one is caught by comparing used with the size.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Error::FromCode(std::error_code(ec.value(), std::generic_category()), ec.message());
  JsonTreeHandler& h = parser.handler();
  if (!h.root) return YAML::Node();
  return YAML::as_if<TreeBuilder, TreeBuilder>::Wrap(*h.root, h.memory);
}

}  // namespace

Result<YAML::Node> LoadJson(std::string_view text) {
  auto tree = ParseJsonTree(text);
  if (tree) return tree;
  // Done only after a failed parse. If the text comes back unchanged, a second try would fail the
  // same way, so the first failure is returned.
  std::string valid = json::ValidUtf8(text);
  if (valid == text) return tree;
  return ParseJsonTree(valid);
}

namespace {

// Gives an int64 if the value fits, then a uint64 for large positive ones, then a double. False
// leaves the text to ParseFloat.
bool ParseInt(std::string_view s, json::value& out) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // Only a lower-case letter with a digit after it makes a prefix: 0x1F gives 31 and 0o17 gives
  // 15, while 010 is read as decimal 10.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars moves past all matching digits even when the value is out of range, so trailing
  // text as in "12px" is refused before the range is looked at.
  if (r.ptr != digits.data() + digits.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // An oversized hexadecimal or octal number stays text; a decimal one such as
    // 18446744073709551616 becomes a double.
    if (base != 10) return false;
    double d = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    out = neg ? -d : d;
    return true;
  }
  if (r.ec != std::errc()) return false;
  if (!neg) {
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out = static_cast<std::int64_t>(mag);
    else
      out = mag;
  } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    // Negated as unsigned because the magnitude of -9223372036854775808 does not fit a signed
    // 64-bit integer. One step further down, the value becomes a double.
    out = static_cast<std::int64_t>(0 - mag);
  } else {
    out = -static_cast<double>(mag);
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, scanned in one pass:
// a backtracking matcher recurses per character and a long scalar in a
// profile overflowed the stack.
bool LooksLikeFloat(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits();
  if (i < n && s[i] == '.') {
    ++i;
    // Digits are needed on one side of the point at least: "5." and ".5" pass, "." does not.
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

bool ParseFloat(std::string_view s, json::value& out) {
  // from_chars alone would accept "inf" and "nan" and stop quietly at trailing text. This also
  // rules out an empty s, so s[0] below exists.
  if (!LooksLikeFloat(s)) return false;
  // from_chars does not accept a leading plus.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return false;
  out = d;
  return true;
}

json::value Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == kJsonNumberTag) {
    json::value v;
    // Integers are tried first, so 80 becomes an integer and 1.5 a double.
    if (ParseInt(s, v) || ParseFloat(s, v)) return v;
    return json::value(s);
  }
  if (node.Tag() != "?") return json::value(s);  // quoted or explicitly tagged
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  json::value v;
  if (ParseInt(s, v) || ParseFloat(s, v)) return v;
  // .inf and .nan have no JSON form; they stay text.
  return json::value(s);
}

}  // namespace

// Recurses once per nesting level, which kMaxDepth bounds for trees from both loaders. A shared
// subtree is converted again at each place it appears.
json::value YamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return Scalar(node);
    case YAML::NodeType::Sequence: {
      json::array a;
      a.reserve(node.size());
      for (const auto& item : node) a.push_back(YamlToJson(item));
      return a;
    }
    case YAML::NodeType::Map: {
      json::object o;
      o.reserve(node.size());
      // A repeated key overwrites the earlier value but keeps its position.
      for (const auto& kv : node) o[kv.first.Scalar()] = YamlToJson(kv.second);
      return o;
    }
    default: return nullptr;
  }
}

}  // namespace vornik
