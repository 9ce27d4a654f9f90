// Makes the development set of a native build at configure time, with the
// factory's own key generation (tools/image/keygen.cpp): devset DIR writes
// the seven settings and, beside them, the private keys that the suites and
// the demo make images with.
#include <stdio.h>

#include <string>

#include "keygen.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: devset DIR\n", stderr);
    return 2;
  }
  std::string error;
  if (!bdimage::keygen(argv[1], argv[1], &error)) {
    fprintf(stderr, "devset: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
