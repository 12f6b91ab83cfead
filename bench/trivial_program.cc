// The floor of the command benchmark: a C++ program that does nothing, linked with the
// libraries the command links (the shared libraries the static rules library depends on).
#include <cstdio>

int main() {
  std::fflush(stdout);
  return 0;
}
