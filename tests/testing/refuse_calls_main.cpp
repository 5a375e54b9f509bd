// Runs a program on which the kernel refuses calls as some file systems do (see refused_calls.h):
//
//   murlo_refuse_calls CALL... -- PROGRAM [ARG...]
//
// CALL is no-replace-rename, hard-link, hard-link-by-rule or new-file. The program is exec'd, so
// its process is this one, and what it starts keeps the filter.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "refused_calls.h"

int main(int argc, char** argv) {
  using murlo::testing::RefusedCall;
  std::vector<RefusedCall> refused;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at) {
    const std::string_view call = argv[at];
    if (call == "no-replace-rename") {
      refused.push_back(RefusedCall::NoReplaceRename);
    } else if (call == "hard-link") {
      refused.push_back(RefusedCall::HardLink);
    } else if (call == "hard-link-by-rule") {
      refused.push_back(RefusedCall::HardLinkByRule);
    } else if (call == "new-file") {
      refused.push_back(RefusedCall::NewFile);
    } else {
      std::fprintf(stderr, "murlo_refuse_calls: no call named %s\n", argv[at]);
      return 2;
    }
  }
  if (refused.empty() || at + 1 >= argc) {
    std::fprintf(stderr, "usage: murlo_refuse_calls CALL... -- PROGRAM [ARG...]\n");
    return 2;
  }
  if (const std::string why = murlo::testing::refuse_calls(refused); !why.empty()) {
    std::fprintf(stderr, "murlo_refuse_calls: %s\n", why.c_str());
    return 1;
  }
  execv(argv[at + 1], argv + at + 1);
  std::fprintf(stderr, "murlo_refuse_calls: cannot run %s: %s\n", argv[at + 1],
               std::strerror(errno));
  return 127;
}
