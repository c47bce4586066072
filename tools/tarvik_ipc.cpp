// tarvik-ipc: drives the core from a shell (tests and reviewers).
#include <cstdio>
int main() {
  std::puts("ERR tarvik-ipc is not built yet.");
  return 1;
}
