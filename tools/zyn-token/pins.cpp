/*
 * Obtains a PIN for a command from a file, an environment variable or the terminal, tried in that
 * order. ReadPin picks the source from the options that a PinSource names, and whichever source is
 * used, Take cuts the text down to its first line. A source that was named but cannot be read is a
 * Failure, not a reason to try the next one.
 */
#include "pins.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "token.h"

const PinSource kUserPin = {"pin-file", "pin-env", "User PIN", "read the user PIN from the first line of FILE",
                            "read the user PIN from the environment variable VAR"};
const PinSource kSoPin = {"so-pin-file", "so-pin-env", "Security officer PIN",
                          "read the security officer PIN from the first line of FILE",
                          "read the security officer PIN from the environment variable VAR"};
const PinSource kNewPin = {"new-pin-file", "new-pin-env", "New PIN", "read the new PIN from the first line of FILE",
                           "read the new PIN from the environment variable VAR"};

namespace {

// Upper limit on what is read from a file or the terminal; an environment variable is not bound by
// it.
constexpr size_t kMaxPinText = 256;

// Take copies the first line of text (up to a newline) into a wiped buffer.
zyn::SecretBytes Take(const char *text, size_t len) {
  const char *end = static_cast<const char *>(memchr(text, '\n', len));
  size_t n = end != nullptr ? static_cast<size_t>(end - text) : len;
  // Files with Windows line ends would otherwise add a byte to the PIN: "abc\r\n" gives n = 4 and
  // then 3.
  if (n > 0 && text[n - 1] == '\r') n--;
  zyn::SecretBytes pin(n);
  if (n > 0) memcpy(pin.data(), text, n);
  return pin;
}

zyn::SecretBytes FromFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot read the PIN file " + path + ": " + strerror(errno)};
  zyn::Secret<kMaxPinText> text;
  ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n < 0) throw Failure{"cannot read the PIN file " + path + ": " + strerror(errno)};
  return Take(reinterpret_cast<const char *>(text.data()), static_cast<size_t>(n));
}

// Talks to /dev/tty rather than stdin and stdout, so the prompt works while export writes its
// output to a pipe.
zyn::SecretBytes FromTerminal(const char *prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Failure{std::string("no PIN given and no terminal to ask on: use --pin-file or --pin-env")};
  struct termios saved, quiet;
  // If the settings cannot be read, they are neither changed nor restored.
  bool echo_off = tcgetattr(fd, &saved) == 0;
  if (echo_off) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards anything typed before the prompt.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string ask = std::string(prompt) + ": ";
  (void)!write(fd, ask.data(), ask.size());
  zyn::Secret<kMaxPinText> text;
  size_t n = 0;
  char c;
  while (n < text.size() && read(fd, &c, 1) == 1 && c != '\n') text.bytes[n++] = static_cast<uint8_t>(c);
  // Must run before fd is closed, or the user's shell would be left without echo.
  if (echo_off) tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
  return Take(reinterpret_cast<const char *>(text.data()), n);
}

bool Same(const zyn::SecretBytes &a, const zyn::SecretBytes &b) {
  // The size test comes first, so the comparison never reads past the shorter PIN.
  return a.size() == b.size() && zyn::ConstantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace

std::vector<OptionSpec> PinOptions(const PinSource &source) {
  return {{source.file_option, "FILE", source.file_help}, {source.env_option, "VAR", source.env_help}};
}

zyn::SecretBytes ReadPin(const Args &args, const PinSource &source, bool confirm) {
  const std::string file = source.file_option, env = source.env_option;
  if (args.Has(file)) return FromFile(args.Get(file));
  if (args.Has(env)) {
    const char *value = getenv(args.Get(env).c_str());
    if (value == nullptr) throw Failure{"the environment variable " + args.Get(env) + " is not set"};
    return Take(value, strlen(value));
  }
  zyn::SecretBytes pin = FromTerminal(source.prompt);
  // Reached only for a typed PIN; a PIN from a file or variable has already been returned, so
  // confirm has no effect on it.
  if (confirm) {
    zyn::SecretBytes again = FromTerminal((std::string(source.prompt) + " again").c_str());
    if (!Same(pin, again)) throw Failure{"the two PINs differ"};
  }
  return pin;
}
