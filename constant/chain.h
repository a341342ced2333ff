// The adapters a connection passed, last hop first.
#pragma once

#include <string>
#include <vector>

namespace vornik {

class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Element 0, the adapter that carried the traffic; "" when empty.
  const std::string& Last() const;
  // "", "A", or "Outer[A]" with the outermost group first.
  std::string String() const;
};

}  // namespace vornik
