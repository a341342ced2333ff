// The evaluator. Every expression yields a stream (zero or more results);
// steps and the bytes of built values are counted against per-proxy budgets,
// so no program can run or grow without bound.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "adapter/provider/override/expr.h"

namespace vornik::provider::expr {

namespace {

// The values double as positions in kFunctions: FindFunction returns a table position and Call
// switches on it as an Fn. Both lists must therefore keep the same order; inserting a name in one
// of them alone would make later names run the wrong code.
enum Fn : int {
  kSelect, kNot, kHas, kAll, kAny, kAllC, kAnyC, kMapFn, kFilter, kMapValues, kToEntries, kFromEntries,
  kWithEntries, kLength, kKeys, kType, kSort, kUnique, kReverse, kFlatten, kJoin, kSplit, kContains, kTest,
  kSub, kUpcase, kDowncase, kTrim, kToString, kToNumber,
};

// Call reads kids[0], args[0] and args[1] without checking how many there are, so a node must
// already have the number of arguments its row allows. The exceptions are flatten and test, which
// look for their optional argument.
constexpr FunctionInfo kFunctions[] = {
    {"select", 1, 1},   {"not", 0, 0},         {"has", 1, 1},          {"all", 0, 0},        {"any", 0, 0},
    {"all_c", 1, 1},    {"any_c", 1, 1},       {"map", 1, 1},          {"filter", 1, 1},     {"map_values", 1, 1},
    {"to_entries", 0, 0}, {"from_entries", 0, 0}, {"with_entries", 1, 1}, {"length", 0, 0},  {"keys", 0, 0},
    {"type", 0, 0},     {"sort", 0, 0},        {"unique", 0, 0},       {"reverse", 0, 0},    {"flatten", 0, 1},
    {"join", 1, 1},     {"split", 1, 1},       {"contains", 1, 1},     {"test", 1, 2},       {"sub", 2, 2},
    {"upcase", 0, 0},   {"downcase", 0, 0},    {"trim", 0, 0},         {"tostring", 0, 0},   {"tonumber", 0, 0},
};

using K = Value::Kind;
using Loc = std::vector<Segment>;  // keys and indices only

Error TooMany(std::size_t n) { return Errorf("expression produced %d results; collect them with [...]", n); }

// Null, booleans, numbers and strings count as scalars. Sorting and comparing accept nothing else.
bool IsScalar(const Value& v) { return !v.is(K::kList) && !v.is(K::kMap); }

// Order for sort: null < booleans < numbers < strings.
int Rank(const Value& v) {
  switch (v.kind()) {
    case K::kNull: return 0;
    case K::kBool: return 1;
    case K::kInt:
    case K::kFloat: return 2;
    default: return 3;
  }
}

// A strict ordering used by both sort and Compare. Different ranks decide alone, so false < 0 <
// "a". Integers and floats share a rank and compare by value.
bool Less(const Value& a, const Value& b) {
  if (Rank(a) != Rank(b)) return Rank(a) < Rank(b);
  switch (a.kind()) {
    case K::kBool: return !a.boolean() && b.boolean();
    case K::kInt:
    case K::kFloat:
      // Two integers are compared exactly. As doubles, 9007199254740992 and 9007199254740993 would
      // come out equal.
      if (a.is(K::kInt) && b.is(K::kInt)) return a.integer() < b.integer();
      return a.number() < b.number();
    case K::kString: return a.str() < b.str();
    // Two nulls tie, as neither is less than the other.
    default: return false;
  }
}

// Byte length of the UTF-8 character that starts at this position, read from its lead byte: 0x41
// gives 1, 0xc3 gives 2, 0xe4 gives 3 and 0xf0 gives 4. The cap keeps a sequence cut off at the
// end of s within the string. at must be below s.size().
std::size_t RuneLength(std::string_view s, std::size_t at) {
  auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  return std::min(n, s.size() - at);
}

// Runs one program on one value. Methods append their results to an out list and return an Error
// that tests true when set; after a failure out may hold partial results, which are thrown away as
// the error travels up to Run.
class Evaluator {
 public:
  explicit Evaluator(RegexCache& regexes) : regexes_(regexes) {}

  Error RunProgram(const Program& program, Value& root) {
    // Statements run in order on the same root, so each one sees what the earlier ones changed.
    for (const Statement& s : program.statements) {
      if (Error e = RunStatement(s, root)) return e;
      // Helpers such as Merge and Contains recurse once per level of nesting. Testing the depth
      // after each statement stops a later one from starting on an ever deeper value.
      if (DeeperThan(root, kMaxValueDepth)) return Errorf("value nests deeper than %d levels", kMaxValueDepth);
    }
    return Error();
  }

 private:
  Error Step() {
    // Counts first and compares afterwards, so exactly kMaxSteps steps succeed and the next one
    // fails.
    if (++steps_ > kMaxSteps) return Errorf("expression exceeded %d evaluation steps", kMaxSteps);
    return Error();
  }
  Error Charge(std::size_t bytes) {
    // Charges are estimates, mostly 16 bytes per list item and 64 per map entry. Nothing is given
    // back when a value is dropped, so this bounds the total built over the run and not the amount
    // held at one time.
    bytes_ += static_cast<std::int64_t>(bytes);
    if (bytes_ > kMaxBytes) return Errorf("expression built more than %d bytes of values", kMaxBytes);
    return Error();
  }

  Error RunStatement(const Statement& s, Value& root) {
    switch (s.kind) {
      case Statement::Kind::kDelete:
        // Each path is expanded after the previous ones were deleted. Deleting index 0 and then
        // index 1 of [x, y, z] therefore removes x and then z, and leaves [y].
        for (const Path& p : s.deletes) {
          std::vector<Loc> locs;
          if (Error e = Expand(root, {}, p.segments, locs)) return e;
          // Going backwards keeps the remaining indices valid. Iterating a three-item list yields
          // 0, 1, 2; erasing 2 first leaves 0 and 1 pointing at the same items as before.
          for (auto it = locs.rbegin(); it != locs.rend(); ++it) Delete(root, *it, 0);
        }
        return Error();
      case Statement::Kind::kAssign: {
        if (Error e = Assign(root, s.target, s.assign, *s.value)) return e;
        // An assignment can target the root itself and replace it with something else, so the kind
        // is tested afterwards. The caller's mapping is unharmed, because Run works on a copy.
        if (!root.is(K::kMap)) return Errorf("root expression must produce a mapping, got %s", TypeName(root));
        return Error();
      }
      case Statement::Kind::kFilter: {
        List out;
        // Evaluated into a separate list and moved into root at the end, because root is the input
        // while Eval runs.
        if (Error e = Eval(*s.value, root, out)) return e;
        if (out.empty()) return Error::New("filter expression produced no result; a mapping is required");
        if (out.size() > 1) return TooMany(out.size());
        if (!out[0].is(K::kMap)) return Errorf("filter expression must produce a mapping, got %s", TypeName(out[0]));
        root = std::move(out[0]);
        return Error();
      }
    }
    return Error();
  }

  // ---- locations ---------------------------------------------------------------

