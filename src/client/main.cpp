#include <cstdio>

int main() {
  std::puts("brindlex-pty 0.4.0");
  return 0;
}
