// zyn-token: creates and manages the tokens of libpyl8zyns_64 through the
// library's own PKCS#11 interface, and reads its keystore and audit files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "commands.h"
#include "pins.h"

namespace {

// Status when a command throws Failure, which includes a bad value found by SlotOption or
// HexOption while the command runs.
constexpr int kExitFailure = 1;
// Status for mistakes that main finds before the command runs: no command, an unknown one, bad
// options or a stray argument.
constexpr int kExitUsage = 2;

// These are not in the rows of the command table. main adds them for parsing and PrintCommandHelp
// prints them after the command's own, so a new common option needs an entry only here.
const std::vector<OptionSpec> kCommonOptions = {
    {"module", "PATH", "the token library to load (default: the one installed beside zyn-token)"},
    {"root", "DIR", "folder of the keystore and audit files (default: ZYN_PKCS11_ROOT, else the current directory)"},
    {"help", nullptr, "print this help"},
};

// Takes a by value, so the shared lists such as kSlot stay unchanged when they are extended. The
// order is kept, which is the order the help shows. Duplicates are not removed, and Args::Parse
// uses the first entry with a matching name.
std::vector<OptionSpec> With(std::vector<OptionSpec> a, const std::vector<OptionSpec> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<OptionSpec> kSlot = {{"slot", "N", "the slot: 0 (plain) or 1 (FIPS)"}};
// Shared by list, export and delete. import spells out its own label and id, because there they
// describe the new objects instead of choosing existing ones.
const std::vector<OptionSpec> kSelect = {
    {"label", "TEXT", "objects with this label"},
    {"id", "HEX", "objects with this ID (hexadecimal)"},
    {"class", "CLASS", "objects of this class: cert, pubkey, privkey, secret or data"}};

void PrintOptions(FILE *out, const std::vector<OptionSpec> &options) {
  for (const OptionSpec &o : options) {
    // A flag has a null value and shows its name alone. The left column is padded to 22
    // characters; a longer entry is not cut but pushes its help text to the right.
    std::string left = std::string("--") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
    fprintf(out, "  %-22s %s\n", left.c_str(), o.help);
  }
}

void PrintCommandHelp(FILE *out, const Command &c) {
  fprintf(out, "Usage: zyn-token %s %s\n\n%s\n\n%s\n\nOptions:\n", c.name, c.synopsis, c.summary, c.description);
  PrintOptions(out, c.options);
  PrintOptions(out, kCommonOptions);
}

void PrintHelp(FILE *out) {
  fprintf(out,
          "Usage: zyn-token COMMAND [OPTIONS]\n\n"
          "Creates and manages the tokens of libpyl8zyns_64: slot 0 (plain) and slot 1 (FIPS).\n"
          "PINs are asked for on the terminal without echo, or read with --pin-file/--pin-env\n"
          "(--so-pin-..., --new-pin-... for the other PINs). Exit status: 0 on success, 1 when\n"
          "the command failed, 2 for a usage error.\n\nCommands:\n");
  for (const Command &c : Commands()) fprintf(out, "  %-12s %s\n", c.name, c.summary);
  fprintf(out, "\nRun 'zyn-token COMMAND --help' for the options of a command.\n");
}

// Only the exact name matches, not a prefix. The pointer leads into the static table of Commands,
// so it stays valid for the rest of the program.
const Command *FindCommand(const std::string &name) {
  for (const Command &c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

const std::vector<Command> &Commands() {
  // The table is built on the first call, which main makes after this file's global lists are
  // initialized; a call from another file's static initializer could find kSlot or kSelect not yet
  // built. The initializers follow the field order of Command: name, synopsis, summary,
  // description, options, run. A new command needs a row here and a run function declared in
  // commands.h.
  static const std::vector<Command> commands = {
      {"slots",
       "",
       "List the slots and their tokens with their flags.",
       "Shows each slot's description, its token's label, manufacturer, model, serial number, flags and PIN "
       "lengths. Needs no PIN.",
       {},
       RunSlots},
      {"init", "--slot N --label TEXT", "Create a token: a new keystore with a security officer PIN.",
       "Erases the slot's keystore, if any (its security officer PIN is then needed), and creates a new one with "
       "the label and the security officer PIN given. The user PIN is set next with init-pin.",
       With(With(kSlot, {{"label", "TEXT", "the token label (at most 32 bytes)"}}), PinOptions(kSoPin)), RunInit},
      {"init-pin", "--slot N", "Set the user PIN (the security officer logs in).",
       "Logs in as security officer and sets the user PIN of the token, which must exist (init).",
       With(With(kSlot, PinOptions(kSoPin)), PinOptions(kUserPin)), RunInitPin},
      {"change-pin", "--slot N [--so]", "Change the user PIN, or with --so the security officer PIN.",
       "Logs in with the current PIN (--pin-... or --so-pin-...) and replaces it with the new one (--new-pin-...).",
       With(With(With(With(kSlot, {{"so", nullptr, "change the security officer PIN"}}), PinOptions(kUserPin)),
                 PinOptions(kSoPin)),
            PinOptions(kNewPin)),
       RunChangePin},
      {"list", "--slot N", "List the token's objects (the user logs in).",
       "Logs in as user and lists every object with its class, key type, size in bits, label, ID and flags "
       "(tok token, prv private, sen sensitive, ext extractable, mod modifiable, and the usages enc, dec, sig, "
       "vfy, wrp, unw, der). --label, --id and --class narrow the list.",
       With(With(kSlot, kSelect), PinOptions(kUserPin)), RunList},
      {"import", "--slot N --file FILE [--label TEXT] [--id HEX]",
       "Import a certificate, a public key or a private key from PEM or DER.",
       "Reads an X.509 certificate, a public key (SubjectPublicKeyInfo) or an unencrypted private key (RSA, EC or "
       "DSA; PKCS#8 or the traditional form) and stores it as token objects. A private key is stored with its "
       "public key beside it. The ID defaults to the SHA-1 of the public key, so a certificate and its key share "
       "it. Private keys are private, sensitive and not extractable.",
       With(With(kSlot, {{"file", "FILE", "the PEM or DER file"},
                         {"label", "TEXT", "the label of the new objects (default: the file name)"},
                         {"id", "HEX", "the ID of the new objects"}}),
            PinOptions(kUserPin)),
       RunImport},
      {"export", "--slot N (--label TEXT | --id HEX) [--out FILE] [--der]", "Export a certificate or a public key.",
       "Writes the one certificate or public key that matches, as PEM (or DER with --der), to FILE or standard "
       "output. Private and secret keys are never exported.",
       With(With(kSlot, kSelect), With({{"out", "FILE", "write to FILE instead of standard output"},
                                        {"der", nullptr, "write DER instead of PEM"}},
                                       PinOptions(kUserPin))),
       RunExport},
      {"delete", "--slot N (--label TEXT | --id HEX) [--class CLASS]", "Delete objects.",
       "Logs in as user and destroys every object that matches; fails when none does.",
       With(With(kSlot, kSelect), PinOptions(kUserPin)), RunDelete},
      {"audit", "[--slot N] [--function NAME] [--result NAME]", "Show the audit file as a table.",
       "Reads Slot0.aud and Slot1.aud (or one of them with --slot, or --file) from the keystore folder and prints "
       "time, slot, label, role, user, function and result of each record. --function and --result keep the "
       "records whose function or result is the name given (C_Login, PIN_INCORRECT, ...).",
       With(kSlot, {{"function", "NAME", "only records of this function"},
                    {"result", "NAME", "only records with this result"},
                    {"file", "FILE", "read this audit file"}}),
       RunAudit},
      {"check", "[--slot N | --file FILE]", "Check a keystore file without logging in.",
       "Checks the header (magic, format version, GUID, times, object count, PIN marks), the file digest and, when "
       "a PIN is given (--pin-... for the user, --so-pin-... for the security officer), the PIN and the seal, "
       "and says what is wrong. Reads the file only: no login, no audit record, no change to the failure "
       "counters. Without --slot or --file both slots' keystores in the keystore folder are checked.",
       With(With(With(kSlot, {{"file", "FILE", "check this keystore file"}}), PinOptions(kUserPin)),
            PinOptions(kSoPin)),
       RunCheck},
  };
  return commands;
}

Token OpenToken(const Args &args) { return Token(args.Has("module") ? args.Get("module") : DefaultLibraryPath()); }

// Turns --slot into a number or throws Failure. It does not check that the slot exists: "7" is
// returned as 7. Commands where --slot is optional must ask Has first, as a missing option throws
// here.
CK_SLOT_ID SlotOption(const Args &args) {
  if (!args.Has("slot")) throw Failure{"--slot N is needed (zyn-token slots lists them)"};
  std::string text = args.Get("slot");
  char *end = nullptr;
  unsigned long slot = strtoul(text.c_str(), &end, 10);
  // strtoul gives 0 for empty text and wraps a negative number to a huge one, so both are refused
  // by looking at the text. For "1x" end stops at the x, which refuses trailing characters.
  if (text.empty() || *end != '\0' || text[0] == '-') throw Failure{"--slot needs a number, not '" + text + "'"};
  return slot;
}

// Reads two digits per byte, so "01ff" gives the bytes 1 and 255. A missing option reads as empty
// text and gives an empty vector, not an error.
std::vector<uint8_t> HexOption(const Args &args, const std::string &name) {
  std::string text = args.Get(name);
  std::vector<uint8_t> out;
  if (text.size() % 2 != 0) throw Failure{"--" + name + " needs an even number of hexadecimal digits"};
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long byte = strtoul(pair, &end, 16);
    // strtoul alone would accept a blank or a sign in front, as in "+1", so the first character
    // must itself be a digit. A bad second character, as in "1g", leaves end short of the
    // terminating zero.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) {
      throw Failure{"--" + name + " needs hexadecimal digits, not '" + text + "'"};
    }
    out.push_back(static_cast<uint8_t>(byte));
  }
  return out;
}

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0) {
    // Help that was asked for is normal output with status 0. Without arguments the same text goes
    // to stderr as a usage error.
    PrintHelp(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  const Command *command = FindCommand(argv[1]);
  if (command == nullptr) {
    fprintf(stderr, "zyn-token: unknown command '%s' (zyn-token --help lists them)\n", argv[1]);
    return kExitUsage;
  }
  Args args;
  std::string error;
  // The check of argc above guarantees that argv + 2 is not past the end of the arguments. The
  // merged option list is a temporary that lasts just for this call, which is enough because Parse
  // keeps names and values but no pointers to the specs.
  if (!args.Parse(std::vector<std::string>(argv + 2, argv + argc), With(command->options, kCommonOptions), &error)) {
    fprintf(stderr, "zyn-token %s: %s (zyn-token %s --help)\n", command->name, error.c_str(), command->name);
    return kExitUsage;
  }
  // Help comes before the check for stray arguments and before anything runs, so it needs neither
  // a slot nor a PIN. Parsing has come first, though, so an unknown option beside --help is still
  // a usage error.
  if (args.Has("help")) {
    PrintCommandHelp(stdout, *command);
    return 0;
  }
  // No command takes positional arguments, so a forgotten "--" is reported here instead of being
  // ignored.
  if (!args.Positional().empty()) {
    fprintf(stderr, "zyn-token %s: unexpected argument '%s'\n", command->name, args.Positional()[0].c_str());
    return kExitUsage;
  }
  // Set before the command runs, so that code reading the variable during the command sees the
  // option. The last argument, 1, lets --root replace a value inherited from the environment.
  if (args.Has("root")) setenv("ZYN_PKCS11_ROOT", args.Get("root").c_str(), 1);
  // Commands report errors by throwing Failure, and its message is printed here behind the command
  // name. Other exception types are not caught.
  try {
    return command->run(args);
  } catch (const Failure &f) {
    fprintf(stderr, "zyn-token %s: %s\n", command->name, f.message.c_str());
    return kExitFailure;
  }
}