  static Value Get(const Value& root, const Loc& loc) {
    // Follows loc by pointer and copies just the value it ends on. A missing key, an index outside
    // the list or a value of the wrong kind gives null. Negative indices also give null here;
    // Expand has already resolved those that fit.
    const Value* cur = &root;
    for (const Segment& s : loc) {
      if (s.kind == Segment::Kind::kKey && cur->is(K::kMap)) {
        cur = cur->Find(s.key);
      } else if (s.kind == Segment::Kind::kIndex && cur->is(K::kList) && s.index >= 0 &&
                 s.index < static_cast<std::int64_t>(cur->list().size())) {
        cur = &cur->list()[static_cast<std::size_t>(s.index)];
      } else {
        return Value();
      }
      if (!cur) return Value();
    }
    return *cur;
  }

  // Every concrete location the segments reach from base, "[]" spread over
  // what exists now.
  Error Expand(const Value& root, Loc base, const std::vector<Segment>& segs, std::vector<Loc>& out) {
    // cur holds the locations reached so far, and each segment replaces them with their
    // extensions. For key a, iterate, key b over a two-item list it goes from a to a[0] and a[1],
    // then to a[0].b and a[1].b.
    std::vector<Loc> cur{std::move(base)};
    for (const Segment& s : segs) {
      std::vector<Loc> next;
      for (Loc& loc : cur) {
        if (Error e = Step()) return e;
        if (s.kind == Segment::Kind::kKey) {
          // Keys are appended without looking at the value, which lets SetAt create what does not
          // exist yet.
          loc.push_back(s);
          next.push_back(std::move(loc));
          continue;
        }
        Value here = Get(root, loc);
        if (s.kind == Segment::Kind::kIndex) {
          Segment idx = s;
          // On a three-item list -1 becomes 2. An index such as -4 becomes -1 and stays negative,
          // which SetAt reports as out of range and Delete ignores.
          if (idx.index < 0 && here.is(K::kList)) idx.index += static_cast<std::int64_t>(here.list().size());
          loc.push_back(idx);
          next.push_back(std::move(loc));
        } else if (here.is(K::kList)) {
          for (std::size_t i = 0; i < here.list().size(); ++i) {
            Loc l = loc;
            l.push_back({Segment::Kind::kIndex, {}, static_cast<std::int64_t>(i)});
            next.push_back(std::move(l));
          }
        } else if (here.is(K::kMap)) {
          for (const auto& kv : here.map()) {
            Loc l = loc;
            l.push_back({Segment::Kind::kKey, kv.first, 0});
            next.push_back(std::move(l));
          }
        }
      }
      // Iterating a scalar or null added nothing to next, so that location drops out here.
      cur = std::move(next);
    }
    for (Loc& l : cur) out.push_back(std::move(l));
    return Error();
  }

  // Applies fn at loc, making what is missing on the way.
  Error SetAt(Value& cur, const Loc& loc, std::size_t i, const std::function<Error(Value&)>& fn) {
    // The path is used up, so fn receives the live value by reference and changes it in place.
    if (i == loc.size()) return fn(cur);
    const Segment& s = loc[i];
    if (s.kind == Segment::Kind::kKey) {
      if (cur.is(K::kNull)) cur = Value::FromMap({});
      // A value of another kind in the way is not overwritten; this location is passed over
      // without an error.
      if (!cur.is(K::kMap)) return Error();
      Map& m = cur.MutableMap();
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == s.key; });
      if (it == m.end()) {
        // Charged before the entry is added, so a refused charge leaves this mapping as it was.
        if (Error e = Charge(64 + s.key.size())) return e;
        m.emplace_back(s.key, Value());
        // emplace_back may have moved the elements, so the iterator is taken afresh.
        it = m.end() - 1;
      }
      return SetAt(it->second, loc, i + 1, fn);
    }
    if (s.index < 0) return Errorf("array index %d is out of range", s.index);
    // Tested before the resize below, so one large index cannot demand a huge allocation.
    if (s.index > kMaxIndex) return Errorf("array index %d exceeds the limit of %d", s.index, kMaxIndex);
    if (cur.is(K::kNull)) cur = Value::FromList({});
    if (!cur.is(K::kList)) return Error();
    List& l = cur.MutableList();
    auto at = static_cast<std::size_t>(s.index);
    if (at >= l.size()) {
      // Skipped positions become nulls and are charged too: writing index 3 of a one-item list
      // adds three items and costs 48 bytes.
      if (Error e = Charge(16 * (at + 1 - l.size()))) return e;
      l.resize(at + 1);
    }
    return SetAt(l[at], loc, i + 1, fn);
  }

