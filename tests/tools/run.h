// Running a command of the build as a person or a script would: its own
// process in the working directory of the test, with stdin fed from a text
// and stdout and stderr captured.
#ifndef BDINFO_TEST_RUN_H
#define BDINFO_TEST_RUN_H

#include <string>
#include <vector>

namespace bdtest {

struct Outcome {
  int status = -1;  // the exit status, or -1 when the command did not exit
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it to end. A non-zero
// `address_limit` is the program's address-space limit (RLIMIT_AS) in bytes.
Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                    const std::string &input = "", unsigned long long address_limit = 0);

// Runs the bdinfo command of the build.
Outcome run_cli(const std::vector<std::string> &args, const std::string &input = "",
                unsigned long long address_limit = 0);

}  // namespace bdtest

#endif  // BDINFO_TEST_RUN_H
