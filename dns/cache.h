// The resolver's answer cache: a bounded map from question key to value,
// least recently used by default; with `arc`, adaptive replacement (Megiddo
// and Modha): keys asked for twice are kept apart from those asked for once,
// and the split between the two follows which side's evictions get asked
// for again, so a scan of new names does not flush the names in steady use.
// Expiry is the caller's business: nothing leaves because it is old.
//
// Hits neither allocate nor copy a value: keys are looked up as string_view
// and values are shared pointers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vornik::dns {

template <class V>
class AnswerCache {
 public:
  AnswerCache(std::size_t cap, bool arc) : cap_(cap ? cap : 4096), arc_(arc) {}

  // The value, or an empty one; a hit counts as a use.
  V Get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second.list >= kGhostOnce) return V{};
    Promote(it->second);
    return it->second.at->second;
  }

  void Put(std::string_view key, V value) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second.list < kGhostOnce) {
      it->second.at->second = std::move(value);
      Promote(it->second);
      return;
    }
    if (!arc_) {
      Insert(kOnce, key, std::move(value));
      if (map_.size() > cap_) Drop(kOnce);
      return;
    }
    if (it != map_.end()) {
      // A ghost asked for again: its side deserved more room.
      bool once_side = it->second.list == kGhostOnce;
      std::size_t b1 = lists_[kGhostOnce].size(), b2 = lists_[kGhostTwice].size();
      if (once_side) {
        p_ = std::min(cap_, p_ + std::max<std::size_t>(b2 / std::max<std::size_t>(b1, 1), 1));
      } else {
        std::size_t step = std::max<std::size_t>(b1 / std::max<std::size_t>(b2, 1), 1);
        p_ = p_ > step ? p_ - step : 0;
      }
      Unlink(it);
      Replace(!once_side);
      Insert(kTwice, key, std::move(value));
      return;
    }
    std::size_t t1 = lists_[kOnce].size(), b1 = lists_[kGhostOnce].size();
    std::size_t total = t1 + lists_[kTwice].size() + b1 + lists_[kGhostTwice].size();
    if (t1 + b1 >= cap_) {
      if (t1 < cap_) {
        Drop(kGhostOnce);
        Replace(false);
      } else {
        Drop(kOnce);
      }
    } else if (total >= cap_) {
      if (total >= 2 * cap_) Drop(kGhostTwice);
      Replace(false);
    }
    Insert(kOnce, key, std::move(value));
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    for (auto& l : lists_) l.clear();
    p_ = 0;
  }

  // For tests of the adaptation: the target size of the asked-once side,
  // and the sizes of the resident and ghost lists (once, twice, ghosts of
  // once, ghosts of twice).
  std::size_t Target() {
    std::lock_guard lock(mu_);
    return p_;
  }
  std::array<std::size_t, 4> Sizes() {
    std::lock_guard lock(mu_);
    return {lists_[0].size(), lists_[1].size(), lists_[2].size(), lists_[3].size()};
  }

 private:
  enum ListId : std::uint8_t { kOnce, kTwice, kGhostOnce, kGhostTwice };
  using List = std::list<std::pair<std::string, V>>;
  struct Slot {
    ListId list;
    typename List::iterator at;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;

  void Promote(Slot& slot) {
    ListId to = arc_ ? kTwice : kOnce;
    lists_[to].splice(lists_[to].begin(), lists_[slot.list], slot.at);
    slot.list = to;
  }
  void Insert(ListId list, std::string_view key, V value) {
    lists_[list].emplace_front(std::string(key), std::move(value));
    map_.insert_or_assign(lists_[list].front().first, Slot{list, lists_[list].begin()});
  }
  void Unlink(typename Map::iterator it) {
    lists_[it->second.list].erase(it->second.at);
    map_.erase(it);
  }
  // Forgets the least recent key of a list.
  void Drop(ListId list) {
    if (lists_[list].empty()) return;
    map_.erase(lists_[list].back().first);
    lists_[list].pop_back();
  }
  // Evicts one resident entry into the ghost list of its side.
  void Replace(bool ghost_twice_hit) {
    std::size_t t1 = lists_[kOnce].size();
    ListId from = t1 != 0 && (t1 > p_ || (ghost_twice_hit && t1 == p_)) ? kOnce : kTwice;
    if (lists_[from].empty()) from = from == kOnce ? kTwice : kOnce;
    if (lists_[from].empty()) return;
    ListId ghost = from == kOnce ? kGhostOnce : kGhostTwice;
    lists_[from].back().second = V{};
    lists_[ghost].splice(lists_[ghost].begin(), lists_[from], std::prev(lists_[from].end()));
    map_.find(lists_[ghost].front().first)->second = Slot{ghost, lists_[ghost].begin()};
  }

  std::mutex mu_;
  std::size_t cap_;
  bool arc_;
  std::size_t p_ = 0;
  std::array<List, 4> lists_;
  Map map_;
};

}  // namespace vornik::dns