  // Walks down to the parent of the last segment and erases there. A path that is missing or runs
  // into another kind of value is a no-op. loc must have a segment at position i.
  static void Delete(Value& cur, const Loc& loc, std::size_t i) {
    const Segment& s = loc[i];
    bool last = i + 1 == loc.size();
    if (s.kind == Segment::Kind::kKey && cur.is(K::kMap)) {
      if (!cur.Find(s.key)) return;
      Map& m = cur.MutableMap();
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == s.key; });
      if (last) m.erase(it);
      else Delete(it->second, loc, i + 1);
    } else if (s.kind == Segment::Kind::kIndex && cur.is(K::kList) && s.index >= 0 &&
               s.index < static_cast<std::int64_t>(cur.list().size())) {
      List& l = cur.MutableList();
      if (last) l.erase(l.begin() + s.index);
      else Delete(l[static_cast<std::size_t>(s.index)], loc, i + 1);
    }
  }

  Error Assign(Value& root, const Target& t, AssignOp op, const Node& value) {
    // For set and the arithmetic assignments the right side is evaluated once, against root before
    // any change, and the result is reused for each location. The update form instead evaluates it
    // per location, with the value found there as input.
    std::optional<Value> once;
    if (op != AssignOp::kUpdate) {
      if (Error e = Single(value, root, once)) return e;
      // A right side without results changes nothing and is no error.
      if (!once) return Error();
    }
    // Starts from the root alone and narrows part by part. A path part extends the locations, a
    // select part keeps those whose condition has at least one truthy result.
    std::vector<Loc> locs{Loc{}};
    for (const Target::Part& part : t.parts) {
      std::vector<Loc> next;
      if (part.select) {
        for (Loc& loc : locs) {
          List r;
          if (Error e = Eval(*part.select, Get(root, loc), r)) return e;
          if (std::any_of(r.begin(), r.end(), [](const Value& v) { return v.Truthy(); })) next.push_back(std::move(loc));
        }
      } else {
        for (Loc& loc : locs)
          if (Error e = Expand(root, std::move(loc), part.path.segments, next)) return e;
      }
      locs = std::move(next);
    }
    // The locations were settled before the first write, so a write does not change which ones are
    // visited later.
    for (const Loc& loc : locs) {
      Error e = SetAt(root, loc, 0, [&](Value& here) -> Error {
        if (op == AssignOp::kSet) {
          here = *once;
          return Error();
        }
        if (op == AssignOp::kUpdate) {
          std::optional<Value> v;
          if (Error e = Single(value, here, v)) return e;
          // An update expression without results leaves the value that was there.
          if (v) here = std::move(*v);
          return Error();
        }
        // A location SetAt has just created is null, and Arith gives b for null + b. Adding 5 to a
        // missing key therefore stores 5.
        auto r = Arith(op == AssignOp::kAdd ? Op::kAdd : op == AssignOp::kSub ? Op::kSub : Op::kMul, here, *once);
        if (!r) return r.error();
        here = std::move(*r);
        return Error();
      });
      if (e) return t.conditional ? Errorf("update selected path: %w", e) : Errorf("update %s: %w", t.parts[0].path.text, e);
    }
    return Error();
  }

  // ---- expressions ---------------------------------------------------------------

  Error Single(const Node& n, const Value& in, std::optional<Value>& out) {
    // No result is not an error here: out stays as the caller passed it, and the caller decides
    // what its absence means.
    List r;
    if (Error e = Eval(n, in, r)) return e;
    if (r.size() > 1) return TooMany(r.size());
    if (!r.empty()) out = std::move(r[0]);
    return Error();
  }

  // The reading counterpart of Expand: it yields values instead of locations, depth first and in
  // stored order. Missing keys become null and the walk goes on, so .a.b on an empty mapping gives
  // one null. Iterating a scalar gives no results at all.
  Error Select(const Value& v, const std::vector<Segment>& segs, std::size_t i, List& out) {
    if (i == segs.size()) {
      out.push_back(v);
      return Error();
    }
    if (Error e = Step()) return e;
    const Segment& s = segs[i];
    switch (s.kind) {
      case Segment::Kind::kKey: {
        const Value* next = v.is(K::kMap) ? v.Find(s.key) : nullptr;
        // The temporary made by the conditional lives until the recursive call returns, so binding
        // it to the reference parameter is valid.
        return Select(next ? *next : Value(), segs, i + 1, out);
      }
      case Segment::Kind::kIndex: {
        if (!v.is(K::kList)) return Select(Value(), segs, i + 1, out);
        auto n = static_cast<std::int64_t>(v.list().size());
        // On a three-item list -1 becomes 2, while -4 becomes -1 and ends as null.
        std::int64_t at = s.index < 0 ? s.index + n : s.index;
        return Select(at >= 0 && at < n ? v.list()[static_cast<std::size_t>(at)] : Value(), segs, i + 1, out);
      }
      case Segment::Kind::kIterate:
        if (v.is(K::kList)) {
          for (const Value& e : v.list())
            if (Error err = Select(e, segs, i + 1, out)) return err;
        } else if (v.is(K::kMap)) {
          for (const auto& kv : v.map())
            if (Error err = Select(kv.second, segs, i + 1, out)) return err;
        }
        return Error();
    }
    return Error();
  }

  Error Eval(const Node& n, const Value& in, List& out) {
    // One step per node visited, so pipes and mappings that revisit a node for many inputs use up
    // the budget. Results are appended, so out may already hold items from earlier calls.
    if (Error e = Step()) return e;
    switch (n.kind) {
      case Node::Kind::kPath: return Select(in, n.path.segments, 0, out);
      case Node::Kind::kLiteral: out.push_back(n.literal); return Error();
      // texts has one more element than kids: texts[0] comes before the first embedded expression
      // and texts[i + 1] follows kid i.
      case Node::Kind::kString: return Interpolate(n, in, 0, n.texts[0], out);
      case Node::Kind::kBinary: return Binary(n, in, out);
      case Node::Kind::kArray: {
        // Everything the inner expression yields goes into one list. An array without a kid gives
        // an empty list.
        List items;
        if (!n.kids.empty())
          if (Error e = Eval(*n.kids[0], in, items)) return e;
        if (Error e = Charge(16 * items.size() + 16)) return e;
        out.push_back(Value::FromList(std::move(items)));
        return Error();
      }
      case Node::Kind::kObject: {
        Map m;
        return Object(n, in, 0, m, out);
      }
      case Node::Kind::kCall: return Call(n, in, out);
      case Node::Kind::kUpdate: {
        // The input is const and may feed other branches of the expression, so the assignment
        // works on a copy and yields that.
        Value copy = in;
        if (Error e = Assign(copy, n.target, n.assign, *n.kids[0])) return e;
        out.push_back(std::move(copy));
        return Error();
      }
    }
    return Error();
  }

  // Recurses over the embedded expressions and builds one string per combination of their results.
  // Two expressions with two results each give four strings, the first varying slowest. If one of
  // them yields nothing, so does the whole string.
  Error Interpolate(const Node& n, const Value& in, std::size_t i, const std::string& prefix, List& out) {
    if (i == n.kids.size()) {
      if (Error e = Charge(prefix.size())) return e;
      out.push_back(Value::String(prefix));
      return Error();
    }
    List parts;
    if (Error e = Eval(*n.kids[i], in, parts)) return e;
    for (const Value& p : parts)
      if (Error e = Interpolate(n, in, i + 1, prefix + Text(p) + n.texts[i + 1], out)) return e;
    return Error();
  }

  // Works like Interpolate, with one finished mapping per combination of values: a with results 1,
  // 2 and b with 3, 4 gives four mappings, starting with {a: 1, b: 3} and {a: 1, b: 4}.
  Error Object(const Node& n, const Value& in, std::size_t i, Map& m, List& out) {
    if (i == n.keys.size()) {
      if (Error e = Charge(64 * m.size() + 16)) return e;
      out.push_back(Value::FromMap(m));
      return Error();
    }
    List values;
    if (Error e = Eval(*n.kids[i], in, values)) return e;
    for (Value& v : values) {
      // Each value extends its own copy of the partial mapping, so the combinations do not see
      // each other's entries.
      Map next = m;
      auto it = std::find_if(next.begin(), next.end(), [&](const auto& kv) { return kv.first == n.keys[i]; });
      // A key written twice keeps its first position and takes the later value.
      if (it != next.end()) it->second = std::move(v);
      else next.emplace_back(n.keys[i], std::move(v));
      if (Error e = Object(n, in, i + 1, next, out)) return e;
    }
    return Error();
  }

  Error Binary(const Node& n, const Value& in, List& out) {
    // The left side is evaluated once for any operator. What happens to the right side differs:
    // pipe runs it once per left result with that result as input, the others run it against the
    // original input.
    List left;
    if (Error e = Eval(*n.kids[0], in, left)) return e;
    switch (n.op) {
      case Op::kPipe:
        for (const Value& l : left)
          if (Error e = Eval(*n.kids[1], l, out)) return e;
        return Error();
      case Op::kUnion: out.insert(out.end(), left.begin(), left.end()); return Eval(*n.kids[1], in, out);
      case Op::kAnd:
      case Op::kOr:
        for (const Value& l : left) {
          // The left value settles the answer when it is truthy for or, or not truthy for and. The
          // right side is then not evaluated, so an error in it does not show.
          if (l.Truthy() == (n.op == Op::kOr)) {
            out.push_back(Value::Bool(n.op == Op::kOr));
            continue;
          }
          List right;
          if (Error e = Eval(*n.kids[1], in, right)) return e;
          for (const Value& r : right) out.push_back(Value::Bool(r.Truthy()));
        }
        return Error();
      // Keeps the truthy left results and ignores the others. The right side is evaluated only
      // when no left result is truthy.
      case Op::kAlt: {
        bool any = false;
        for (const Value& l : left)
          if (l.Truthy()) out.push_back(l), any = true;
        return any ? Error() : Eval(*n.kids[1], in, out);
      }
      default: break;
    }
    List right;
    if (Error e = Eval(*n.kids[1], in, right)) return e;
    // Combines every left result with every right one, left outermost: (1, 2) + (10, 20) gives 11,
    // 21, 12, 22. The step per pair counts this product, which a few nodes can make large.
    for (const Value& l : left)
      for (const Value& r : right) {
        if (Error e = Step()) return e;
        auto v = Arith(n.op, l, r);
        if (!v) return v.error();
        out.push_back(std::move(*v));
      }
    return Error();
  }

  // ---- operators on single values ----------------------------------------------

  Result<Value> String(std::string s) {
    // The fixed 16 means that even an empty string uses some of the budget.
    if (Error e = Charge(s.size() + 16)) return e;
    return Value::String(std::move(s));
  }
  Result<Value> ListValue(List l) {
    if (Error e = Charge(16 * l.size() + 16)) return e;
    return Value::FromList(std::move(l));
  }

  static Error NumericOp(std::string_view op, const Value& a, const Value& b) {
    return Errorf("operator %s cannot be used with %s and %s", op, TypeName(a), TypeName(b));
  }

  // Integers stay integers except in division, which is done in doubles: 7 / 2 gives 3.5. Both
  // operands must be numbers; a mixed pair is computed as doubles.
  static Value Numbers(Op op, const Value& a, const Value& b) {
    if (a.is(K::kInt) && b.is(K::kInt) && op != Op::kDiv) {
      // Unsigned arithmetic makes overflow wrap where signed overflow would be undefined:
      // INT64_MAX + 1 becomes INT64_MIN.
      auto x = static_cast<std::uint64_t>(a.integer()), y = static_cast<std::uint64_t>(b.integer());
      switch (op) {
        case Op::kAdd: return Value::Int(static_cast<std::int64_t>(x + y));
        case Op::kSub: return Value::Int(static_cast<std::int64_t>(x - y));
        case Op::kMul: return Value::Int(static_cast<std::int64_t>(x * y));
        default: break;
      }
    }
    double x = a.number(), y = b.number();
    switch (op) {
      case Op::kAdd: return Value::Float(x + y);
      case Op::kSub: return Value::Float(x - y);
      case Op::kMul: return Value::Float(x * y);
      default: return Value::Float(x / y);
    }
  }

  Result<Value> Repeat(const std::string& s, const Value& times) {
    // The count must be of integer kind, so a float is refused even when it has no fraction.
    if (!times.is(K::kInt) || times.integer() < 0) return Error::New("string multiplier must be a non-negative integer");
    if (times.integer() > kMaxRepeat) return Error::New("string multiplier cannot exceed 10 million");
    auto n = static_cast<std::size_t>(times.integer());
    // Charged before reserve, so a product over the budget fails without allocating. The cap on
    // times above keeps n small enough to multiply first.
    if (Error e = Charge(s.size() * n)) return e;
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return String(std::move(out));
  }

  // Deep merge: mappings under the same key are merged in turn, other values are replaced by those
  // of b. {x: {p: 1}, y: 2} merged with {x: {q: 3}, y: 4} gives {x: {p: 1, q: 3}, y: 4}. Keys of a
  // keep their place and new ones follow.
  Result<Value> Merge(const Value& a, const Value& b) {
    if (Error e = Step()) return e;
    Map m = a.map();
    for (const auto& entry : b.map()) {
      const auto& [k, v] = entry;
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == entry.first; });
      if (it == m.end()) {
        m.emplace_back(k, v);
      } else if (it->second.is(K::kMap) && v.is(K::kMap)) {
        auto merged = Merge(it->second, v);
        if (!merged) return merged;
        it->second = std::move(*merged);
      } else {
        it->second = v;
      }
    }
    if (Error e = Charge(64 * m.size())) return e;
    return Value::FromMap(std::move(m));
  }

  // Applies one operator to one pair of values. The order of the tests matters: null is handled
  // before the kinds are compared, so the later branches can assume that case is gone where it
  // would have returned.
  Result<Value> Arith(Op op, const Value& a, const Value& b) {
    switch (op) {
      case Op::kEq: return Value::Bool(Equal(a, b));
      case Op::kNe: return Value::Bool(!Equal(a, b));
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe: return Compare(op, a, b);
      case Op::kAdd: {
        if (a.is(K::kNull)) return b;
        // A string is let through to the branch below, which adds null as empty text, so "a" +
        // null is still "a".
        if (b.is(K::kNull) && !a.is(K::kString)) return a;
        if (a.IsNumber() && b.IsNumber()) return Numbers(op, a, b);
        if (a.is(K::kString)) {
          if (b.is(K::kList) || b.is(K::kMap)) return Errorf("cannot add string and %s", TypeName(b));
          // Numbers and booleans are joined as text: "v" + 2 gives "v2". The mirrored case, 2 +
          // "v", is handled just below and gives "2v".
          return String(a.str() + (b.is(K::kNull) ? std::string() : Text(b)));
        }
        if ((a.IsNumber() || a.is(K::kBool)) && b.is(K::kString)) return String(Text(a) + b.str());
        if (a.is(K::kList)) {
          List l = a.list();
          // A list is spliced in, anything else is appended as one item: [1] + [2, 3] gives [1, 2,
          // 3] and [1] + "a" gives [1, "a"].
          if (b.is(K::kList)) l.insert(l.end(), b.list().begin(), b.list().end());
          else l.push_back(b);
          return ListValue(std::move(l));
        }
        if (a.is(K::kMap)) {
          if (!b.is(K::kMap)) return Errorf("cannot add mapping and %s", TypeName(b));
          Map m = a.map();
          // A shallow merge, unlike multiplication: for a key in both, the value of b replaces the
          // one in a whole, even if both are mappings.
          for (const auto& entry : b.map()) {
            auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == entry.first; });
            if (it == m.end()) m.push_back(entry);
            else it->second = entry.second;
          }
          if (Error e = Charge(64 * m.size())) return e;
          return Value::FromMap(std::move(m));
        }
        return NumericOp("+", a, b);
      }
      case Op::kSub: {
        if (a.is(K::kNull)) return b;
        if (a.IsNumber() && b.IsNumber()) return Numbers(op, a, b);
        if (a.is(K::kList)) {
          if (!b.is(K::kList)) return Errorf("%s cannot be subtracted from !!seq", TypeName(b));
          List l;
          // Removes each item equal to some item of b, repeats included, and keeps the order: [1,
          // 2, 1, 3] - [1] gives [2, 3].
          for (const Value& x : a.list()) {
            if (Error e = Step()) return e;
            if (std::none_of(b.list().begin(), b.list().end(), [&](const Value& y) { return Equal(x, y); })) l.push_back(x);
          }
          return ListValue(std::move(l));
        }
        return NumericOp("-", a, b);
      }
      case Op::kMul: {
        // The null tests come first, so multiplying by null returns the left value, whatever its
        // kind.
        if (b.is(K::kNull)) return a;
        if (a.is(K::kNull) && (b.is(K::kList) || b.is(K::kMap))) return b;
        if (a.is(K::kMap)) {
          if (!b.is(K::kMap)) return Errorf("cannot multiply mapping and %s", TypeName(b));
          return Merge(a, b);
        }
        // Two lists are not merged item by item; the right one replaces the left.
        if (a.is(K::kList) && b.is(K::kList)) return b;
        if (a.is(K::kString) && b.IsNumber()) return Repeat(a.str(), b);
        if (b.is(K::kString) && a.IsNumber()) return Repeat(b.str(), a);
        if (a.IsNumber() && b.IsNumber()) return Numbers(op, a, b);
        return NumericOp("*", a, b);
      }
      case Op::kDiv: {
        // Dividing strings splits them: "a,b" / "," gives ["a", "b"].
        if (a.is(K::kString)) {
          if (!b.is(K::kString)) return Errorf("operator / cannot be used with !!str and %s", TypeName(b));
          return SplitString(a.str(), b.str());
        }
        if (a.IsNumber() && b.IsNumber()) return Numbers(op, a, b);
        return NumericOp("/", a, b);
      }
      case Op::kMod: {
        if (a.is(K::kInt) && b.is(K::kInt)) {
          // Integer remainder by zero is undefined in C++, so it is turned into an error first.
          if (b.integer() == 0) return Error::New("cannot modulo by zero");
          // INT64_MIN % -1 overflows, and a remainder by -1 is 0 for any integer, so the division
          // is skipped.
          if (b.integer() == -1) return Value::Int(0);
          // The sign follows the left operand: -7 % 3 gives -1.
          return Value::Int(a.integer() % b.integer());
        }
        if (a.IsNumber() && b.IsNumber()) return Value::Float(std::fmod(a.number(), b.number()));
        return NumericOp("%", a, b);
      }
      default: break;
    }
    return Value();
  }

  static Result<Value> Compare(Op op, const Value& a, const Value& b) {
    auto comparable = [](const Value& v) { return IsScalar(v); };
    if (!comparable(a) || !comparable(b)) return Errorf("cannot compare %s and %s", TypeName(a), TypeName(b));
    // Null is equal to null for <= and >=. Any other ordering that involves null is false, not an
    // error.
    if (a.is(K::kNull) || b.is(K::kNull))
      return Value::Bool(a.is(K::kNull) && b.is(K::kNull) && (op == Op::kLe || op == Op::kGe));
    int c;
    // Integers and floats may be mixed, so numbers are handled before the test for equal kinds. A
    // number against a string or boolean is an error, although Less could rank them.
    if (a.IsNumber() || b.IsNumber()) {
      if (!a.IsNumber()) return Errorf("cannot compare number and %s", TypeName(a));
      if (!b.IsNumber()) return Errorf("cannot compare number and %s", TypeName(b));
      c = Less(a, b) ? -1 : Less(b, a) ? 1 : 0;
    } else if (a.kind() != b.kind()) {
      return Errorf("cannot compare %s and %s", TypeName(a), TypeName(b));
    } else {
      // Less called both ways gives a three-way result, and the switch below derives all four
      // operators from its sign.
      c = Less(a, b) ? -1 : Less(b, a) ? 1 : 0;
    }
    switch (op) {
      case Op::kLt: return Value::Bool(c < 0);
      case Op::kLe: return Value::Bool(c <= 0);
      case Op::kGt: return Value::Bool(c > 0);
      default: return Value::Bool(c >= 0);
    }
  }

  Result<Value> SplitString(const std::string& s, const std::string& sep) {
    List parts;
    // An empty string splits into an empty list, not into a list with one empty string.
    if (!s.empty()) {
      if (sep.empty()) {
        // An empty separator splits into characters. RuneLength moves by whole UTF-8 characters,
        // so multi-byte ones stay in one piece.
        for (std::size_t i = 0; i < s.size(); i += RuneLength(s, i)) parts.push_back(Value::String(s.substr(i, RuneLength(s, i))));
      } else {
        std::size_t start = 0;
        // start moves past each separator, so neighbouring, leading and trailing separators give
        // empty parts: "a,,b," split by "," gives "a", "", "b" and "". The last part is added
        // after the loop.
        for (std::size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + sep.size())
          parts.push_back(Value::String(s.substr(start, at - start)));
        parts.push_back(Value::String(s.substr(start)));
      }
    }
    if (Error e = Charge(s.size() + 32 * parts.size())) return e;
    return Value::FromList(std::move(parts));
  }

  // ---- functions ---------------------------------------------------------------------

  // Arguments evaluated against the input, each to at most one value; a
  // missing one means the call has no result.
  Error Args(const Node& n, const Value& in, std::vector<Value>& args, bool& none) {
    for (const auto& k : n.kids) {
      std::optional<Value> v;
      if (Error e = Single(*k, in, v)) return e;
      // none is set and never cleared, so the caller must start it at false. Once it is set, args
      // is shorter than the argument list, and the caller must test none before indexing args.
      if (!v) none = true;
      else args.push_back(std::move(*v));
    }
    return Error();
  }

  static Error StringArg(const Node& n, const std::vector<Value>& args, std::size_t i) {
    if (!args[i].is(K::kString)) return Errorf("%s argument %d must be a string", n.name, i + 1);
    return Error();
  }

  // True if at least one result is truthy, so a condition that yields nothing counts as false.
  Result<bool> Condition(const Node& cond, const Value& v) {
    List r;
    if (Error e = Eval(cond, v, r)) return e;
    return std::any_of(r.begin(), r.end(), [](const Value& x) { return x.Truthy(); });
  }

  Result<Value> Entries(const Value& in) {
    List out;
    auto entry = [](Value key, Value value) {
      return Value::FromMap(Map{{"key", std::move(key)}, {"value", std::move(value)}});
    };
    if (in.is(K::kMap)) {
      // Sorts pointers to the entries, so values are copied once, into the result. With the sort,
      // {b: 1, a: 2} gives the entry for a first, whatever order the keys were added in.
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (const auto& kv : in.map()) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : sorted) out.push_back(entry(Value::String(kv->first), kv->second));
    } else if (in.is(K::kList)) {
      // Lists get their index as an integer key. FromEntries refuses such keys, so the entries of
      // a list cannot be turned back by it.
      for (std::size_t i = 0; i < in.list().size(); ++i) out.push_back(entry(Value::Int(static_cast<std::int64_t>(i)), in.list()[i]));
    } else {
      return Errorf("to_entries only supports arrays and mappings, got %s", TypeName(in));
    }
    if (Error e = Charge(96 * out.size())) return e;
    return Value::FromList(std::move(out));
  }

  Result<Value> FromEntries(const Value& in) {
    if (!in.is(K::kList)) return Errorf("from_entries only supports arrays, got %s", TypeName(in));
    Map m;
    for (std::size_t i = 0; i < in.list().size(); ++i) {
      const Value& e = in.list()[i];
      if (!e.is(K::kMap)) return Errorf("entry %d must be a mapping", i);
      const Value* key = e.Find("key");
      const Value* value = e.Find("value");
      if (!key) return Errorf("entry %d has no key", i);
      if (!value) return Errorf("entry %d has no value", i);
      if (!key->is(K::kString)) return Errorf("entry %d key must be a string in override-expr", i);
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key->str(); });
      // A repeated key keeps its first position and takes the later value.
      if (it != m.end()) it->second = *value;
      else m.emplace_back(key->str(), *value);
    }
    if (Error e = Charge(64 * m.size())) return e;
    return Value::FromMap(std::move(m));
  }

  // Strings are searched for a substring. A list needs a containing item for each wanted one, a
  // mapping needs each wanted key with a value that contains the wanted one, and other kinds must
  // be equal. ["foobar", 1] thus contains ["bar"]. strict applies to the outermost pair: a kind
  // mismatch there is an error, deeper down it just means no match.
  Result<bool> Contains(const Value& a, const Value& b, bool strict) {
    if (Error e = Step()) return e;
    if (a.is(K::kString)) {
      if (!b.is(K::kString)) {
        if (strict) return Errorf("%s cannot check contained in %s", TypeName(b), TypeName(a));
        return false;
      }
      return a.str().find(b.str()) != std::string::npos;
    }
    if (a.is(K::kList)) {
      if (!b.is(K::kList)) {
        if (strict) return Errorf("%s cannot check contained in !!seq", TypeName(b));
        return false;
      }
      // Several wanted items may match the same item, and an empty list is contained in any list.
      for (const Value& want : b.list()) {
        bool found = false;
        for (const Value& have : a.list()) {
          auto r = Contains(have, want, false);
          if (!r) return r;
          if (*r) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    if (a.is(K::kMap)) {
      if (!b.is(K::kMap)) {
        if (strict) return Errorf("%s cannot check contained in !!map", TypeName(b));
        return false;
      }
      for (const auto& [k, v] : b.map()) {
        const Value* have = a.Find(k);
        if (!have) return false;
        auto r = Contains(*have, v, false);
        if (!r) return r;
        if (!*r) return false;
      }
      return true;
    }
    return Equal(a, b);
  }

  // The key unique compares by. The prefix byte keeps the text of a list or mapping apart from a
  // string that happens to hold the same text.
  static std::string YamlForm(const Value& v) { return IsScalar(v) ? Text(v) : "\x01" + Text(v); }

  Result<Value> Flatten(const List& in, std::int64_t depth, List& out) {
    // depth counts the levels still to open. With 1, [1, [2, [3]]] gives [1, 2, [3]]; with 0 the
    // list is copied as it is. A negative depth moves away from 0, so it opens all levels. Items
    // land in out, and the returned value just signals success.
    for (const Value& v : in) {
      if (Error e = Step()) return e;
      if (v.is(K::kList) && depth != 0) {
        auto r = Flatten(v.list(), depth - 1, out);
        if (!r) return r;
      } else {
        out.push_back(v);
      }
    }
    return Value();
  }

  Result<Value> Substitute(const Value& in, const std::string& pattern, const std::string& repl) {
    auto re = regexes_.Get(pattern);
    if (!re) return re.error();
    const re2::RE2& r = **re;
    const std::string& s = in.str();
    // One more than the capturing groups, because slot 0 receives the whole match.
    int groups = r.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
    const auto& names = r.NamedCapturingGroups();
    std::string out;
    std::size_t pos = 0;
    // End of the last replaced match. -1 equals no position, so an empty match at 0 is still
    // replaced.
    std::ptrdiff_t last_end = -1;
    re2::StringPiece text(s);
    while (pos <= s.size()) {
      if (Error e = Step()) return e;
      // Searches the full text from pos instead of a substring, so anchors and word boundaries
      // still take account of what comes before pos.
      if (!r.Match(text, pos, s.size(), re2::RE2::UNANCHORED, m.data(), groups)) break;
      auto start = static_cast<std::size_t>(m[0].data() - s.data());
      std::size_t end = start + m[0].size();
      // Replacing a* with - in "baac" shows the cases: the empty match before b is replaced, aa is
      // replaced, the empty match right after aa is skipped, and the one at the end is replaced,
      // which gives "-b-c-".
      if (start == end && static_cast<std::ptrdiff_t>(start) == last_end) {
        // An empty match right after the previous one is skipped.
        if (start >= s.size()) break;
        std::size_t step = RuneLength(s, start);
        // Copies from pos through the character after the match, so pos moves forward although
        // nothing was replaced.
        out.append(s, pos, start + step - pos);
        pos = start + step;
        continue;
      }
      // Text between the previous match and this one is copied unchanged.
      out.append(s, pos, start - pos);
      Expand(repl, m, names, out);
      last_end = static_cast<std::ptrdiff_t>(end);
      // An empty match consumes nothing, so one character is copied and passed over; otherwise the
      // search would find the same place again.
      if (start == end) {
        if (start >= s.size()) {
          pos = s.size() + 1;
          break;
        }
        std::size_t step = RuneLength(s, start);
        out.append(s, start, step);
        pos = start + step;
      } else {
        pos = end;
      }
      if (Error e = Charge(0)) return e;
      // Tested per match, so a growing result is stopped in the loop and not after it is complete.
      if (out.size() > static_cast<std::size_t>(kMaxBytes)) return Charge(out.size());
    }
    // The tail after the last match. If nothing matched, pos is still 0 and the whole input comes
    // through unchanged.
    if (pos < s.size()) out.append(s, pos);
    return String(std::move(out));
  }

  // "$1", "${1}", "$name", "${name}" and "$$" in a replacement.
  static void Expand(const std::string& repl, const std::vector<re2::StringPiece>& m,
                     const std::map<std::string, int>& names, std::string& out) {
    for (std::size_t i = 0; i < repl.size(); ++i) {
      // A dollar sign at the very end has nothing to name and is copied as it is.
      if (repl[i] != '$' || i + 1 >= repl.size()) {
        out.push_back(repl[i]);
        continue;
      }
      if (repl[i + 1] == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      // Without braces the name takes as many word characters as follow, so "$1x" asks for a group
      // named 1x, while "${1}x" is group 1 followed by x.
      std::string name;
      std::size_t j = i + 1;
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if (repl[j] == '{') {
        auto close = repl.find('}', j);
        if (close == std::string::npos) {
          // Without a closing brace just the dollar sign is written here, and the rest follows as
          // plain text in later rounds.
          out.push_back('$');
          continue;
        }
        name = repl.substr(j + 1, close - j - 1);
        j = close + 1;
      } else {
        while (j < repl.size() && word(repl[j])) name.push_back(repl[j++]);
      }
      if (name.empty()) {
        // No usable name follows, so the dollar sign stands for itself. For "${}" the braces are
        // then copied too.
        out.push_back('$');
        continue;
      }
      int group = -1;
      if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // At most five digits are converted, which keeps atoi within the range of int.
        if (name.size() < 6) group = std::atoi(name.c_str());
      } else if (auto it = names.find(name); it != names.end()) {
        group = it->second;
      }
      // An unknown group inserts nothing, and neither does one that took no part in the match,
      // which RE2 reports with a null data pointer.
      if (group >= 0 && group < static_cast<int>(m.size()) && m[static_cast<std::size_t>(group)].data())
        out.append(m[static_cast<std::size_t>(group)].data(), m[static_cast<std::size_t>(group)].size());
      // j is the first character after the reference, and the loop adds one.
      i = j - 1;
    }
  }

  static Result<Value> ToNumber(const Value& in) {
    // Numbers pass through unchanged. Strings are tried as a 64-bit integer first and as a float
    // afterwards, so "42" stays an integer.
    if (in.IsNumber()) return in;
    if (!in.is(K::kString)) return Error::New("tonumber requires string or number input");
    const std::string& s = in.str();
    auto bad = [&] { return Errorf("cannot convert %q to number", s); };
    std::string_view body = s;
    bool neg = false;
    // The sign is taken off by hand because from_chars does not accept one for an unsigned type.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    int base = 10;
    // "0x1F" is read as 31 and "0o17" as 15, while the 0b prefix is refused. A plain leading zero
    // has no meaning, so "010" is 10.
    if (body.size() > 1 && body[0] == '0') {
      char p = body[1];
      if (p == 'x' || p == 'X') base = 16;
      else if (p == 'o' || p == 'O') base = 8;
      else if (p == 'b' || p == 'B') return bad();
      if (base != 10) body.remove_prefix(2);
    }
    std::uint64_t u = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
    // The whole text must be used up, so "12a" fails here. A negative number may be one larger in
    // size than a positive one, which admits INT64_MIN; 0 - u is computed unsigned, so negating it
    // does not overflow.
    if (!body.empty() && r.ec == std::errc() && r.ptr == body.data() + body.size() &&
        u <= static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0))
      return Value::Int(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
    // Prefixed numbers end here. strtod would accept forms such as "0x1.8", which are refused
    // instead.
    if (base != 10 || s.empty()) return bad();
    char* end = nullptr;
    // Handles fractions and exponents, such as "1e3", and decimal integers too large for 64 bits,
    // which become floats. It reads s from the start and so takes the sign itself.
    double d = std::strtod(s.c_str(), &end);
    // strtod skips leading white space without a word, so that is tested separately; anything left
    // over at the end is refused too.
    if (end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) return bad();
    return Value::Float(d);
  }

  // Works in two stages. The first switch has the functions that run their argument as an
  // expression, often once per item, and those without arguments that work on the structure. The
  // rest leave it through default, have their arguments evaluated once, and go through the second
  // switch.
  Error Call(const Node& n, const Value& in, List& out) {
    auto push = [&](Result<Value> r) -> Error {
      if (!r) return r.error();
      out.push_back(std::move(*r));
      return Error();
    };
    auto needs_list = [&]() -> Error {
      if (!in.is(K::kList)) return Errorf("%s only supports arrays, got %s", n.name, TypeName(in));
      return Error();
    };
    auto needs_string = [&]() -> Error {
      if (!in.is(K::kString)) return Errorf("%s requires string input", n.name);
      return Error();
    };
    switch (n.function) {
      case kSelect: {
        auto c = Condition(*n.kids[0], in);
        if (!c) return c.error();
        // Yields the input itself or nothing, which is how a pipe loses the items that fail the
        // condition.
        if (*c) out.push_back(in);
        return Error();
      }
      case kNot: out.push_back(Value::Bool(!in.Truthy())); return Error();
      case kAll:
      case kAny: {
        if (Error e = needs_list()) return e;
        // On an empty list all is true and any is false.
        bool all = n.function == kAll;
        bool r = all ? std::all_of(in.list().begin(), in.list().end(), [](const Value& v) { return v.Truthy(); })
                     : std::any_of(in.list().begin(), in.list().end(), [](const Value& v) { return v.Truthy(); });
        out.push_back(Value::Bool(r));
        return Error();
      }
      case kAllC:
      case kAnyC: {
        if (Error e = needs_list()) return e;
        // result starts as the answer for an empty list. The first item whose condition differs
        // from it settles the matter, and later items are not evaluated.
        bool all = n.function == kAllC, result = all;
        for (const Value& v : in.list()) {
          auto c = Condition(*n.kids[0], v);
          if (!c) return c.error();
          if (*c != all) {
            result = !all;
            break;
          }
        }
        out.push_back(Value::Bool(result));
        return Error();
      }
      case kMapFn:
      case kFilter: {
        if (Error e = needs_list()) return e;
        List items;
        for (const Value& v : in.list()) {
          if (n.function == kMapFn) {
            // map appends everything the expression yields, so an item may turn into several or
            // none. filter evaluates the expression as a condition and keeps the item itself.
            if (Error e = Eval(*n.kids[0], v, items)) return e;
          } else {
            auto c = Condition(*n.kids[0], v);
            if (!c) return c.error();
            if (*c) items.push_back(v);
          }
        }
        return push(ListValue(std::move(items)));
      }
      case kMapValues: {
        if (in.is(K::kList)) {
          List items;
          for (const Value& v : in.list()) {
            std::optional<Value> r;
            if (Error e = Single(*n.kids[0], v, r)) return e;
            // At most one result per entry is allowed, and an entry without one is left out. The
            // same holds for mappings below, where the keys stay as they are.
            if (r) items.push_back(std::move(*r));
          }
          return push(ListValue(std::move(items)));
        }
        if (!in.is(K::kMap)) return Errorf("map_values only supports arrays and mappings, got %s", TypeName(in));
        Map m;
        for (const auto& [k, v] : in.map()) {
          std::optional<Value> r;
          if (Error e = Single(*n.kids[0], v, r)) return e;
          if (r) m.emplace_back(k, std::move(*r));
        }
        if (Error e = Charge(64 * m.size())) return e;
        out.push_back(Value::FromMap(std::move(m)));
        return Error();
      }
      case kToEntries: return push(Entries(in));
      case kFromEntries: return push(FromEntries(in));
      case kWithEntries: {
        if (!in.is(K::kMap)) return Errorf("with_entries only supports mappings, got %s", TypeName(in));
        auto entries = Entries(in);
        if (!entries) return entries.error();
        List mapped;
        // The expression may yield several entries or none for each one, so entries can be added
        // or dropped. Whatever it yields must still be a mapping with a string key and a value, or
        // FromEntries fails.
        for (const Value& e : entries->list())
          if (Error err = Eval(*n.kids[0], e, mapped)) return err;
        return push(FromEntries(Value::FromList(std::move(mapped))));
      }
      case kLength:
        switch (in.kind()) {
          case K::kNull: return push(Value::Int(0));
          // Counts bytes, not characters, so a two-byte UTF-8 letter has length 2.
          case K::kString: return push(Value::Int(static_cast<std::int64_t>(in.str().size())));
          case K::kList: return push(Value::Int(static_cast<std::int64_t>(in.list().size())));
          case K::kMap: return push(Value::Int(static_cast<std::int64_t>(in.map().size())));
          default: return push(Value::Int(static_cast<std::int64_t>(Text(in).size())));
        }
      case kKeys: {
        List keys;
        if (in.is(K::kMap)) {
          for (const auto& kv : in.map()) keys.push_back(Value::String(kv.first));
          // Sorted, so the result does not depend on the order in which the mapping stores its
          // keys.
          std::sort(keys.begin(), keys.end(), [](const Value& a, const Value& b) { return a.str() < b.str(); });
        } else if (in.is(K::kList)) {
          for (std::size_t i = 0; i < in.list().size(); ++i) keys.push_back(Value::Int(static_cast<std::int64_t>(i)));
        } else {
          return Errorf("keys only supports arrays and mappings, got %s", TypeName(in));
        }
        return push(ListValue(std::move(keys)));
      }
      case kType: out.push_back(Value::String(std::string(TypeName(in)))); return Error();
      case kSort: {
        if (!in.is(K::kList)) return Errorf("sort only supports arrays in override-expr, got %s", TypeName(in));
        List items = in.list();
        // Less ranks lists and mappings with strings but cannot order them, so they are refused
        // before sorting.
        if (!std::all_of(items.begin(), items.end(), IsScalar))
          return Error::New("sort only supports scalar array values in override-expr");
        // Stable, so equal values such as 1 and 1.0 keep the order they had.
        std::stable_sort(items.begin(), items.end(), Less);
        return push(ListValue(std::move(items)));
      }
      case kUnique: {
        if (!in.is(K::kList)) return Errorf("unique only supports arrays, got %s", TypeName(in));
        List items;
        std::vector<std::string> seen;
        for (const Value& v : in.list()) {
          if (Error e = Step()) return e;
          std::string form = YamlForm(v);
          // The first of several equal items is kept, so the order of the list is preserved.
          if (std::find(seen.begin(), seen.end(), form) != seen.end()) continue;
          seen.push_back(std::move(form));
          items.push_back(v);
        }
        return push(ListValue(std::move(items)));
      }
      case kReverse: {
        if (!in.is(K::kList)) return Errorf("reverse only supports arrays, got %s", TypeName(in));
        List items(in.list().rbegin(), in.list().rend());
        return push(ListValue(std::move(items)));
      }
      case kFlatten: {
        // Without an argument the depth is negative, which Flatten treats as no limit.
        std::int64_t depth = -1;
        if (!n.kids.empty()) {
          std::vector<Value> args;
          bool none = false;
          if (Error e = Args(n, in, args, none)) return e;
          if (none) return Error();
          if (!args[0].is(K::kInt) || args[0].integer() < 0) return Error::New("flatten depth must be a non-negative integer");
          depth = args[0].integer();
        }
        if (!in.is(K::kList)) return Errorf("flatten only supports arrays, got %s", TypeName(in));
        List items;
        if (auto r = Flatten(in.list(), depth, items); !r) return r.error();
        return push(ListValue(std::move(items)));
      }
      default: break;
    }
    // The rest take plain arguments.
    std::vector<Value> args;
    bool none = false;
    if (Error e = Args(n, in, args, none)) return e;
    // Must come before the second switch: it guarantees that args holds a value for each argument,
    // so args[0] can be read there.
    if (none) return Error();
    switch (n.function) {
      case kHas: {
        if (in.is(K::kMap) && args[0].is(K::kString)) return push(Value::Bool(in.Find(args[0].str()) != nullptr));
        if (in.is(K::kList) && args[0].is(K::kInt)) {
          auto size = static_cast<std::int64_t>(in.list().size());
          // In a three-item list -3 becomes 0 and exists, while -4 becomes -1 and does not. A key
          // of the wrong kind gives false instead of an error.
          std::int64_t at = args[0].integer() < 0 ? args[0].integer() + size : args[0].integer();
          return push(Value::Bool(at >= 0 && at < size));
        }
        return push(Value::Bool(false));
      }
      case kJoin: {
        if (!in.is(K::kList)) return Error::New("join requires array input");
        if (Error e = StringArg(n, args, 0)) return e;
        std::string s;
        bool first = true;
        for (const Value& v : in.list()) {
          if (!first) s += args[0].str();
          first = false;
          // Nulls and nested values add no text but keep their separators: [1, null, 2] joined
          // with "-" gives "1--2".
          if (IsScalar(v) && !v.is(K::kNull)) s += Text(v);
          // Stops as soon as the text alone exceeds the budget. Otherwise String charges for it
          // once at the end.
          if (s.size() > static_cast<std::size_t>(kMaxBytes))
            if (Error e = Charge(s.size())) return e;
        }
        return push(String(std::move(s)));
      }
      case kSplit:
        if (!in.is(K::kString)) return Error::New("split requires string input");
        if (Error e = StringArg(n, args, 0)) return e;
        return push(SplitString(in.str(), args[0].str()));
      case kContains: {
        auto r = Contains(in, args[0], true);
        if (!r) return r.error();
        return push(Value::Bool(*r));
      }
      case kTest: {
        if (Error e = needs_string()) return e;
        if (Error e = StringArg(n, args, 0)) return e;
        if (args.size() > 1) {
          if (Error e = StringArg(n, args, 1)) return e;
          // "g" is the one option accepted and does not alter the answer, since a single match
          // anywhere is enough.
          if (args[1].str() != "g") return Errorf("unsupported test options %q", args[1].str());
        }
        auto re = regexes_.Get(args[0].str());
        if (!re) return re.error();
        return push(Value::Bool(re2::RE2::PartialMatch(in.str(), **re)));
      }
      case kSub:
        if (Error e = needs_string()) return e;
        if (Error e = StringArg(n, args, 0)) return e;
        if (Error e = StringArg(n, args, 1)) return e;
        return push(Substitute(in, args[0].str(), args[1].str()));
      case kUpcase:
      case kDowncase: {
        if (Error e = needs_string()) return e;
        std::string s = in.str();
        for (char& c : s) {
          // ASCII letters alone are changed. Bytes of multi-byte UTF-8 characters lie outside
          // these ranges, so such characters stay intact.
          if (n.function == kUpcase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
          if (n.function == kDowncase && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return push(String(std::move(s)));
      }
      case kTrim: {
        if (Error e = needs_string()) return e;
        const std::string& s = in.str();
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        std::size_t b = 0, e = s.size();
        while (b < e && space(s[b])) ++b;
        while (e > b && space(s[e - 1])) --e;
        // For text made up of white space b reaches e, and the result is an empty string.
        return push(String(s.substr(b, e - b)));
      }
      case kToString: return push(in.is(K::kString) ? Result<Value>(in) : String(Text(in)));
      case kToNumber: return push(ToNumber(in));
      default: break;
    }
    return Error();
  }

  // Held by reference, so the cache must outlive the evaluator. Its compiled patterns carry over
  // to other runs, whereas the two counters below start at zero with each evaluator.
  RegexCache& regexes_;
  std::int64_t steps_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace

// Returns the table position, which has the same value as the matching Fn, or -1 for an unknown
// name.
int FindFunction(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFunctions); ++i)
    if (kFunctions[i].name == name) return static_cast<int>(i);
  return -1;
}

// The index is not checked. It must be one that FindFunction found, never its -1.
const FunctionInfo& Function(int index) { return kFunctions[index]; }

struct RegexCache::State {
  std::mutex mu;
  // Shared pointers let a caller go on using an expression after the map was cleared or another
  // thread replaced its contents.
  std::map<std::string, std::shared_ptr<const re2::RE2>> compiled;
};

RegexCache::RegexCache() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
RegexCache::~RegexCache() = default;

Result<std::shared_ptr<const re2::RE2>> RegexCache::Get(const std::string& pattern) {
  // Held while compiling too, so two threads that ask for the same new pattern do not both compile
  // it; others wait meanwhile.
  std::lock_guard lock(state_->mu);
  if (auto it = state_->compiled.find(pattern); it != state_->compiled.end()) return it->second;
  re2::RE2::Options options;
  // The failure is returned to the caller below, so RE2 need not log it as well.
  options.set_log_errors(false);
  options.set_max_mem(8 << 20);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  // A pattern that fails is not stored, so asking for it again compiles it again.
  if (!re->ok()) return Errorf("invalid regular expression: %w", Error::New(re->error()));
  // Patterns built from proxy values could differ per proxy: keep a bounded set.
  if (state_->compiled.size() >= 64) state_->compiled.clear();
  state_->compiled.emplace(pattern, re);
  return re;
}

Error Run(const Program& program, RegexCache& regexes, Value& mapping) {
  // Works on a copy and moves it back at the end, so a failing program leaves mapping as it was,
  // even if earlier statements had succeeded.
  Value work = mapping;
  Evaluator ev(regexes);
  if (Error e = ev.RunProgram(program, work)) return e;
  mapping = std::move(work);
  return Error();
}

}  // namespace vornik::provider::expr
