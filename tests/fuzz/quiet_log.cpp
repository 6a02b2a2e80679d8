// Linked into every fuzz target: the target's standard error is discarded, so
// the server's log lines go nowhere while libFuzzer's own reports and the
// sanitizers' still show. Parsers that log what they read (the rule-file
// parser's "[DEBUG-PARSER]" lines, for one) would otherwise bury those reports
// under lines for every input.
//
// libFuzzer calls this before it reads its flags, so the flag added here
// counts like one given on the command line (which still wins when given
// there: "-close_fd_mask=0" brings the log lines back while debugging).
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char quiet[] = "-close_fd_mask=2";
  args.assign(*argv, *argv + *argc);
  // Flags come before corpus directories, and a later one overrides an
  // earlier one: placed right after the program name, a mask given on the
  // command line still takes effect.
  args.insert(args.begin() + 1, quiet);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
