/*
 * Runs the flag parser on argument lists and compares the values, the leftover arguments, the
 * error text and everything written to the output. The table tests go through one helper that
 * builds a fresh set for each case, so nothing carries over between cases; the help and usage
 * tests build sets of their own. One expected usage text serves both the error cases and the help
 * cases, so a changed flag or description has to be changed in the helper, in the help test and in
 * that text together.
 */
#include "host/flags.h"

#include <gtest/gtest.h>

namespace vorn::host {
namespace {

struct parsed {
  std::string listen, dir;
  bool noBrowser = false;
  std::vector<std::string> rest;
  std::string error;  // empty when parsing succeeded
  std::string output;
};

// Values are read whether or not parsing succeeded. They are copied into the result because the
// flag pointers end with `f` on return.
parsed parse(const std::vector<std::string>& args) {
  FlagSet f("Vorn");
  parsed p;
  f.SetOutput([&](std::string_view s) { p.output += s; });
  auto* listen = f.String("listen", "127.0.0.1:4281", "HTTP 监听地址");
  auto* dir = f.String("data-dir", "", "工作区数据目录");
  auto* nb = f.Bool("no-browser", false, "仅启动服务，不打开浏览器");
  auto st = f.Parse(args);
  p.listen = *listen;
  p.dir = *dir;
  p.noBrowser = *nb;
  p.rest = f.Args();
  if (!st) p.error = st.error().message();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  // A switch never takes the next argument: in "-no-browser extra -listen=x", "extra" ends the
  // flags, so "-listen=x" is left over and the address keeps its default. "--" is dropped from the
  // leftovers, while a lone "-" is kept as an ordinary argument.
  struct {
    std::vector<std::string> args;
    std::string listen, dir;
    bool noBrowser;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "127.0.0.1:4281", "", false, {}},
      {{"-listen=1.2.3.4:5", "--data-dir", "/d"}, "1.2.3.4:5", "/d", false, {}},
      {{"--listen", "-x"}, "-x", "", false, {}},  // a text flag takes the next argument whatever it is
      {{"-listen="}, "", "", false, {}},
      {{"-data-dir=a=b"}, "127.0.0.1:4281", "a=b", false, {}},
      {{"-no-browser", "extra", "-listen=x"}, "127.0.0.1:4281", "", true, {"extra", "-listen=x"}},
      {{"--no-browser=false"}, "127.0.0.1:4281", "", false, {}},
      {{"-no-browser=T", "--", "-listen=x"}, "127.0.0.1:4281", "", true, {"-listen=x"}},
      {{"-", "-no-browser"}, "127.0.0.1:4281", "", false, {"-", "-no-browser"}},
      {{"-listen=a", "-listen=b"}, "b", "", false, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.listen, c.listen);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.noBrowser, c.noBrowser);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

// Name order, not the order of registration: "data-dir" comes first although the helper adds
// "listen" before it. An empty text and a switch that is off show no default.
const char* const kUsage =
    "Usage of Vorn:\n"
    "  -data-dir string\n"
    "    \t工作区数据目录\n"
    "  -listen string\n"
    "    \tHTTP 监听地址 (default \"127.0.0.1:4281\")\n"
    "  -no-browser\n"
    "    \t仅启动服务，不打开浏览器\n";

TEST(FlagSetTest, ErrorsPrintTheMessageAndTheUsage) {
  // An undefined flag is reported with one dash and without its value, so "--nope=1" gives
  // "-nope"; a syntax error quotes the argument as written.
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"-no-browser="}, "invalid boolean value \"\" for -no-browser: parse error"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-no-browser", "-nope", "-listen=late"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.output, c.error + "\n" + kUsage);
  }
}

TEST(FlagSetTest, HelpPrintsOnlyTheUsage) {
  // Neither "h" nor "help" is registered below, which is what makes these a help request.
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    FlagSet f("Vorn");
    std::string out;
    f.SetOutput([&](std::string_view s) { out += s; });
    f.String("listen", "127.0.0.1:4281", "HTTP 监听地址");
    f.String("data-dir", "", "工作区数据目录");
    f.Bool("no-browser", false, "仅启动服务，不打开浏览器");
    auto st = f.Parse({arg});
    // Help comes back as a failed status, so a caller has to tell it from real errors by ErrHelp.
    ASSERT_FALSE(st) << arg;
    EXPECT_TRUE(st.error().Is(ErrHelp));
    EXPECT_EQ(out, kUsage);
  }
}

TEST(FlagSetTest, UsageOfShortNamesAndSwitchesOnByDefault) {
  FlagSet f("x");
  // A one-letter switch has its description on the same line after a tab. The second line of a
  // description is indented, and a switch that is on shows its default.
  f.Bool("v", true, "verbose\nand more");
  f.String("q", "say \"hi\"", "quote");
  EXPECT_EQ(f.Usage(),
            "Usage of x:\n"
            "  -q string\n    \tquote (default \"say \\\"hi\\\"\")\n"
            "  -v\tverbose\n    \tand more (default true)\n");
}

}  // namespace
}  // namespace vorn::host
