#include <cstdio>

#include "version.hpp"

int main() {
  std::printf("Tarnwick agent %s\n", tw::version);
  return 0;
}
