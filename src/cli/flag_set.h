// Command-line flags in the familiar single-dash syntax: -name, --name, -name=value, -name value.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mivra::cli {

// How a call to FlagSet::Parse ended.
struct FlagParse {
  // Parsed: all flags set; HelpRequested: -h or -help given; Failed: see `error`.
  enum class Outcome { Parsed, HelpRequested, Failed } outcome;
  std::string error;  // one-line error text when Failed, e.g. "flag needs an argument: -port"
};

// A named set of flags bound to caller-owned variables.
class FlagSet {
 public:
  // An empty set; `name` appears in the usage header "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Defines a text flag and stores `default_value` into *target.
  void Text(std::string* target, std::string name, std::string default_value, std::string usage);
  // Defines an integer flag and stores `default_value` into *target.
  void Integer(int* target, std::string name, int default_value, std::string usage);
  // Defines a boolean flag and stores `default_value` into *target.
  void Boolean(bool* target, std::string name, bool default_value, std::string usage);

  // Sets flags from `args` (without the program name) until the first non-flag argument or "--".
  FlagParse Parse(const std::vector<std::string>& args);
  // Writes the usage header and every flag, sorted by name, with its usage text and default.
  void PrintUsage(std::ostream& out) const;

  // The arguments left after the flags by the last successful Parse.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  // The name given at construction.
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  // One defined flag.
  struct Flag {
    std::variant<std::string*, int*, bool*> target;
    std::string_view type_name;  // placeholder after the name in the usage listing; empty for booleans
    std::string shown_default;   // default as listed in usage; empty when it is the zero value
    std::string usage;
  };

  // Adds `flag` under `name`; throws std::logic_error on a malformed or repeated name.
  void define(std::string name, Flag flag);
  // Stores `value` (absent: none given) into the flag; returns the error text, empty on success.
  static std::string setValue(std::string_view name, const Flag& flag, std::optional<std::string_view> value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace mivra::cli
