// A stand-in for core that the helper may be told to trust: writes lines to
// its error output as its one argument asks, then outlives SIGTERM.
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::signal(SIGTERM, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return 0;
  if (mode == "101") {
    for (int i = 1; i <= 101; ++i) std::fprintf(stderr, "line %d\r\n", i);
  } else if (mode == "odd") {
    std::fprintf(stderr, "%s\n", std::string(10000, 'x').c_str());
    std::fputs("\xff\xfe bad\n", stderr);
    std::fputs("last, unterminated", stderr);
  }
  std::fflush(stderr);
  ::close(2);
  for (;;) ::pause();
}
