// Template definitions of DomainTrie; include component/trie/trie.h instead.
#pragma once

#include <algorithm>
#include <utility>

namespace vornik {
namespace trie_detail {

enum class DomainFault : std::uint8_t {
  kNone,
  kEmpty,
  kTrailingDot,
  kLeadingSpace,
  kTrailingSpace,
  kEmptyLabel,
  kPartialWildcard,
  kPlusNotFirst,
  kPlusLast,
};

struct DomainCheck {
  DomainFault fault = DomainFault::kNone;
  char wildcard = 0;          // the offending "+" or "*"
  std::uint32_t label = 0;    // 1-based number of the offending label
  bool leading_empty = false;  // starts with "." (subdomains-only form)
};

// Validates without allocating, so lookups can reject what Insert would.
DomainCheck CheckDomain(std::string_view domain);
Error DomainError(std::string_view domain, const DomainCheck& check);

// A name prepared for a lookup: checked like a pattern (invalid names and
// the subdomains-only form match nothing) and lower-cased, for the set also
// reversed by characters; kept on the stack for names of any ordinary length.
class NameBuffer {
 public:
  NameBuffer(std::string_view name, bool reversed);
  NameBuffer(const NameBuffer&) = delete;
  NameBuffer& operator=(const NameBuffer&) = delete;
  bool valid() const { return valid_; }
  std::string_view view() const { return view_; }
  // Whether the name took the fast path, which only ASCII names take.
  bool ascii() const { return ascii_; }
  // Reverses the bytes within each multi-byte character: turns a name in
  // reading order into the byte order of the name reversed by characters and
  // then reversed byte by byte, which is the order the set's index keeps.
  void ReverseCharBytes();

