// Lexer and recursive-descent parser. Inside this file a failure unwinds to
// Parse() as a ParseFailure, which hands it back as a value; nesting is capped
// before any recursion, so the stack stays small whatever the input.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "adapter/provider/override/expr.h"

namespace vornik::provider::expr {
namespace {

// Words such as select, del, and, or and true have no kinds of their own. They are kIdent and are
// told apart by their text where the grammar expects them, so .select is still an ordinary field
// path.
enum class Tok : std::uint8_t {
  kEnd, kDot, kTilde, kString, kNumber, kIdent, kLParen, kRParen, kLBracket, kRBracket, kLBrace, kRBrace,
  kComma, kSemicolon, kColon, kPipe, kAssign, kUpdate, kAddAssign, kSubAssign, kMulAssign,
  kPlus, kMinus, kStar, kSlash, kPercent, kAlt, kEq, kNe, kLt, kLe, kGt, kGe,
};

struct Interpolation {
  std::string source;
};

// For a string, texts holds exactly one more entry than interpolations: "a\(.b)c" gives texts a
// and c around the interpolation .b. The end offset lets ParsePath() tell whether two tokens
// touch.
struct Token {
  Tok kind;
  std::size_t offset;  // byte offset in the program
  std::size_t end;
  std::string text;    // identifier, number literal, or the token as written
  std::vector<std::string> texts;  // string: literal pieces around the interpolations
  std::vector<std::string> interpolations;
};

// Thrown by Fail() and FailAt(). With positioned set, the message is passed on as it stands.
// Otherwise a catcher that has a live Parser replaces a zero column with Parser::Column(), and the
// column is then put in front of the message.
struct ParseFailure {
  Error error;
  bool positioned;         // already carries its column
  std::size_t column = 0;  // where it is; 0: at the current token
};

[[noreturn]] void Fail(Error e, bool positioned = false) { throw ParseFailure{std::move(e), positioned}; }
// For a fault in text that is already consumed, where the current token would give the wrong
// column.
[[noreturn]] void FailAt(Error e, std::size_t column) { throw ParseFailure{std::move(e), false, column}; }

Error NestedTooDeep() { return Errorf("expression nests deeper than %d levels", kMaxNesting); }

std::size_t SkipInterpolation(std::string_view src, std::size_t i, int depth);

// From just after an opening quote to just after its closing one; npos when
// the text ends first.
std::size_t SkipString(std::string_view src, std::size_t i, int depth) {
  while (i < src.size()) {
    if (src[i] == '"') return i + 1;
    // An interpolation may contain quotes of its own, so it is skipped as a unit. In "a\(f("x"))b"
    // the quote before x must not end the outer string.
    if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '(') {
      i = SkipInterpolation(src, i + 2, depth + 1);
      if (i == std::string_view::npos) return i;
    } else {
      // A backslash takes the next byte with it, so an escaped quote does not close the string.
      // When the backslash is the last byte, i passes the end, the loop stops and the result is
      // npos.
      i += src[i] == '\\' ? 2 : 1;
    }
  }
  return std::string_view::npos;
}

// From just after "\\(" to just after its matching ")".
std::size_t SkipInterpolation(std::string_view src, std::size_t i, int depth) {
  // Checked on entry because SkipString() and this function call each other, one pair of frames
  // for each nested interpolation.
  if (depth > kMaxNesting) Fail(NestedTooDeep());
  int parens = 1;
  while (i < src.size()) {
    char c = src[i];
    if (c == '"') {
      // Parentheses inside a nested string are text and must not change the count.
      i = SkipString(src, i + 1, depth);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '(') ++parens;
    if (c == ')' && --parens == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

bool IdentStart(char c) {
  // Bytes from 0x80 up count as letters, so UTF-8 names stay in one token. The cast is needed
  // because char may be signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// A name may contain '-', so .skip-cert-verify is one key. It follows that .a-1 names the key
// "a-1", while a subtraction needs a space before the sign: .a - 1.
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The text of a string literal from just after its opening quote; i ends
// after the closing quote.
void LexString(std::string_view src, std::size_t& i, Token& t, int nesting) {
  // Index of the opening quote, kept because an unterminated string is reported there and not at
  // the end of the text.
  std::size_t start = i - 1;
  std::string piece;
  for (;;) {
    if (i >= src.size()) Fail(Errorf("unterminated string at column %d", start + 1), true);
    char c = src[i++];
    if (c == '"') break;
    if (c != '\\') {
      piece.push_back(c);
      continue;
    }
    if (i >= src.size()) Fail(Errorf("invalid string escape at column %d", i), true);
    char e = src[i++];
    if (e == '"' || e == '\\') {
      piece.push_back(e);
    } else if (e == 'n') {
      piece.push_back('\n');
    } else if (e == '(') {
      // Finds only where the interpolation ends. Its source is lexed and parsed later by
      // StringNode(), so errors inside it appear there.
      std::size_t j = SkipInterpolation(src, i, nesting + 1);
      if (j == std::string_view::npos) FailAt(Error::New("unterminated interpolation"), start + 1);
      // Pushed even when empty, which keeps a literal piece on both sides of each interpolation.
      t.texts.push_back(std::move(piece));
      piece.clear();
      // i is just after the opening "\(" and j just after the matching ")", so the source is the j
      // - 1 - i bytes between them.
      t.interpolations.emplace_back(src.substr(i, j - 1 - i));
      i = j;
    } else {
      // An escape with no meaning here keeps its backslash, so "\d+" arrives as the three
      // characters of the pattern.
      piece.push_back('\\');
      piece.push_back(e);
    }
  }
  t.texts.push_back(std::move(piece));
}

// Splits the text into tokens and closes the list with kEnd, which Peek() and Next() rely on. The
// nesting argument is the depth already used around this text, so interpolations inside strings
// count towards the same limit.
std::vector<Token> Lex(std::string_view src, int nesting) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto two = [&](char a, char b) { return src[i] == a && i + 1 < src.size() && src[i + 1] == b; };
  while (i < src.size()) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t{Tok::kEnd, i, i, {}, {}, {}};
    static constexpr std::pair<std::string_view, Tok> kPairs[] = {
        {"|=", Tok::kUpdate}, {"+=", Tok::kAddAssign}, {"-=", Tok::kSubAssign}, {"*=", Tok::kMulAssign},
        {"==", Tok::kEq},     {"!=", Tok::kNe},        {"<=", Tok::kLe},        {">=", Tok::kGe},
        {"//", Tok::kAlt},
    };
    bool matched = false;
    // Two-character tokens are tried first. Otherwise "//" would become two divisions and "|=" a
    // pipe followed by an assignment.
    for (auto [text, kind] : kPairs) {
      if (two(text[0], text[1])) {
        t.kind = kind;
        t.text = text;
        i += 2;
        matched = true;
        break;
      }
    }
    if (!matched) {
      static constexpr std::string_view kSingles = ".~()[]{},;:|=+-*/%<>";
      // Matches kSingles position by position, so a new character must go in at the same index in
      // both.
      static constexpr Tok kSingleKinds[] = {
          Tok::kDot, Tok::kTilde, Tok::kLParen, Tok::kRParen, Tok::kLBracket, Tok::kRBracket, Tok::kLBrace,
          Tok::kRBrace, Tok::kComma, Tok::kSemicolon, Tok::kColon, Tok::kPipe, Tok::kAssign, Tok::kPlus,
          Tok::kMinus, Tok::kStar, Tok::kSlash, Tok::kPercent, Tok::kLt, Tok::kGt,
      };
      if (auto at = kSingles.find(c); at != kSingles.npos) {
        t.kind = kSingleKinds[at];
        t.text = std::string(1, c);
        ++i;
      } else if (c == '"') {
        t.kind = Tok::kString;
        ++i;
        LexString(src, i, t, nesting);
      } else if (Digit(c)) {
        t.kind = Tok::kNumber;
        std::size_t start = i;
        while (i < src.size()) {
          char d = src[i];
          // A sign belongs to the number only after an exponent letter: 1e-5 is one token, but 1-5
          // is three. In a hex literal e is a digit, so 0xe-1 is 14 minus 1.
          bool exp_sign = (d == '+' || d == '-') && (src[i - 1] == 'e' || src[i - 1] == 'E') &&
                          !(src.size() > start + 1 && (src[start + 1] == 'x' || src[start + 1] == 'X'));
          if (!(Digit(d) || IdentStart(d) || d == '.' || exp_sign)) break;
          ++i;
        }
        t.text = std::string(src.substr(start, i - start));
      } else if (IdentStart(c)) {
        t.kind = Tok::kIdent;
        std::size_t start = i;
        while (i < src.size() && IdentChar(src[i])) ++i;
        t.text = std::string(src.substr(start, i - start));
      } else {
        Fail(Errorf("unexpected %q at column %d", std::string(1, c), i + 1), true);
      }
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  // Its offset is the text's length, so an error at the end points one column past the last byte.
  out.push_back(Token{Tok::kEnd, src.size(), src.size(), {}, {}, {}});
  return out;
}

// Turns a number token into an integer or a float. The token may take in stray letters, as in
// 12ab, so both branches demand that the conversion uses the whole text. The caller passes the
// column because the token is consumed by then.
Value NumberLiteral(const std::string& text, std::size_t column) {
  // Decided before looking for an exponent, since 0x1e is the integer 30 and not a float.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!hex && text.find_first_of(".eE") != std::string::npos) {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos)
      FailAt(Errorf("invalid number %q", text), column);
    return Value::Float(d);
  }
  std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  // A decimal integer outside the int64 range is an error; it does not turn into a float.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    FailAt(Errorf("invalid number %q", text), column);
  return Value::Int(v);
}

bool IsAssign(Tok t) {
  return t == Tok::kAssign || t == Tok::kUpdate || t == Tok::kAddAssign || t == Tok::kSubAssign || t == Tok::kMulAssign;
}

// Callers check IsAssign() first, so the default case stands for a plain '='.
AssignOp AssignOf(Tok t) {
  switch (t) {
    case Tok::kUpdate: return AssignOp::kUpdate;
    case Tok::kAddAssign: return AssignOp::kAdd;
    case Tok::kSubAssign: return AssignOp::kSub;
    case Tok::kMulAssign: return AssignOp::kMul;
    default: return AssignOp::kSet;
  }
}

// Recursive descent over the token list, with one method for each precedence level. Nest limits
// how deep the methods recurse and Grow() limits how tall the resulting tree gets. They differ
// because a chain of operators is parsed in a loop yet adds a level for each operator.
class Parser {
 public:
  Parser(std::string_view src, int nesting) : src_(src), toks_(Lex(src, nesting)), nesting_(nesting) {}

  std::shared_ptr<Program> ParseProgram() {
    auto program = std::make_shared<Program>();
    // A text with nothing but blanks also lexes to a lone kEnd. The error is marked positioned so
    // that no column is put before it.
    if (Peek().kind == Tok::kEnd) Fail(Error::New("expression is empty"), true);
    for (;;) {
      // A pipe at this level separates statements, which is why ParseStatement() stops at a pipe
      // instead of consuming it.
      program->statements.push_back(ParseStatement());
      if (Peek().kind == Tok::kEnd) break;
      if (Peek().kind != Tok::kPipe) Fail(Errorf("unexpected %q", Peek().text));
      Next();
      if (Peek().kind == Tok::kEnd) Fail(Error::New("expected expression after pipe"));
    }
    return program;
  }

  // One expression that must use every token (an interpolation).
  NodePtr ParseWhole() {
    NodePtr n = ParsePipe(true);
    // A leftover token means that the source holds more than one expression, as in ".a .5".
    if (Peek().kind != Tok::kEnd) Fail(Errorf("unexpected %q", Peek().text));
    return n;
  }

  std::size_t Column() const { return toks_[pos_].offset + 1; }

 private:
  // Looking past the end gives kEnd again, because the index is clamped to the last token.
  const Token& Peek(std::size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  // Returns the token it consumes but never moves beyond kEnd, so repeated calls at the end stay
  // in bounds. The reference remains valid since toks_ does not change after construction.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool PeekIdent(std::string_view name) const { return Peek().kind == Tok::kIdent && Peek().text == name; }
  void Expect(Tok kind, std::string_view message) {
    if (Peek().kind != kind) Fail(Error::New(std::string(message)));
    Next();
  }

  // Counts one level of recursion for as long as it is in scope. Create it before the nested parse
  // call, so that the limit is checked before the stack grows.
  struct Nest {
    explicit Nest(Parser& p) : p(p) {
      if (++p.nesting_ > kMaxNesting) Fail(NestedTooDeep());
    }
    ~Nest() { --p.nesting_; }
    Parser& p;
  };

  static NodePtr Make(Node::Kind kind) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    return n;
  }
  // Sets a node's height from its children and must run after the last child is added. Parsing 1 +
  // 1 + 1 in a loop takes no extra stack, but each operator puts the tree so far one level lower,
  // and destroying such a tree recurses through it.
  static void Grow(Node& n) {
    for (const auto& k : n.kids) n.height = std::max(n.height, k->height + 1);
    // An update's target is not among the kids, so its path lengths are counted separately.
    if (n.kind == Node::Kind::kUpdate)
      for (const auto& part : n.target.parts) n.height = std::max<int>(n.height, part.path.segments.size() + 1);
    if (n.height > kMaxHeight) Fail(Errorf("expression nests deeper than %d levels", kMaxHeight));
  }
  static NodePtr Binary(Op op, NodePtr a, NodePtr b) {
    NodePtr n = Make(Node::Kind::kBinary);
    n->op = op;
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    Grow(*n);
    return n;
  }

  // Reads one statement: a del, an assignment or a filter. Which of the last two it is becomes
  // clear only at the token after the path or the parenthesised group, so both cases look ahead
  // before they commit.
  Statement ParseStatement() {
    Statement s;
    if (PeekIdent("del")) {
      Next();
      s.kind = Statement::Kind::kDelete;
      Expect(Tok::kLParen, "expected '(' after del");
      for (;;) {
        if (Peek().kind != Tok::kDot) Fail(Error::New("expected path starting with '.'"));
        Path p = ParsePath();
        // A lone '.' has no segments and means the whole mapping, which cannot be deleted from
        // itself.
        if (p.segments.empty()) Fail(Error::New("del(.) cannot be represented by a mapping override"));
        s.deletes.push_back(std::move(p));
        if (Peek().kind != Tok::kComma) break;
        Next();
      }
      Expect(Tok::kRParen, "expected ')' after del arguments");
      return s;
    }
    std::size_t start = pos_;
    if (Peek().kind == Tok::kDot) {
      Path p = ParsePath();
      if (IsAssign(Peek().kind)) {
        s.kind = Statement::Kind::kAssign;
        s.target.parts.push_back({nullptr, std::move(p)});
        s.assign = AssignOf(Next().kind);
        // Stops before a pipe, a comma, 'and' and 'or'. So .a = 1 | .b = 2 is two assignments, and
        // a value that uses 'or' needs parentheses: .a = (.b or .c).
        s.value = ParseAlternative();
        return s;
      }
      // It was no assignment: go back and read the path again as the start of an expression such
      // as .a.b == 1.
      pos_ = start;
    } else if (Peek().kind == Tok::kLParen && IsAssign(AfterGroup().kind)) {
      s.kind = Statement::Kind::kAssign;
      s.target = ParseConditionalTarget();
      s.assign = AssignOf(Next().kind);
      s.value = ParseAlternative();
      return s;
    }
    s.kind = Statement::Kind::kFilter;
    // ParseUnion() and not ParsePipe(), which would swallow the pipe that ends this statement.
    s.value = ParseUnion();
    return s;
  }

  // The token after the parenthesised group that starts here.
  const Token& AfterGroup() const {
    // For (select(.type == "ss") | .udp) = true the depth goes 1, 2, 1, 0 and the result is the
    // '='. An unclosed group gives kEnd, so it is parsed as a filter, which then reports the
    // missing parenthesis.
    int depth = 0;
    for (std::size_t j = pos_; j < toks_.size(); ++j) {
      if (toks_[j].kind == Tok::kLParen) ++depth;
      if (toks_[j].kind == Tok::kRParen && --depth == 0) return Peek(j + 1 - pos_);
    }
    return toks_.back();
  }

  // Reads steps joined by pipes into target.parts in the order written. A part with a condition is
  // a select; a part with a null condition is a path. At least one path is required, since a
  // select alone names nothing to assign to.
  Target ParseConditionalTarget() {
    Nest nest(*this);
    Target t;
    t.conditional = true;
    Expect(Tok::kLParen, "expected '('");
    bool has_path = false;
    for (;;) {
      if (PeekIdent("select")) {
        Next();
        Expect(Tok::kLParen, "expected '(' after select");
        Nest inner(*this);
        NodePtr cond = ParsePipe(true);
        Expect(Tok::kRParen, "expected ')' after select condition");
        t.parts.push_back({std::move(cond), {}});
      } else if (Peek().kind == Tok::kDot) {
        t.parts.push_back({nullptr, ParsePath()});
        has_path = true;
      } else {
        Fail(Error::New("expected path starting with '.'"));
      }
      if (Peek().kind != Tok::kPipe) break;
      Next();
    }
    Expect(Tok::kRParen, "expected ')' after assignment path");
    if (!has_path) Fail(Error::New("conditional assignment must select a path"));
    return t;
  }

  // Reads a path from its leading dot and stops at the first token that cannot continue it. A lone
  // '.' gives no segments. Keys may be bare, quoted or in brackets, so .a.b, ."a"["b"] and .a[b]
  // all have two segments.
  Path ParsePath() {
    std::size_t start = Peek().offset;
    Next();  // "."
    Path p;
    auto key = [&](const Token& t) {
      // A key must be fixed when the program is parsed. Without interpolations, texts has exactly
      // one entry.
      if (t.kind == Tok::kString && !t.interpolations.empty()) Fail(Error::New("expected field name after '.'"));
      p.segments.push_back({Segment::Kind::kKey, t.kind == Tok::kString ? t.texts[0] : t.text, 0});
    };
    if (Peek().kind == Tok::kIdent || Peek().kind == Tok::kString) key(Next());
    for (;;) {
      if (Peek().kind == Tok::kLBracket) {
        Next();
        const Token& t = Next();
        if (t.kind == Tok::kRBracket) {
          p.segments.push_back({Segment::Kind::kIterate, {}, 0});
          continue;
        }
        if (t.kind == Tok::kNumber || t.kind == Tok::kMinus) {
          if (t.kind == Tok::kMinus && Peek().kind != Tok::kNumber) Fail(Error::New("expected array index after '-'"));
          const Token& num = t.kind == Tok::kMinus ? Next() : t;
          Value v = Value();
          // Replaces the general number error, for example for an index too large for int64, with
          // one that speaks of an array index.
          try {
            v = NumberLiteral(num.text, num.offset + 1);
          } catch (const ParseFailure&) {
            FailAt(Errorf("invalid array index %q", num.text), num.offset + 1);
          }
          // Rejects a float such as [1.5].
          if (!v.is(Value::Kind::kInt)) FailAt(Errorf("invalid array index %q", num.text), num.offset + 1);
          // The lexer keeps the minus as its own token, so the literal is not negative and is
          // negated here: [-1] gives -1.
          p.segments.push_back({Segment::Kind::kIndex, {}, t.kind == Tok::kMinus ? -v.integer() : v.integer()});
        } else if (t.kind == Tok::kString || t.kind == Tok::kIdent) {
          key(t);
        } else {
          Fail(Error::New("expected field name or array index"));
        }
        Expect(Tok::kRBracket, "expected ']' after path index");
      } else if (Peek().kind == Tok::kDot && (Peek(1).kind == Tok::kIdent || Peek(1).kind == Tok::kString) &&
                 Peek(1).offset == Peek().end) {
        Next();
        key(Next());
      } else if (Peek().kind == Tok::kDot && Peek().offset == toks_[pos_ - 1].end) {
        Next();
        // A dot that touches the path must lead to a bracket here: .a.[0] means the same as .a[0],
        // while .a. is an error.
        if (Peek().kind != Tok::kLBracket) Fail(Error::New("expected field name after '.'"));
        continue;
      } else {
        break;
      }
      if (static_cast<int>(p.segments.size()) >= kMaxHeight)
        Fail(Errorf("expression nests deeper than %d levels", kMaxHeight));
    }
    // The path as written, from its dot to the end of its last token. At least the dot has been
    // consumed, so pos_ - 1 is valid.
    p.text = std::string(src_.substr(start, toks_[pos_ - 1].end - start));
    return p;
  }

  // The loosest level. From here operators bind tighter in this order: pipe, comma, or, and, //,
  // comparisons, + and -, then * / and %. Without allow_comma a comma is left for the caller, as
  // function arguments need.
  NodePtr ParsePipe(bool allow_comma) {
    NodePtr left = allow_comma ? ParseUnion() : ParseOr();
    while (Peek().kind == Tok::kPipe) {
      Next();
      left = Binary(Op::kPipe, std::move(left), allow_comma ? ParseUnion() : ParseOr());
    }
    return left;
  }
  NodePtr ParseUnion() {
    NodePtr left = ParseOr();
    while (Peek().kind == Tok::kComma) {
      Next();
      left = Binary(Op::kUnion, std::move(left), ParseOr());
    }
    return left;
  }
  NodePtr ParseOr() {
    NodePtr left = ParseAnd();
    while (PeekIdent("or")) {
      Next();
      left = Binary(Op::kOr, std::move(left), ParseAnd());
    }
    return left;
  }
  NodePtr ParseAnd() {
    NodePtr left = ParseAlternative();
    while (PeekIdent("and")) {
      Next();
      left = Binary(Op::kAnd, std::move(left), ParseAlternative());
    }
    return left;
  }
  // Binds looser than a comparison, so .a // "x" == "y" is read as .a // ("x" == "y").
  NodePtr ParseAlternative() {
    NodePtr left = ParseComparison();
    while (Peek().kind == Tok::kAlt) {
      Next();
      left = Binary(Op::kAlt, std::move(left), ParseComparison());
    }
    return left;
  }
  // Comparisons may be chained and group from the left: 1 < 2 < 3 compares the result of 1 < 2
  // with 3.
  NodePtr ParseComparison() {
    NodePtr left = ParseAdditive();
    for (;;) {
      Op op;
      switch (Peek().kind) {
        case Tok::kEq: op = Op::kEq; break;
        case Tok::kNe: op = Op::kNe; break;
        case Tok::kLt: op = Op::kLt; break;
        case Tok::kLe: op = Op::kLe; break;
        case Tok::kGt: op = Op::kGt; break;
        case Tok::kGe: op = Op::kGe; break;
        default: return left;
      }
      Next();
      left = Binary(op, std::move(left), ParseAdditive());
    }
  }
  NodePtr ParseAdditive() {
    NodePtr left = ParseMultiplicative();
    while (Peek().kind == Tok::kPlus || Peek().kind == Tok::kMinus) {
      Op op = Next().kind == Tok::kPlus ? Op::kAdd : Op::kSub;
      // Folding into left makes the operators group from the left: 10 - 3 - 2 is (10 - 3) - 2,
      // which is 5.
      left = Binary(op, std::move(left), ParseMultiplicative());
    }
    return left;
  }
  NodePtr ParseMultiplicative() {
    NodePtr left = ParseUnary();
    for (;;) {
      Op op;
      switch (Peek().kind) {
        case Tok::kStar: op = Op::kMul; break;
        case Tok::kSlash: op = Op::kDiv; break;
        case Tok::kPercent: op = Op::kMod; break;
        default: return left;
      }
      Next();
      left = Binary(op, std::move(left), ParseUnary());
    }
  }
  // Folds the sign into the literal, so there is no negation node. It does not call itself, so a
  // second minus, as in --1, is an error.
  NodePtr ParseUnary() {
    if (Peek().kind != Tok::kMinus) return ParsePrimary();
    Next();
    if (Peek().kind != Tok::kNumber) Fail(Error::New("unary '-' is only supported for number literals"));
    const Token& num = Next();
    Value v = NumberLiteral(num.text, num.offset + 1);
    NodePtr n = Make(Node::Kind::kLiteral);
    n->literal = v.is(Value::Kind::kInt) ? Value::Int(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(v.integer())))
                                         : Value::Float(-v.number());
    return n;
  }

  NodePtr Literal(Value v) {
    NodePtr n = Make(Node::Kind::kLiteral);
    n->literal = std::move(v);
    return n;
  }

  // A string without interpolations becomes a plain literal. Otherwise each source gets its own
  // Parser, and texts and kids keep the order in which the pieces alternate.
  NodePtr StringNode(const Token& t) {
    if (t.interpolations.empty()) return Literal(Value::String(t.texts[0]));
    NodePtr n = Make(Node::Kind::kString);
    n->texts = t.texts;
    for (const auto& source : t.interpolations) {
      Nest nest(*this);
      try {
        // Starts at the current depth, so strings within strings cannot begin a fresh nesting
        // count.
        Parser inner(source, nesting_);
        try {
          n->kids.push_back(inner.ParseWhole());
        } catch (ParseFailure& f) {
          // Only here is the inner parser still alive to tell where it stopped.
          if (f.column == 0) f.column = inner.Column();
          throw;
        }
      } catch (ParseFailure& f) {
        // The inner column counts within the interpolation, the outer one points at the string.
        // For a program "a\(.b +)" the message is: column 1: invalid interpolation: column 5:
        // expected value.
        Error inner = f.positioned ? f.error : Errorf("column %d: %w", std::max<std::size_t>(f.column, 1), f.error);
        FailAt(Errorf("invalid interpolation: %v", inner), t.offset + 1);
      }
    }
    Grow(*n);
    return n;
  }

  NodePtr ParsePrimary() {
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kDot: {
        Path p = ParsePath();
        if (!IsAssign(Peek().kind)) {
          NodePtr n = Make(Node::Kind::kPath);
          n->height = static_cast<int>(p.segments.size()) + 1;
          n->path = std::move(p);
          return n;
        }
        // An assignment inside an expression, as in (.a = 1). It takes the path directly before
        // the operator as its target, and .a = .b = 1 groups to the right because the value is
        // parsed through here again.
        NodePtr n = Make(Node::Kind::kUpdate);
        n->target.parts.push_back({nullptr, std::move(p)});
        n->assign = AssignOf(Next().kind);
        n->kids.push_back(ParseAlternative());
        Grow(*n);
        return n;
      }
      case Tok::kTilde: Next(); return Literal(Value());
      case Tok::kString: return StringNode(Next());
      case Tok::kNumber: {
        const Token& num = Next();
        return Literal(NumberLiteral(num.text, num.offset + 1));
      }
      case Tok::kLParen: {
        Next();
        Nest nest(*this);
        // The parentheses leave no node behind: they cost nesting while parsing but no height.
        NodePtr n = ParsePipe(true);
        Expect(Tok::kRParen, "expected ')'");
        return n;
      }
      case Tok::kLBracket: {
        Next();
        Nest nest(*this);
        NodePtr n = Make(Node::Kind::kArray);
        // One child yields all the elements: [.a, .b] has a single union node below it, and [] has
        // no child.
        if (Peek().kind != Tok::kRBracket) n->kids.push_back(ParsePipe(true));
        Expect(Tok::kRBracket, "expected ']' after array");
        Grow(*n);
        return n;
      }
      case Tok::kLBrace: {
        Next();
        Nest nest(*this);
        NodePtr n = Make(Node::Kind::kObject);
        // keys[i] belongs to kids[i], so both must grow together. Testing for the brace at each
        // turn allows {} and a trailing comma.
        while (Peek().kind != Tok::kRBrace) {
          if (Peek().kind != Tok::kString || !Peek().interpolations.empty()) Fail(Error::New("expected quoted map key"));
          const Token& key = Next();
          n->keys.push_back(key.texts[0]);
          Expect(Tok::kColon, "expected ':' after map key");
          // ParseOr() leaves the comma to separate entries, so a value with a pipe or a comma
          // needs parentheses.
          n->kids.push_back(ParseOr());
          if (Peek().kind != Tok::kComma) break;
          Next();
        }
        Expect(Tok::kRBrace, "expected '}' after map");
        Grow(*n);
        return n;
      }
      case Tok::kIdent: return ParseIdent();
      default: Fail(Error::New("expected value"));
    }
  }

  // Handles the constants first, then looks the name up among the functions, so an unknown name
  // already fails while parsing. The parentheses are optional when a function can take no
  // arguments.
  NodePtr ParseIdent() {
    const Token& t = Peek();
    if (t.text == "null") return Next(), Literal(Value());
    if (t.text == "true") return Next(), Literal(Value::Bool(true));
    if (t.text == "false") return Next(), Literal(Value::Bool(false));
    if (t.text == "and" || t.text == "or") Fail(Error::New("expected value"));
    int index = FindFunction(t.text);
    if (index < 0) Fail(Errorf("unknown function %q", t.text));
    Next();
    NodePtr n = Make(Node::Kind::kCall);
    n->name = t.text;
    n->function = index;
    if (Peek().kind == Tok::kLParen) {
      Next();
      Nest nest(*this);
      while (Peek().kind != Tok::kRParen) {
        // Either ';' or ',' ends an argument, so f(.a, .b) has two. A union as one argument needs
        // its own parentheses: f((.a, .b)).
        n->kids.push_back(ParsePipe(false));
        if (Peek().kind != Tok::kSemicolon && Peek().kind != Tok::kComma) break;
        Next();
      }
      Expect(Tok::kRParen, "expected ')' after function arguments");
    }
    // Checked after the whole list is read, so the message can give the number of arguments found.
    const FunctionInfo& fn = Function(index);
    int got = static_cast<int>(n->kids.size());
    if (got < fn.min_args || got > fn.max_args) {
      if ((fn.name == "all_c" || fn.name == "any_c") && got == 0) Fail(Errorf("%s expects a condition", fn.name));
      std::string want = fn.min_args == fn.max_args ? std::to_string(fn.min_args)
                                                        : Sprintf("%d or %d", fn.min_args, fn.max_args);
      Fail(Errorf("%s expects %v arguments, got %d", fn.name, want, got));
    }
    Grow(*n);
    return n;
  }

  // A view into the caller's text, which must outlive the parser.
  std::string_view src_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Current depth, including the levels around an interpolation's source. It is changed by Nest
  // alone.
  int nesting_;
};

}  // namespace

Result<std::shared_ptr<Program>> Parse(std::string_view text) {
  // Checked before lexing, so an oversized text costs no tokens.
  if (text.size() > kMaxProgramBytes) return Errorf("expression is longer than %d bytes", kMaxProgramBytes);
  try {
    // The constructor runs the lexer. If that throws without a column there is no parser to ask
    // for one, and the message falls back to column 1.
    Parser p(text, 0);
    try {
      return p.ParseProgram();
    } catch (ParseFailure& f) {
      if (f.column == 0) f.column = p.Column();
      throw;
    }
  } catch (ParseFailure& f) {
    if (f.positioned) return f.error;
    return Errorf("column %d: %w", std::max<std::size_t>(f.column, 1), f.error);
  }
}

}  // namespace vornik::provider::expr
