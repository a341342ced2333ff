// helper: the privileged service that starts and stops core.
#include <cstdio>

int main() {
  std::puts("helper: not built yet");
  return 0;
}
