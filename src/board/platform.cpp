// The device facts the library reads besides the image.
#include "board/platform.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "owned.h"

// Any failure of access counts as absent, an unsearchable directory included.
bool bdinfo::platform::marker_present(const char *path) { return access(path, F_OK) == 0; }

int bdinfo::platform::read_flash_uuid(char (&uuid)[BDINFO_FIELD_SIZE]) {
  memset(uuid, 0, sizeof uuid);
  bdinfo::FilePtr file(fopen(kFlashUuidPath, "re"));
  if (!file) return -1;
  // A short count is the end of the text, or a read error.
  if (fread(uuid, 1, sizeof uuid - 1, file.get()) < sizeof uuid - 1 && ferror(file.get())) {
    return -1;
  }
  return static_cast<int>(strlen(uuid));
}
