// Writing one plain field of the verified image back to the "bdinfo"
// partition: the MAC copy (the mac check's repair) or the signature slot
// (the signature store). Both lie behind every authenticated region.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>

#include "board/board.h"
#include "board/format/versions.h"
#include "board/log.h"
#include "board/platform/partition.h"
#include "owned.h"

namespace layout = bdinfo::layout;
namespace partition = bdinfo::partition;

namespace {

struct FieldPlace {
  size_t offset;
  size_t size;
};

FieldPlace place_of(bdinfo::PlainField field) {
  return field == bdinfo::PlainField::kMac
             ? FieldPlace{layout::kMacOffset, layout::kMacSize}
             : FieldPlace{layout::kSigSlotOffset, layout::kSigSlotSize};
}

// Bytes of the image that no authentication covers: from the end of the
// version-2 signed region to the end of the image at most.
constexpr size_t kMaxTailSize = layout::kImageSize - layout::kSignedSize;
constexpr size_t kChunkSize = 4096;

// How the first bytes of the image on flash compare with the verified ones.
enum class FlashMatch { kSame, kDiffers, kUnreadable };

// Compares the first `size` bytes of the image on `fd` (laid out as the
// loader reads it from `medium`) with those of `image`, read in chunks;
// kUnreadable when the device could not be read that far.
FlashMatch compare_with_flash(int fd, const partition::MediumInfo &medium,
                              const unsigned char *image, size_t size) {
  unsigned char chunk[kChunkSize];
  for (size_t done = 0; done < size;) {
    const size_t n = size - done < sizeof chunk ? size - done : sizeof chunk;
    if (!partition::read_image_at(fd, medium, done, chunk, n)) return FlashMatch::kUnreadable;
    if (memcmp(chunk, image + done, n) != 0) return FlashMatch::kDiffers;
    done += n;
  }
  return FlashMatch::kSame;
}

// Takes the exclusive advisory lock of the partition, waiting for another
// holder; released when the descriptor is closed.
bool lock_partition(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The unauthenticated tail of the image as flash holds it.
struct Tail {
  size_t from = 0;  // the first byte outside the authenticated region
  size_t size = 0;
  unsigned char bytes[kMaxTailSize] = {};

  unsigned char *at(size_t offset) { return bytes + (offset - from); }
};

// Re-reads the image on `fd` under the lock: the authenticated region must
// be the one of `verified`; the tail is kept. Keeps the reason when the
// write-back cannot go on.
bool reread_image(int fd, const partition::MediumInfo &medium, const unsigned char *verified,
                  Tail *tail, bdinfo::PendingLog *failure) {
  tail->from = layout::authenticated_size(layout::image_version(verified));
  if (tail->from == 0) return false;  // no verified image to write from
  tail->size = layout::kImageSize - tail->from;
  const FlashMatch match = compare_with_flash(fd, medium, verified, tail->from);
  if (match == FlashMatch::kUnreadable ||
      !partition::read_image_at(fd, medium, tail->from, tail->bytes, tail->size)) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "read from bdinfo failed");
    return false;
  }
  if (match == FlashMatch::kDiffers) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev",
                     "image on bdinfo changed since it was verified");
    return false;
  }
  return true;
}

// Whether `bytes` can be written over what flash holds at `place` on
// `medium` as they are: in place, without an erase. Keeps the reason when not.
bool writable_in_place(partition::Medium medium, const unsigned char *on_flash,
                       const unsigned char *bytes, size_t size, bdinfo::PendingLog *failure) {
  switch (medium) {
    case partition::Medium::kFile:
    case partition::Medium::kRam:
      return true;
    case partition::Medium::kReadOnly:
      BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "bdinfo is read-only");
      return false;
    case partition::Medium::kPageWrite:
      BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev",
                       "bdinfo is NAND flash, written in whole pages only");
      return false;
    case partition::Medium::kNor:
      break;
  }
  // Programming clears bits only. A bit that has to become 1 needs an erase
  // of its block, which also holds the signed image: never done here, as a
  // power cut during it would lose the board's identity.
  for (size_t j = 0; j < size; ++j) {
    if ((on_flash[j] & bytes[j]) != bytes[j]) {
      BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "bdinfo needs an erase to take the change");
      return false;
    }
  }
  return true;
}

// Writes `bytes` whole at `place`, then reads them back into the tail. Keeps
// a read-back that differs.
bool write_field(int fd, FieldPlace place, const unsigned char *bytes, Tail *tail,
                 bdinfo::PendingLog *failure) {
  if (!partition::write_at(fd, place.offset, bytes, place.size)) return false;
  if (!partition::seek_to(fd, place.offset) ||
      !partition::read_exact(fd, tail->at(place.offset), place.size) ||
      memcmp(tail->at(place.offset), bytes, place.size) != 0) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "read back from bdinfo differs");
    return false;
  }
  return true;
}

// The device step of the write-back. Under the partition's lock the image is
// read again from the descriptor that will be written, and only when its
// authenticated region is the verified one is the field written (unless
// flash holds those bytes already), and read back. The rest of the tail
// keeps what flash holds, so a change made meanwhile by another writer
// stays. On success the tail of `image` equals the image on flash. The
// reason of a failure goes to `failure`, to be logged once the descriptor
// is closed.
int write_under_lock(unsigned char *image, bdinfo::PlainField field, const unsigned char *bytes,
                     bdinfo::PendingLog *failure) {
  bdinfo::Fd fd(
      partition::open_descriptor(partition::kName, O_RDWR | O_SYNC | O_CLOEXEC, O_NOFOLLOW));
  if (!fd.valid()) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "write to bdinfo error");
    return -1;
  }
  if (!lock_partition(fd.get())) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "lock of bdinfo failed");
    return -1;
  }
  partition::MediumInfo info;
  if (!partition::query_medium(fd.get(), &info)) {
    BDINFO_DEFER_LOG(failure, "bdinfo_write_to_dev", "medium of bdinfo unknown");
    return -1;
  }
  Tail tail;
  if (!reread_image(fd.get(), info, image, &tail, failure)) return -1;
  const FieldPlace place = place_of(field);
  if (memcmp(tail.at(place.offset), bytes, place.size) != 0) {
    if (!writable_in_place(info.medium, tail.at(place.offset), bytes, place.size, failure) ||
        !write_field(fd.get(), place, bytes, &tail, failure)) {
      return -1;
    }
  }
  memcpy(image + tail.from, tail.bytes, tail.size);
  return 0;
}

// The device step of the write-back, named as in its log lines.
int bdinfo_write_to_dev(unsigned char *image, bdinfo::PlainField field,
                        const unsigned char *bytes) {
  bdinfo::PendingLog failure;
  const int result = write_under_lock(image, field, bytes, &failure);
  failure.log();
  return result;
}

}  // namespace

int __bdinfo_write(unsigned char *image,
                   bdinfo::PlainField field,  // NOLINT(bugprone-reserved-identifier)
                   const unsigned char *bytes) {
  if (bdinfo_write_to_dev(image, field, bytes) != 0) {
    BDINFO_LOG("__bdinfo_write", "write to bdinfo failed");
    return -1;
  }
  return 0;
}
