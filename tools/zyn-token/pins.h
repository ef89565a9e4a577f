// PINs for zyn-token: read from a file, an environment variable or the
// terminal without echo, and kept only in buffers that wipe themselves.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "secure.h"

// PinSource names the two options that may carry one PIN and the prompt
// used when neither is given.
struct PinSource {
  const char *file_option;  // "pin-file": the first line of a file
  const char *env_option;   // "pin-env": an environment variable
  const char *prompt;       // "User PIN", "Security officer PIN", ...
  const char *file_help;
  const char *env_help;
};

extern const PinSource kUserPin;
extern const PinSource kSoPin;
extern const PinSource kNewPin;

// PinOptions are the two options of source, for a command's option list.
std::vector<OptionSpec> PinOptions(const PinSource &source);

// ReadPin takes the PIN from the file or variable named in args, else asks on
// the terminal (twice when confirm is set); throws a Failure.
zyn::SecretBytes ReadPin(const Args &args, const PinSource &source, bool confirm = false);
