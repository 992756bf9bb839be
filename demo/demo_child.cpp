// The demo child: the program a default build of the service allows. It greets on standard
// error with its argument, then writes one line a second until it is stopped, so that a
// start, the logs and a stop can be seen end to end.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  std::fprintf(stderr, "Hello from the Tamber demo child, %s!\n", name.c_str());
  std::fprintf(stderr, "Writing a line every second until stopped.\n");
  std::fflush(stderr);
  for (unsigned long tick = 1;; ++tick) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "tick %lu\n", tick);
    std::fflush(stderr);
  }
}
