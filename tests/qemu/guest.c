/*
 * bdinfo-guest: calls one board operation of the shipped library on the
 * device it runs on and prints the outcome, for the checks of guest.sh
 * inside the emulated kernel. Written in C against the public header only,
 * as any firmware program would use the library.
 *
 *   bdinfo-guest version          prints bdinfo_version()
 *   bdinfo-guest get NAME         prints the value of NAME; exit 1 when the
 *                                 call fails and left the buffer untouched,
 *                                 exit 2 when it failed but wrote into it
 *   bdinfo-guest list             prints the listing; exit 1 on failure
 *   bdinfo-guest check            prints bdinfo_check()
 *   bdinfo-guest check-uuid       prints bdinfo_check_uuid()
 *   bdinfo-guest signature FILE   prints bdinfo_signature() of the Base64
 *                                 text in FILE (one line)
 */
#include <stdio.h>
#include <string.h>

#include "bdinfo.h"

#define SENTINEL 0x5a

static int usage(void) {
  fputs("usage: bdinfo-guest version|get NAME|list|check|check-uuid|signature FILE\n", stderr);
  return 64;
}

static int get_value(const char *name) {
  char value[BDINFO_FIELD_SIZE + 1];
  for (size_t i = 0; i < sizeof value; ++i) value[i] = (char)SENTINEL;
  if (bdinfo_get_value(name, value) == 0) {
    /* The library terminates within BDINFO_FIELD_SIZE bytes; the extra
     * sentinel byte behind the field must stay as it was. */
    if (memchr(value, '\0', BDINFO_FIELD_SIZE) == NULL ||
        (unsigned char)value[BDINFO_FIELD_SIZE] != SENTINEL) {
      fputs("bdinfo-guest: value not terminated within its field\n", stderr);
      return 2;
    }
    printf("%s\n", value);
    return 0;
  }
  for (size_t i = 0; i < sizeof value; ++i) {
    if ((unsigned char)value[i] != SENTINEL) {
      fputs("bdinfo-guest: failed lookup wrote into the value buffer\n", stderr);
      return 2;
    }
  }
  return 1;
}

static int list(void) {
  static char listing[BDINFO_LIST_SIZE];
  if (bdinfo_list_entry(listing) != 0) return 1;
  fputs(listing, stdout);
  return 0;
}

static int signature(const char *path) {
  char text[1024];
  FILE *file = fopen(path, "r");
  if (file == NULL) {
    perror(path);
    return 64;
  }
  if (fgets(text, sizeof text, file) == NULL) text[0] = '\0';
  fclose(file);
  text[strcspn(text, "\n")] = '\0';
  printf("%d\n", bdinfo_signature(text));
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const char *op = argv[1];
  if (strcmp(op, "version") == 0 && argc == 2) {
    printf("%d\n", bdinfo_version());
    return 0;
  }
  if (strcmp(op, "get") == 0 && argc == 3) return get_value(argv[2]);
  if (strcmp(op, "list") == 0 && argc == 2) return list();
  if (strcmp(op, "check") == 0 && argc == 2) {
    printf("%d\n", bdinfo_check());
    return 0;
  }
  if (strcmp(op, "check-uuid") == 0 && argc == 2) {
    printf("%d\n", bdinfo_check_uuid());
    return 0;
  }
  if (strcmp(op, "signature") == 0 && argc == 3) return signature(argv[2]);
  return usage();
}
