/*
 * Prepares the boards the reliability suites run on and judges what a run logged. put_board makes
 * an image from the fixed record text, keeps it for later calls and installs it; after the
 * operation under test, flash reads the partition back for comparison. The signature text is
 * encoded from the signature bytes, so what a suite passes in agrees with what it expects on
 * flash. check_log walks the log lines in order and stops at the first one that breaks the
 * grammar.
 */
#include "scenes.h"

#include <map>
#include <utility>

#include "images.h"
#include "platform_files.h"

namespace bdtest {

// The newline belongs to the text; the fuuid record below holds the same 32 characters without it.
const char kUuid[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV\n";
const char kOtherUuid[] = "FEDCBA9876543210FEDCBA9876543210\n";
const char kRecords[] =
    "mac = 00:11:22:33:44:55\n"
    "fuuid = 0123456789ABCDEFGHIJKLMNOPQRSTUV\n"
    "hmac = 5f0e9c2a7b14d3e8\n"
    "model = a b c\n";

// The second argument repeats the hmac record of kRecords, so the two must change together.
std::string debug_token(const std::string &uuid) { return debug_token(uuid, "5f0e9c2a7b14d3e8"); }

Bytes put_board(int version, const std::string &mac) {
  static std::map<std::pair<int, std::string>, Bytes> made;
  // A first request inserts empty bytes, which mark the image as not made yet.
  Bytes &image = made[{version, mac}];
  if (image.empty()) image = make_image(version, kRecords, mac);
  install_partition(image);
  return image;
}

const Bytes &signature_bytes() {
  static const Bytes bytes = [] {
    Bytes b(layout::kSigSlotSize);
    // The cast keeps the low eight bits: byte 0 is 3, byte 9 is 264 - 256 = 8.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 29 + 3);
    return b;
  }();
  return bytes;
}

const std::string &signature_text() {
  static const std::string text = base64(signature_bytes());
  return text;
}

Bytes flash() { return read_bytes("/dev/mtd3"); }

std::string check_log(const Lines &lines, bool may_repair) {
  auto line = [](const char *function, const char *text) {
    return std::string("bdinfo:") + function + "(N)" + text + "\n";
  };
  const std::string read_failed = line("__bdinfo_read", "read from bdinfo failed");
  const std::string read_error = line("bdinfo_read", "error");
  const std::string sign_error = line("bdinfo_read", "sign check error");
  const std::string md5_error = line("bdinfo_read", "md5 check error");
  const std::map<std::string, std::string> detail_to_summary = {
      {read_failed, read_error},
      {line("bdinfo_sign_check", "BIO new mem failed"), sign_error},
      {line("bdinfo_sign_check", "get public key error"), sign_error},
      {line("bdinfo_sign_check", "rsa verify error"), sign_error},
      {line("bdinfo_md5_check", "BIO new mem failed"), md5_error},
      {line("bdinfo_md5_check", "get public key error"), md5_error},
      {line("bdinfo_md5_check", "decrypt error"), md5_error},
  };
  const std::string mac_error = line("bdinfo_check", "mac addr error");
  const std::string open_error = line("bdinfo_write_to_dev", "write to bdinfo error");
  const std::string write_failed = line("__bdinfo_write", "write to bdinfo failed");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    const auto detail = detail_to_summary.find(l);
    if (detail != detail_to_summary.end()) {
      if (i + 1 == lines.size() || lines[i + 1] != detail->second) {
        return "line " + std::to_string(i) + " " + l + " without its summary line";
      }
      // The summary is consumed with its detail line. Reached on its own, a read or sign summary
      // counts as unexpected.
      ++i;
    } else if (l == md5_error || (may_repair && (l == mac_error || l == write_failed))) {
      // A digest mismatch has no detail line; the mac line and a failed
      // write stand alone.
    } else if (may_repair && l == open_error) {
      if (i + 1 == lines.size() || lines[i + 1] != write_failed) {
        return "write-back open error without its second line";
      }
      ++i;
    } else {
      return "unexpected line " + std::to_string(i) + ": " + l;
    }
  }
  return std::string();
}

}  // namespace bdtest
