/*
 * Checks the order in which getParamB consults its sources and how EnvName spells a variable. Each
 * fixture test parses a command line into a small app with one subcommand, sets variables as
 * needed and compares the value and its "was set" mark. initConfig is not called here, so the
 * configuration file plays no part.
 */
#include "backend/cmd/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

namespace dirvane::cmd {
namespace {

class GetParamBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without capture_default_str the option would have no default text, and the "8080" expected
    // below would come back empty.
    app_.add_option("-p,--port", port_, "port")->capture_default_str();
    app_.add_flag("--disable-exec", disable_exec_, "switch");
    sub_ = app_.add_subcommand("sub", "a sub-command");
    // Lets the subcommand pass an option it does not know, here -p, up to the parent.
    sub_->fallthrough();
    // The environment belongs to the whole process, so values from outside or from an earlier test
    // must go.
    unsetenv("DV_PORT");
    unsetenv("DV_DISABLE-EXEC");
  }
  void TearDown() override {
    unsetenv("DV_PORT");
    unsetenv("DV_DISABLE-EXEC");
  }
  void Parse(std::vector<std::string> args) {
    // CLI11 takes a vector of arguments last one first.
    std::reverse(args.begin(), args.end());
    app_.parse(args);
  }

  CLI::App app_;
  CLI::App* sub_ = nullptr;
  std::string port_ = "8080";
  bool disable_exec_ = false;
};

TEST_F(GetParamBTest, CommandLineBeatsEnvironmentBeatsDefault) {
  Parse({});
  EXPECT_EQ(getParamB(Flags(&app_), "port"), std::make_pair(std::string("8080"), false));
  setenv("DV_PORT", "9000", 1);
  EXPECT_EQ(getParamB(Flags(&app_), "port"), std::make_pair(std::string("9000"), true));
  setenv("DV_PORT", "", 1);
  EXPECT_EQ(getParamB(Flags(&app_), "port"), std::make_pair(std::string("8080"), false));
}

TEST_F(GetParamBTest, GivenFlagWinsOverEnvironment) {
  setenv("DV_PORT", "9000", 1);
  Parse({"--port", "7000"});
  EXPECT_EQ(getParamB(Flags(&app_), "port"), std::make_pair(std::string("7000"), true));
}

TEST_F(GetParamBTest, SwitchIsSetWheneverGivenWhateverItsValue) {
  // The flag still counts as given once, and that count is what Changed looks at.
  Parse({"--disable-exec=false"});
  EXPECT_TRUE(getParamB(Flags(&app_), "disable-exec").second);
}

TEST_F(GetParamBTest, SwitchFromEnvironmentWithFalseIsStillSet) {
  Parse({});
  EXPECT_FALSE(getParamB(Flags(&app_), "disable-exec").second);
  setenv("DV_DISABLE-EXEC", "false", 1);
  EXPECT_TRUE(getParamB(Flags(&app_), "disable-exec").second);
}

TEST_F(GetParamBTest, SubCommandSeesPersistentFlagsOfItsParent) {
  Parse({"sub", "-p", "81"});
  EXPECT_EQ(getParamB(Flags(sub_), "port"), std::make_pair(std::string("81"), true));
}

TEST(EnvNameTest, UpperCaseDotsBecomeUnderscoresDashesStay) {
  EXPECT_EQ(EnvName("database"), "DV_DATABASE");
  EXPECT_EQ(EnvName("auth.method"), "DV_AUTH_METHOD");
  EXPECT_EQ(EnvName("disable-exec"), "DV_DISABLE-EXEC");
}

}  // namespace
}  // namespace dirvane::cmd
