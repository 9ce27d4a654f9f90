// Loading the image through the shipped library: authentication by
// version, decryption, and the log lines of every failure; and the
// version-1 verification step itself, as the format archive builds it from
// the same source.
#include "board/format/loader.h"

#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bdinfo.h"
#include "images.h"
#include "log_capture.h"
#include "platform_files.h"
#include "sandbox.h"

namespace {

using namespace bdtest::layout;
using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

const char kRecords[] = "mac = 00:11:22:33:44:55\nfactory = 1\nfuuid = 0123456789ABCDEF\n";

const Lines kReadFailed = {"bdinfo:__bdinfo_read(N)read from bdinfo failed\n",
                           "bdinfo:bdinfo_read(N)error\n"};
const Lines kRsaVerify = {"bdinfo:bdinfo_sign_check(N)rsa verify error\n",
                          "bdinfo:bdinfo_read(N)sign check error\n"};
const Lines kMd5Mismatch = {"bdinfo:bdinfo_read(N)md5 check error\n"};
const Lines kMd5Decrypt = {"bdinfo:bdinfo_md5_check(N)decrypt error\n",
                           "bdinfo:bdinfo_read(N)md5 check error\n"};

class Loader : public testing::Test {
 protected:
  void SetUp() override {
    BDTEST_REQUIRE_SANDBOX();
    BDTEST_REQUIRE_KEYS();
    bdtest::reset_platform();
  }
};

// One image, a change to it, and what loading it must give.
struct Case {
  const char *name;
  int version;
  void (*change)(Bytes *image);
  int result;
  Lines log;
};

void flip(Bytes *image, size_t offset) { (*image)[offset] ^= 0x01; }

TEST_F(Loader, ResultAndLogLinesOfEachImage) {
  const Case cases[] = {
      {"v2 intact", 2, [](Bytes *) {}, 2, {}},
      {"v1 intact", 1, [](Bytes *) {}, 1, {}},
      {"v2 payload byte flipped", 2, [](Bytes *i) { flip(i, kPayloadOffset + 100); }, -1,
       kRsaVerify},
      {"v2 version byte flipped to 3", 2, [](Bytes *i) { (*i)[3] = 3; }, -1, {}},
      // Each byte of the version word counts: these are no version 2.
      {"v2 version word 0x01000002", 2, [](Bytes *i) { (*i)[0] = 1; }, -1, {}},
      {"v2 version word 0x00010002", 2, [](Bytes *i) { (*i)[1] = 1; }, -1, {}},
      {"v2 version word 0x00000102", 2, [](Bytes *i) { (*i)[2] = 1; }, -1, {}},
      {"v2 as version 6", 2, [](Bytes *i) { (*i)[3] = 6; }, -1, {}},
      {"v1 as version 5", 1, [](Bytes *i) { (*i)[3] = 5; }, -1, {}},
      {"v2 signature flipped", 2, [](Bytes *i) { flip(i, kSignatureOffset + 7); }, -1, kRsaVerify},
      {"v2 gap changed (not signed)", 2, [](Bytes *i) { flip(i, kGapOffset + 11); }, 2, {}},
      {"v2 mac and sig_slot changed",
       2,
       [](Bytes *i) {
         memset(i->data() + kMacOffset, 0xAB, 6);
         memset(i->data() + kSigSlotOffset, 0xCD, 128);
       },
       2,
       {}},
      {"v1 payload byte flipped", 1, [](Bytes *i) { flip(i, kPayloadOffset); }, -1, kMd5Mismatch},
      {"v1 gap changed (digested)", 1, [](Bytes *i) { flip(i, kGapOffset); }, -1, kMd5Mismatch},
      {"v1 unused signature half changed (digested)", 1,
       [](Bytes *i) { flip(i, kSignatureOffset + 127); }, -1, kMd5Mismatch},
      {"v1 md5 block over another digest", 1,
       [](Bytes *i) {
         // The md5 block of an image with other record text.
         const Bytes other = bdtest::make_image(1, "other = text\n");
         memcpy(i->data() + kMd5BlockOffset, other.data() + kMd5BlockOffset, 128);
       },
       -1, kMd5Mismatch},
      {"v1 md5 block not decryptable", 1,
       [](Bytes *i) { memset(i->data() + kMd5BlockOffset, 0xFF, 128); }, -1, kMd5Decrypt},
      {"v1 mac and sig_slot changed",
       1,
       [](Bytes *i) {
         memset(i->data() + kMacOffset, 0xAB, 6);
         memset(i->data() + kSigSlotOffset, 0xCD, 128);
       },
       1,
       {}},
      {"version 0", 2, [](Bytes *i) { memset(i->data(), 0, 4); }, -1, {}},
      {"short partition", 2, [](Bytes *i) { i->pop_back(); }, -1, kReadFailed},
      {"empty partition", 2, [](Bytes *i) { i->clear(); }, -1, kReadFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = bdtest::make_image(c.version, kRecords);
    c.change(&image);
    bdtest::install_partition(image);
    (void)bdtest::take_log();
    EXPECT_EQ(bdinfo_version(), c.result);
    EXPECT_EQ(bdtest::take_log_messages(), c.log);
  }
}

// Fills the stack below the caller's frame as a later call will find it:
// the byte at address a holds pattern[a % 16].
__attribute__((noinline)) void fill_stack(const unsigned char (&pattern)[MD5_DIGEST_LENGTH]) {
  volatile unsigned char area[16384];
  for (auto &byte : area) byte = pattern[reinterpret_cast<uintptr_t>(&byte) % sizeof pattern];
}

// The version-1 step itself: an md5 block matches only when it decrypts to
// the whole digest; fewer bytes never match, even where the rest of the
// digest already lies in the memory the block is decrypted into.
TEST_F(Loader, Md5BlockMatchesOnlyTheWholeDigest) {
  Bytes image = bdtest::make_image(1, kRecords);
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(image.data(), kMd5BlockOffset, digest);
  const std::string &pem = *bdtest::test_keys()->rsa_priv_pem;
  BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  RSA *key = PEM_read_bio_RSAPrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  struct Case {
    int length;   // of the digest's bytes the block decrypts to
    int changed;  // the one of them changed, or -1
    bdinfo::loader::Verdict verdict;
  } cases[] = {
      {16, -1, bdinfo::loader::Verdict::kAuthentic},
      {0, -1, bdinfo::loader::Verdict::kDigestMismatch},
      {1, -1, bdinfo::loader::Verdict::kDigestMismatch},
      {15, -1, bdinfo::loader::Verdict::kDigestMismatch},
      {16, 0, bdinfo::loader::Verdict::kDigestMismatch},
      {16, 15, bdinfo::loader::Verdict::kDigestMismatch},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, changed " + std::to_string(c.changed));
    unsigned char plain[MD5_DIGEST_LENGTH];
    memcpy(plain, digest, sizeof plain);
    if (c.changed >= 0) plain[c.changed] ^= 0x01;
    ASSERT_EQ(RSA_private_encrypt(c.length, plain, image.data() + kMd5BlockOffset, key,
                                  RSA_PKCS1_PADDING),
              128);
    fill_stack(digest);
    EXPECT_EQ(bdinfo::loader::verify_md5_block(image.data(), key), c.verdict);
  }
  RSA_free(key);
  // A key of another size than the 1,024 bits of the block is no key of
  // version 1: its output would not fit the block, which is not decrypted.
  bdinfo::RsaPtr other =
      bdinfo::loader::read_spki_public_key(NEW_RSA_PUB, sizeof NEW_RSA_PUB - 1, nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ(bdinfo::loader::verify_md5_block(image.data(), other.get()),
            bdinfo::loader::Verdict::kBlockUndecryptable);
}

// The version-2 payload step, into another buffer and in place (`in` and
// `out` the same buffer, which the step allows): both give AES-256-CBC
// without padding as libcrypto makes it, and decrypting in place gives the
// plaintext back, with the implicit cipher and with one fetched by the caller.
TEST_F(Loader, AesPayloadInPlaceAndApartGiveTheCipherText) {
  bdinfo::loader::AesKey key;
  const unsigned char key_passphrase[] = "key passphrase", iv_passphrase[] = "iv passphrase";
  bdinfo::loader::derive_aes_key(key_passphrase, sizeof key_passphrase - 1, iv_passphrase,
                                 sizeof iv_passphrase - 1, &key);
  Bytes plain(kPayloadSize);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + i / 251);
  Bytes expected(kPayloadSize);
  bdinfo::CipherCtxPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  ASSERT_TRUE(context);
  ASSERT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_set_padding(context.get(), 0), 1);
  ASSERT_EQ(EVP_EncryptUpdate(context.get(), expected.data(), &length, plain.data(),
                              static_cast<int>(kPayloadSize)),
            1);
  ASSERT_EQ(static_cast<size_t>(length), kPayloadSize);
  for (const EVP_CIPHER *cipher : {static_cast<const EVP_CIPHER *>(nullptr), EVP_aes_256_cbc()}) {
    SCOPED_TRACE(cipher == nullptr ? "implicit cipher" : "the caller's cipher");
    Bytes apart(kPayloadSize);
    bdinfo::loader::aes_payload(key, cipher, plain.data(), apart.data(), true);
    EXPECT_TRUE(apart == expected);
    Bytes in_place = plain;
    bdinfo::loader::aes_payload(key, cipher, in_place.data(), in_place.data(), true);
    EXPECT_TRUE(in_place == expected);
    bdinfo::loader::aes_payload(key, cipher, in_place.data(), in_place.data(), false);
    EXPECT_TRUE(in_place == plain);
  }
}

TEST_F(Loader, LogLinesAreErrorsOfTheCallersFacility) {
  openlog("loader-test", 0, LOG_LOCAL3);
  EXPECT_EQ(bdinfo_version(), -1);  // no partition, no file
  closelog();
  const std::vector<bdtest::LogLine> lines = bdtest::take_log();
  ASSERT_EQ(lines.size(), 2u);
  for (const bdtest::LogLine &line : lines) EXPECT_EQ(line.priority, LOG_LOCAL3 | LOG_ERR);
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});
}

