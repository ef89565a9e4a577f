// Command-line arguments of zyn-token: "--name value", "--name=value" and
// "--flag", checked against the options each command accepts.
#pragma once

#include <map>
#include <string>
#include <vector>

struct OptionSpec {
  const char *name;   // without the leading "--"
  const char *value;  // placeholder of the value ("FILE"), null for a flag
  const char *help;
};

class Args {
 public:
  // Parse reads argv against specs; false with *error set on an unknown
  // option, a missing value or a value given to a flag.
  bool Parse(const std::vector<std::string> &argv, const std::vector<OptionSpec> &specs, std::string *error);

  bool Has(const std::string &name) const { return values_.count(name) != 0; }
  std::string Get(const std::string &name, const std::string &fallback = "") const;
  const std::vector<std::string> &Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};
