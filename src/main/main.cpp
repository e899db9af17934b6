#include <cstdio>

int main() {
  // The window arrives with the application shell; until then the program only says so.
  std::puts("Velarion: the window is not built yet.");
  return 0;
}
