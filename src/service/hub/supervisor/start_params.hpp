// What a start request asks for: the program to launch and its one argument.
#pragma once

#include <string>

namespace tamber::supervisor {

struct StartParams {
  std::string path;
  std::string arg;

  bool operator==(const StartParams&) const = default;
};

}  // namespace tamber::supervisor
