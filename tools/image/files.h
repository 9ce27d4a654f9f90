// The factory's files: each new file is written whole under a temporary
// name in its directory and published only once it is on the disk, so that
// no reader, crash or second writer ever sees part of one; every file is
// read whole.
#ifndef BDINFO_FILES_H
#define BDINFO_FILES_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace bdimage {

// How a new file takes its name.
enum class Publish {
  // Never over an existing entry of any kind (a batch's images, a
  // provisioning set).
  kNoReplace,
  // Over an existing regular file, as an output the user names does; never
  // over a symbolic link, a directory or anything else.
  kReplaceRegularFile,
};

struct NewFile {
  mode_t mode = 0644;
  // True: the file gets `mode` exactly; false: `mode` less the umask, as
  // any file a command creates.
  bool exact_mode = false;
  Publish publish = Publish::kNoReplace;
};

// Writes `size` bytes as the file `path`: a temporary file in the same
// directory, created afresh (O_EXCL, never through a symbolic link) under a
// random name, written in full, flushed to the disk, then given its name
// and the directory flushed too. On failure nothing is left behind and
// `path` is as it was. False with a message naming `path` in `error`.
bool write_new_file(const std::string &path, const void *bytes, size_t size, const NewFile &how,
                    std::string *error);

// write_new_file into the directory open as `dir` under `name` (a name
// alone, no path); `shown` names the file in messages.
bool write_new_file_at(int dir, const std::string &name, const std::string &shown,
                       const void *bytes, size_t size, const NewFile &how, std::string *error);

// Whether `name` is one write_new_file gives its temporary files (a dot,
// the name, a dot and twelve hex digits): one left behind tells of a writer
// that was killed, or of one still at work.
bool is_temporary_name(const std::string &name);

// Writes all `size` bytes to the descriptor `fd` (standard output), retrying
// short writes; false with a message naming `what`.
bool write_to(int fd, const void *bytes, size_t size, const std::string &what, std::string *error);

// Reads the whole file `path` into `text`, which holds no other copy of
// its bytes on any path out (a secret read into a Wiped string stays in
// that string's memory only); "-" reads standard input. False with a
// message naming `path`.
bool read_file(const std::string &path, std::string *text, std::string *error);

}  // namespace bdimage

#endif  // BDINFO_FILES_H