TEST_F(Loader, NoPartitionAndNoFileFailsWithBothLines) {
  EXPECT_EQ(bdinfo_version(), -1);
  EXPECT_EQ(bdtest::take_log_messages(), kReadFailed);
}

TEST_F(Loader, BothVersionsGiveTheSameRecordText) {
  Bytes text[2];
  for (int version : {1, 2}) {
    bdtest::install_partition(bdtest::make_image(version, kRecords));
    ASSERT_EQ(bdinfo_version(), version);
    text[version - 1].assign(bdinfo_dec + kPayloadOffset, bdinfo_dec + kGapOffset);
    EXPECT_EQ(memcmp(bdinfo_dec + kGapOffset, bdinfo_ori + kGapOffset, BDINFO_SIZE - kGapOffset), 0)
        << "the raw tail is copied behind the payload";
  }
  EXPECT_EQ(text[0], text[1]);
  const std::string expected(kRecords);
  EXPECT_EQ(std::string(text[1].begin(), text[1].begin() + expected.size()), expected);
  EXPECT_EQ(text[1][expected.size()], 0);
}

// The public keys are parsed once per process and kept: a child forked
// after loads of both versions loads each version again, from the keys it
// inherited, and so do its parent and a child forked before any load of
// the other version. Every load still reads the image afresh.
TEST_F(Loader, ChildrenForkedAfterLoadsLoadBothVersions) {
  const Bytes images[2] = {bdtest::make_image(1, kRecords), bdtest::make_image(2, kRecords)};
  // In a child: each version in turn, the image on flash written before
  // each load; the exit status counts the loads that failed.
  const auto child_loads = [&images] {
    int failures = 0;
    for (int round = 0; round < 2; ++round) {
      for (int version : {2, 1}) {
        bdtest::install_partition(images[version - 1]);
        if (bdinfo_version() != version) ++failures;
      }
    }
    return failures;
  };
  const auto in_child = [&child_loads]() -> int {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      // _Exit: coverage builds turn _exit into exit(), whose destructors
      // would meet the parent's threads, which this child does not have.
      _Exit(child_loads());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  bdtest::install_partition(images[1]);
  ASSERT_EQ(bdinfo_version(), 2);
  EXPECT_EQ(in_child(), 0) << "after a version-2 load only";
  bdtest::install_partition(images[0]);
  ASSERT_EQ(bdinfo_version(), 1);
  EXPECT_EQ(in_child(), 0) << "after loads of both versions";
  // A changed image is still refused after the keys are kept.
  Bytes tampered = images[1];
  flip(&tampered, kPayloadOffset + 100);
  bdtest::install_partition(tampered);
  EXPECT_EQ(bdinfo_version(), -1);
  EXPECT_EQ(bdtest::take_log_messages(), kRsaVerify);
  EXPECT_EQ(child_loads(), 0) << "in the parent";
}

// Each way an image read whole is refused, after a good load of another
// image: no decrypted byte of the earlier load stays in bdinfo_dec.
TEST_F(Loader, FailedLoadLeavesTheRawImageInBothBuffers) {
  const struct {
    const char *name;
    int version;
    void (*change)(Bytes *image);
  } cases[] = {
      {"v2 payload flipped", 2, [](Bytes *i) { flip(i, kPayloadOffset); }},
      {"v1 payload flipped", 1, [](Bytes *i) { flip(i, kPayloadOffset); }},
      {"unknown version 3", 2, [](Bytes *i) { (*i)[3] = 3; }},
      {"version 0", 1, [](Bytes *i) { (*i)[3] = 0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::install_partition(bdtest::make_image(2, kRecords));
    ASSERT_EQ(bdinfo_version(), 2);
    Bytes image = bdtest::make_image(c.version, "other = 1\n");
    c.change(&image);
    bdtest::install_partition(image);
    ASSERT_EQ(bdinfo_version(), -1);
    EXPECT_EQ(Bytes(bdinfo_ori, bdinfo_ori + BDINFO_SIZE), image);
    EXPECT_EQ(Bytes(bdinfo_dec, bdinfo_dec + BDINFO_SIZE), image);
  }
}

TEST_F(Loader, ShortReadKeepsTheEarlierDecryptedBuffer) {
  bdtest::install_partition(bdtest::make_image(2, kRecords));
  ASSERT_EQ(bdinfo_version(), 2);
  const Bytes decrypted(bdinfo_dec, bdinfo_dec + BDINFO_SIZE);
  Bytes other = bdtest::make_image(2, "other = 1\n");
  other.resize(1000);
  bdtest::install_partition(other);
  ASSERT_EQ(bdinfo_version(), -1);
  EXPECT_EQ(Bytes(bdinfo_dec, bdinfo_dec + BDINFO_SIZE), decrypted);
  EXPECT_EQ(Bytes(bdinfo_ori, bdinfo_ori + 1000), other) << "the bytes read land in bdinfo_ori";
}

TEST_F(Loader, FallsBackToTheFileInTheWorkingDirectory) {
  bdtest::write_bytes("bdinfo", bdtest::make_image(1, kRecords));
  EXPECT_EQ(bdinfo_version(), 1);
  EXPECT_EQ(bdtest::take_log_messages(), Lines{});
}

// What a world-writable working directory may hold instead of the image: a
// FIFO nobody writes (an open to read would wait for ever), a symlink to an
// image elsewhere, a listed partition whose node is a FIFO. None is read;
// the load fails as a failed read does, at once. The stream of mtd_fopen
// refuses a FIFO too; it follows a symlink, as the caller's own fopen would.
TEST_F(Loader, PlantedFifosAndLinksAreNoImage) {
  struct Case {
    const char *name;
    void (*plant)();
    bool stream_opens;
  } cases[] = {
      {"FIFO as the working-directory file", [] { ASSERT_EQ(0, mkfifo("bdinfo", 0666)); }, false},
      {"symlink to an image as the working-directory file",
       [] {
         bdtest::write_bytes("/image-elsewhere", bdtest::make_image(2, kRecords));
         ASSERT_EQ(0, symlink("/image-elsewhere", "bdinfo"));
       },
       true},
      {"FIFO as the listed partition's node",
       [] {
         bdtest::set_proc_mtd("mtd3: 00010000 00001000 \"bdinfo\"\n");
         ASSERT_EQ(0, mkfifo("/dev/mtd3", 0666));
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bdtest::reset_platform();
    c.plant();
    alarm(10);  // a load that waits for ever ends the suite, failing it
    EXPECT_EQ(bdinfo_version(), -1);
    FILE *stream = mtd_fopen("bdinfo", "r");
    alarm(0);
    EXPECT_EQ(stream != nullptr, c.stream_opens);
    if (stream != nullptr) fclose(stream);
    EXPECT_EQ(bdtest::take_log_messages(), kReadFailed);
  }
}

TEST_F(Loader, StreamsAndDescriptorsStayAboveTheStandardOnes) {
  bdtest::write_bytes("bdinfo", bdtest::make_image(2, kRecords));
  // Each combination of closed standard descriptors: the lowest of them is
  // the lowest free descriptor.
  for (int closed = 1; closed < 8; ++closed) {
    SCOPED_TRACE("closed descriptors (bits of 0, 1, 2): " + std::to_string(closed));
    const int saved[] = {dup(0), dup(1), dup(2)};
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed & (1 << fd)) != 0) close(fd);
    }
    // The moved descriptor keeps what the mode asks: close-on-exec with
    // "e" only, and blocking.
    int flags[2][2] = {};  // per mode: descriptor flags, status flags
    int stream_fd[2] = {-1, -1};
    const char *const modes[2] = {"r", "re"};
    for (int m = 0; m < 2; ++m) {
      FILE *stream = mtd_fopen("bdinfo", modes[m]);
      if (stream == nullptr) continue;
      stream_fd[m] = fileno(stream);
      flags[m][0] = fcntl(stream_fd[m], F_GETFD);
      flags[m][1] = fcntl(stream_fd[m], F_GETFL);
      fclose(stream);
    }
    const int version = bdinfo_version();
    for (int fd = 0; fd <= 2; ++fd) dup2(saved[fd], fd);
    for (int fd : saved) close(fd);
    for (int m = 0; m < 2; ++m) {
      SCOPED_TRACE(modes[m]);
      EXPECT_GE(stream_fd[m], 3);
      EXPECT_EQ((flags[m][0] & FD_CLOEXEC) != 0, m == 1);
      EXPECT_EQ(flags[m][1] & O_NONBLOCK, 0);
    }
    EXPECT_EQ(version, 2);
  }
}

}  // namespace