 private:
  bool PrepareAscii(std::string_view name, bool reversed, char* out);
  char inline_[256];
  std::unique_ptr<char[]> heap_;
  std::string_view view_;
  bool valid_ = false;
  bool ascii_ = false;
};

// Reverses text by UTF-8 characters, so multi-byte characters stay intact.
void ReverseChars(std::string_view in, char* out);
std::string ReverseChars(std::string_view in);

// Scratch stack that stays on the machine stack up to N entries.
template <class E, std::size_t N>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;
  bool empty() const { return size_ == 0; }
  E& back() { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  void push_back(const E& e) {
    if (size_ == capacity_) Grow();
    data_[size_++] = e;
  }

 private:
  void Grow() {
    std::vector<E> bigger(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_ = std::move(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }
  E inline_[N];
  std::vector<E> heap_;
  E* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace trie_detail

template <class T>
const typename DomainTrie<T>::Node* DomainTrie<T>::Node::Child(std::string_view label) const {
  if (child_) return label_ == label ? child_.get() : nullptr;
  if (map_) {
    auto it = map_->find(label);
    if (it != map_->end()) return it->second.get();
  }
  return nullptr;
}

template <class T>
DomainTrie<T>& DomainTrie<T>::operator=(DomainTrie&& other) noexcept {
  if (this != &other) {
    Clear();
    root_ = std::move(other.root_);
  }
  return *this;
}

template <class T>
Error DomainTrie<T>::Insert(std::string_view pattern, T value) {
  auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return labels.error();
  if (labels->front() == "+") {
    InsertLabels(*labels, 1, false, value);
    InsertLabels(*labels, 1, true, std::move(value));
  } else {
    InsertLabels(*labels, 0, false, std::move(value));
  }
  return {};
}

// Inserts labels[first..] (preceded by the empty wildcard label when asked),
// walking from the last label to the first.
template <class T>
void DomainTrie<T>::InsertLabels(const std::vector<std::string>& labels, std::size_t first,
                                 bool wildcard, T value) {
  Node* node = &root_;
  auto descend = [&node](std::string_view label) {
    if (auto* child = const_cast<Node*>(node->Child(label))) {
      node = child;
      return;
    }
    auto fresh = std::make_unique<Node>();
    Node* next = fresh.get();
    if (!node->child_ && !node->map_) {
      node->label_ = std::string(label);
      node->child_ = std::move(fresh);
    } else {
      if (!node->map_) {
        node->map_ = std::make_unique<typename Node::Map>();
        if (node->child_) {
          node->map_->emplace(std::move(node->label_), std::move(node->child_));
          node->label_.clear();
        }
      }
      node->map_->emplace(std::string(label), std::move(fresh));
    }
    node = next;
  };
  for (std::size_t i = labels.size(); i > first; --i) descend(labels[i - 1]);
  if (wildcard) descend("");
  node->value_ = std::move(value);
}

template <class T>
const typename DomainTrie<T>::Node* DomainTrie<T>::Search(std::string_view name) const {
  trie_detail::NameBuffer lower(name, false);
  if (!lower.valid()) return nullptr;
  const std::string_view s = lower.view();

  // Depth-first: the exact child, then "*", then the empty-label child, each
  // tried fully before the next. rest is the length of the unmatched prefix.
  struct Frame {
    const Node* node;
    std::size_t rest;
    int stage;
  };
  trie_detail::SmallStack<Frame, 64> stack;
  stack.push_back({&root_, s.size(), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.rest == 0) {
      const Node* found = f.node;
      stack.pop_back();
      if (found->Inited()) return found;
      continue;
    }
    const std::size_t dot = s.rfind('.', f.rest - 1);
    const std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    const std::size_t next = dot == std::string_view::npos ? 0 : dot;
    switch (f.stage++) {
      case 0:
        if (const Node* c = f.node->Child(s.substr(start, f.rest - start))) stack.push_back({c, next, 0});
        break;
      case 1:
        if (const Node* c = f.node->Child("*")) stack.push_back({c, next, 0});
        break;
      default: {
        const Node* any = f.node->Child("");
        stack.pop_back();
        if (any && any->Inited()) return any;
      }
    }
  }
  return nullptr;
}

template <class T>
void DomainTrie<T>::Foreach(
    const std::function<bool(std::string_view pattern, const T& value)>& fn) const {
  struct Item {
    const Node* node;
    std::size_t depth;        // labels on the path, root excluded
    std::string_view label;   // the label leading here
  };
  std::vector<Item> todo{{&root_, 0, {}}};
  std::vector<std::string_view> path;  // last label first
  std::string pattern;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.depth > 0) {
      path.resize(it.depth - 1);
      path.push_back(it.label);
    }
    if (it.node->Inited()) {
      pattern.clear();
      for (std::size_t i = path.size(); i > 0; --i) {
        pattern.append(path[i - 1]);
        if (i > 1) pattern.push_back('.');
      }
      if (!fn(pattern, *it.node->value_)) return;
    }
    if (it.node->child_) todo.push_back({it.node->child_.get(), it.depth + 1, it.node->label_});
    if (it.node->map_)
      for (const auto& [label, child] : *it.node->map_) todo.push_back({child.get(), it.depth + 1, label});
  }
}

template <class T>
void DomainTrie<T>::Optimize() {
  std::vector<Node*> todo{&root_};
  while (!todo.empty()) {
    Node* node = todo.back();
    todo.pop_back();
    if (node->map_) {
      if (node->map_->size() == 1) {
        auto it = node->map_->begin();
        node->label_ = it->first;
        node->child_ = std::move(it->second);
        node->map_.reset();
      } else if (node->map_->empty()) {
        node->map_.reset();
      } else {
        node->map_->rehash(0);
      }
    }
    node->label_.shrink_to_fit();
    if (node->child_) todo.push_back(node->child_.get());
    if (node->map_)
      for (auto& entry : *node->map_) todo.push_back(entry.second.get());
  }
}

template <class T>
DomainSet DomainTrie<T>::NewDomainSet() const {
  std::vector<std::string> keys;
  Foreach([&keys](std::string_view pattern, const T&) {
    std::string key = pattern.starts_with('.') ? "+" + std::string(pattern) : std::string(pattern);
    keys.push_back(trie_detail::ReverseChars(key));
    return true;
  });
  return trie_detail::BuildDomainSetFromKeys(std::move(keys));
}

// Tears the tree down without recursion: a long pattern makes a deep chain.
template <class T>
void DomainTrie<T>::Clear() {
  std::vector<std::unique_ptr<Node>> todo;
  auto take = [&todo](Node& node) {
    if (node.child_) todo.push_back(std::move(node.child_));
    if (node.map_) {
      for (auto& entry : *node.map_) todo.push_back(std::move(entry.second));
      node.map_.reset();
    }
  };
  take(root_);
  while (!todo.empty()) {
    std::unique_ptr<Node> node = std::move(todo.back());
    todo.pop_back();
    take(*node);
  }
  root_.value_.reset();
  root_.label_.clear();
}

}  // namespace vornik
