// The commands of zyn-token: one table row each, with the options it takes
// and the text its --help prints (the man page is made from the same text).
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "pkcs11/pkcs11.h"
#include "token.h"

struct Command {
  const char *name;
  const char *synopsis;     // what follows the command name
  const char *summary;      // one line
  const char *description;  // a paragraph
  std::vector<OptionSpec> options;
  int (*run)(const Args &args);
};

// Commands lists every command in the order --help shows them.
const std::vector<Command> &Commands();

// Helpers the commands share.
Token OpenToken(const Args &args);
CK_SLOT_ID SlotOption(const Args &args);
std::vector<uint8_t> HexOption(const Args &args, const std::string &name);

// Token commands.
int RunSlots(const Args &args);
int RunInit(const Args &args);
int RunInitPin(const Args &args);
int RunChangePin(const Args &args);
// Object commands.
int RunList(const Args &args);
int RunImport(const Args &args);
int RunExport(const Args &args);
int RunDelete(const Args &args);
// File commands: they read the keystore folder and need no login.
int RunAudit(const Args &args);
int RunCheck(const Args &args);
