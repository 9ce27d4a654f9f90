/* A C11 program that uses the installed library through its one header:
 * prints the version of the image in the working directory and its "mac"
 * record. */
#include <bdinfo.h>
#include <stdio.h>

int main(void) {
  char mac[BDINFO_FIELD_SIZE];
  const int version = bdinfo_version();
  if (version < 0) {
    fputs("consumer: the image does not load\n", stderr);
    return 1;
  }
  if (bdinfo_get_value("mac", mac) != 0) {
    fputs("consumer: no mac record\n", stderr);
    return 1;
  }
  printf("version %d, mac %s\n", version, mac);
  return 0;
}
