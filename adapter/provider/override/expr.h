// The compiled form of an override program, shared by the parser and the
// evaluator. Internal to the override library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/provider/override/value.h"

namespace vornik::provider::expr {

// Caps that keep a hostile subscription's program from exhausting memory,
// the stack or the CPU. None is near what a real override needs.
inline constexpr std::size_t kMaxProgramBytes = 16 * 1024;
inline constexpr int kMaxNesting = 64;           // brackets, calls, interpolations
inline constexpr int kMaxHeight = 256;           // expression tree height, path segments included
inline constexpr int kMaxValueDepth = 128;       // nesting of values kept between statements
inline constexpr std::int64_t kMaxIndex = 100000;  // list index an update may extend to
inline constexpr std::int64_t kMaxSteps = 1000000;            // evaluation steps per proxy
inline constexpr std::int64_t kMaxBytes = 64LL * 1024 * 1024;  // bytes of values built per proxy
inline constexpr std::int64_t kMaxRepeat = 10000000;

struct Segment {
  enum class Kind : std::uint8_t { kKey, kIndex, kIterate };
  Kind kind;
  std::string key;
  std::int64_t index = 0;
};

struct Path {
  std::vector<Segment> segments;  // empty: the input itself
  std::string text;               // as written, for messages
};

enum class Op : std::uint8_t {
  kPipe, kUnion, kOr, kAnd, kAlt, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod,
};

enum class AssignOp : std::uint8_t { kSet, kUpdate, kAdd, kSub, kMul };

struct Node;
using NodePtr = std::unique_ptr<Node>;

// A target: a path, or parts joined by "|" of which each is select(cond) or
// a path.
struct Target {
  struct Part {
    NodePtr select;  // when set, a condition; else path
    Path path;
  };
  std::vector<Part> parts;
  bool conditional = false;
};

struct Node {
  enum class Kind : std::uint8_t {
    kPath, kLiteral, kString, kBinary, kArray, kObject, kCall, kUpdate,
  };
  Kind kind;
  int height = 1;
  Path path;                       // kPath
  Value literal;                   // kLiteral
  std::vector<std::string> texts;  // kString: texts[i] before parts[i]; one more text than parts
  Op op = Op::kPipe;               // kBinary
  std::vector<NodePtr> kids;       // operands, array body, object values, string parts, call args
  std::vector<std::string> keys;   // kObject
  std::string name;                // kCall
  int function = -1;               // kCall: index into the function table
  Target target;                   // kUpdate
  AssignOp assign = AssignOp::kSet;
};

struct Statement {
  enum class Kind : std::uint8_t { kDelete, kAssign, kFilter };
  Kind kind;
  std::vector<Path> deletes;
  Target target;
  AssignOp assign = AssignOp::kSet;
  NodePtr value;  // assignment value or filter
};

struct Program {
  std::vector<Statement> statements;
};

// Parse errors come back as "column %d: %s".
Result<std::shared_ptr<Program>> Parse(std::string_view text);

// The function table: name, fewest and most arguments. Evaluated in eval.cpp.
struct FunctionInfo {
  std::string_view name;
  int min_args, max_args;
};
int FindFunction(std::string_view name);
const FunctionInfo& Function(int index);

}  // namespace vornik::provider::expr

namespace re2 {
class RE2;
}

namespace vornik::provider::expr {

// Compiled patterns of one program, shared by every proxy it runs on.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  Result<std::shared_ptr<const re2::RE2>> Get(const std::string& pattern);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the program on one mapping, in place. Nothing is changed on failure.
Error Run(const Program& program, RegexCache& regexes, Value& mapping);

}  // namespace vornik::provider::expr
