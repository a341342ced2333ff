// quorvex: the desktop runner that hosts the UI engine.
#include <cstdio>

int main() {
  std::puts("quorvex: not built yet");
  return 0;
}
