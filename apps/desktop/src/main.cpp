// The window and its web view arrive with the application shell; until then the
// program only says what it is and exits cleanly.
#include <cstdio>

int main() {
  std::puts("Quorvel: the application shell is not built yet.");
  return 0;
}
