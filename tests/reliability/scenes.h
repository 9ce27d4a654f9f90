// Boards and platforms shared by the reliability suites: a board in one of
// the states the board operations act on, put on the sandbox's flash, and
// the check that a run logged nothing but the lines the library may log,
// in the order it logs them.
#ifndef BDINFO_RELIABILITY_SCENES_H
#define BDINFO_RELIABILITY_SCENES_H

#include <string>
#include <vector>

namespace bdtest {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

// The chip identifier the boards below belong to, and another one.
extern const char kUuid[];
extern const char kOtherUuid[];
// Record text of a board bound to kUuid with mac 00:11:22:33:44:55, an
// hmac record and no factory record.
extern const char kRecords[];

// The debug token of a board with identifier `uuid` and kRecords.
std::string debug_token(const std::string &uuid);

// Puts an image of `version` with kRecords (plain mac field `mac`) on
// partition mtd3 and returns its bytes. Images are made once per version
// and mac.
Bytes put_board(int version, const std::string &mac = "00:11:22:33:44:55");

// Base64 text of 128 bytes, a signature for the sig_slot, and those bytes.
const std::string &signature_text();
const Bytes &signature_bytes();

// The bytes now on the partition installed by put_board.
Bytes flash();

// Checks `lines` (log messages with "(N)" for the line numbers) against the
// grammar of the library's log: each loader detail line is followed by its
// summary line, write-back lines come in their order, and only the
// operations allowed to log certain lines (`may_repair` for the mac line and
// the write-back) do. Returns an empty string or what is wrong.
std::string check_log(const Lines &lines, bool may_repair);

}  // namespace bdtest

#endif  // BDINFO_RELIABILITY_SCENES_H
