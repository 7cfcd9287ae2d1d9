#pragma once
// The command-line flag parser: the rules and messages users know from Go programs. A flag is
// written "-name" or "--name"; a text flag takes "-name=value" or "-name value"; a switch is on
// with "-name" and takes "-name=false"; "--" or the first argument that is no flag ends them.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vorn::host {

// Returned by Parse for "-h", "-help" (and their double-dash forms) when no such flag exists.
extern const platform::Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `name` appears in the usage header: "Usage of <name>:". Errors and usage go to standard
  // error unless another output is set.
  explicit FlagSet(std::string name);

  // The returned pointers stay valid as long as the set.
  std::string* String(const std::string& name, std::string value, std::string usage);
  bool* Bool(const std::string& name, bool value, std::string usage);

  // Parses `args` (without the program path). On a parse error the error line and the usage
  // are written to the output and the error is returned; on a help request only the usage.
  platform::Status Parse(const std::vector<std::string>& args);
  // What follows the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  void SetOutput(Output out) { out_ = std::move(out); }
  // "Usage of <name>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string defValue;  // as text: "false" for a switch that is off
    bool isBool = false;
    std::string text;
    bool on = false;
  };
  platform::Error fail(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  Output out_;
};

}  // namespace vorn::host
