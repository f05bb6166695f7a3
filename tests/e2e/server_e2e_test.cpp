// The vantor-server binary from the outside: options, refusals, logging,
// state file, signals and the download child.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "testutil/files.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace {

using vantor::test::Exists;
using vantor::test::Node;
using vantor::test::Process;
using vantor::test::ReadFile;

// Exact usage text the server must print: the help tests compare standard output with it byte for
// byte, and the refusal tests only require it to appear somewhere in standard output.
const char kUsage[] =
    "Usage: vantor-server [OPTION] ... \n"
    "  --path=PATH             [MUST] Hotpush files will be storaged here\n"
    "  --storage_total=NUM     [MUST] Max storage size, MB\n"
    "  --log_level=NUM         Log level, must be 0: debug, 1: info, 2: warning, 3: error\n"
    "  --log=LOG_PATH          The log will be written in this path\n"
    "  --mac=MAC               The mac of router/IDC identified the router/IDC\n"
    "  --nic=NIC               The nic name of the router/IDC, for example: eth0\n"
    "  --nat=NAT               Assign nat type of the router/IDC, must be follows: \n"
    "                            0: Open-FullCone\n"
    "                            1: FullCone\n"
    "                            2: Restricted or Open-Restricted\n"
    "                            3: PortRestricted or Open-PortRestricted\n"
    "                            4: Symmetric or Open-Symmetric\n"
    "                            5: Unknown nat type\n"
    "  --upnp_port=NUM         Port mapping of UPnP\n"
    "  --upload_bw=NUM         Max upload speed, MB\n"
    "  -h, --help              Print this message and exit\n"
    "  -v, --version           Print the version number of make and exit\n";

}  // namespace

TEST(ServerCommandLine, HelpAndVersion) {
  // Both spellings of help must exit 0 and print nothing but the usage text.
  for (const char* opt : {"--help", "-h"}) {
    Process p;
    EXPECT_EQ(p.RunToExit({opt}), 0);
    EXPECT_EQ(p.Stdout(), kUsage);
  }
  {
    // Options are handled in order: -h ends parsing before the bad option.
    Process p;
    EXPECT_EQ(p.RunToExit({"-h", "--bogus"}), 0);
    EXPECT_EQ(p.Stdout(), kUsage);
  }
  // The expected version line is the version, then the compiler version, then a build stamp in
  // "Mmm dd yyyy hh:mm:ss" form, where a single-digit day is padded with a space.
  for (const char* opt : {"-v", "--version"}) {
    Process p;
    EXPECT_EQ(p.RunToExit({opt}), 0);
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("vantor server version 1\\.0\\.3\\.57 build by gcc version "
                                                        "[0-9][^,]*, [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\n")))
        << p.Stdout();
  }
}

TEST(ServerCommandLine, RefusesBadOrMissingOptions) {
  // Each case must exit 1, print the usage text, and never reach the running line. The cases are
  // no options, either required option alone, an empty path, a zero or non-numeric size, an
  // unknown long option, a value given to --help, and an unknown short option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--path=cache"},
      {"--storage_total=10"},
      {"--path=", "--storage_total=10"},
      {"--path=cache", "--storage_total=0"},
      {"--path=cache", "--storage_total=abc"},
      {"--path=cache", "--storage_total=10", "--bogus"},
      {"--help=x"},
      {"-x"},
  };
  for (const auto& args : cases) {
    Process p;
    EXPECT_EQ(p.RunToExit(args), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(p.Stdout().find("vantor-server is running"), std::string::npos);
    EXPECT_NE(p.Stdout().find(kUsage), std::string::npos) << ::testing::PrintToString(args);
  }
  // A valued option written with a separate value names the form to use.
  Process p;
  EXPECT_EQ(p.RunToExit({"--path", "cache", "--storage_total=10"}), 1);
  EXPECT_NE(p.Stdout().find("'--path'"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("--path=VALUE"), std::string::npos);
  EXPECT_NE(p.Stdout().find(kUsage), std::string::npos);
}

TEST(ServerCommandLine, RefusesAnIdentityTheStateFileCannotHold) {
  Process p;
  // One character over the 1024 limit, so the refusal happens before any state file is written.
  const std::string mac(1025, 'M');
  EXPECT_EQ(p.RunToExit({"--path=cache", "--storage_total=10", "--mac=" + mac}), 1);
  EXPECT_NE(p.Stderr().find("'--mac' is 1025 characters long, at most 1024 are allowed"), std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stdout().find("vantor-server is running"), std::string::npos);
  EXPECT_FALSE(Exists(p.WorkDir() + "/user.ini"));
}

TEST(ServerRun, LogsCreatesIdentityAndStopsOnEachTerminationSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    Process p;
    // --storage_avail and --conf are not in the usage text, yet the run must still start, so the
    // server accepts them.
    ASSERT_TRUE(p.Start({"--path=cache/dir", "--storage_total=10", "--log_level=0", "--nat=3", "--storage_avail=5",
                         "--conf=x"}));
    ASSERT_TRUE(p.WaitForOutput("platform: 500201, local ip: ")) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(p.WaitForOutput("vantor-server is running, pid: " + std::to_string(p.Pid())));
    // The two-level path did not exist beforehand.
    EXPECT_TRUE(Exists(p.WorkDir() + "/cache/dir"));  // created with its parents
    // Ignored signals do nothing.
    ASSERT_TRUE(p.Signal(SIGHUP));
    ASSERT_TRUE(p.Signal(SIGPIPE));
    // Gives the server time to handle SIGHUP and SIGPIPE before checking that it is still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(p.Running());

    ASSERT_TRUE(p.Signal(sig));
    // SIGTERM, SIGINT and SIGQUIT must each lead to exit status 0, not a death by signal.
    EXPECT_EQ(p.WaitExit(5000), 0);
    std::string out = p.Stdout();
    EXPECT_NE(out.find("sig: " + std::to_string(sig) + "\n"), std::string::npos);
    EXPECT_NE(out.find("vantor-server is exit normal"), std::string::npos);

    // The same lines went to the log file, in the fixed format.
    std::string log = p.LogText();
    // Log line layout: a date and time with a six-digit sub-second field, two hex ids, the program
    // name, the level, the source file and line, and the function name, then the message.
    std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{6} \\[0x[0-9a-f]+\\]\\[0x[0-9a-f]+\\]\\[vantor-server\\]"
        "\\[INFO\\]\\[server/vantor_server:\\d+\\]\\[vantor_server_init\\] platform: 500201, local ip: "
        "127\\.0\\.0\\.1:0\n");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_NE(log.find("[DEBUG][server/vantor_server:"), std::string::npos);
    size_t tcp = log.find("tcp layer join ok");
    size_t udp = log.find("udp service join ok");
    size_t dns = log.find("dns thread join ok");
    size_t upload = log.find("upload service join ok");
    // Because npos is the largest size_t, a missing earlier message breaks one of the comparisons,
    // and the final check catches a missing upload message. For example, if "udp" is absent, udp
    // equals npos and udp < dns fails.
    EXPECT_TRUE(tcp < udp && udp < dns && dns < upload && upload != std::string::npos);

    // The new identity was saved in the 8-line state file.
    std::string ini = ReadFile(p.WorkDir() + "/user.ini");
    // The guid is 32 uppercase hex digits, nat comes from --nat=3, and the remaining fields hold
    // their empty or zero defaults.
    EXPECT_TRUE(std::regex_match(ini, std::regex("\\[\\*\\]\nguid=[0-9A-F]{32}\nplatform=500201\nnat=3\nouter_ip=\n"
                                                 "uid=0\ntoken=\nhotpush=0\n")))
        << ini;
  }
}

TEST(ServerRun, KeepsIdentityAcrossRestartsAndCommandLineIdentityWins) {
  Process p;
  vantor::test::NodeState kept;
  kept.guid = "KEPTGUID";
  kept.platform = 42;
  kept.nat = 1;
  kept.outer_ip = "1.1.1.1";
  kept.uid = 7;
  kept.token = "abc";
  kept.hotpush = 99;
  ASSERT_TRUE(vantor::test::WriteNodeState(p.WorkDir(), kept));
  // --platform=5 is passed, yet the startup line must report the platform 42 stored in the state
  // file.
  ASSERT_TRUE(p.Start({"--path=cache", "--storage_total=1", "--platform=5"}));
  ASSERT_TRUE(p.WaitForOutput("platform: 42, local ip:")) << p.Stdout();
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  // The guid read from the prepared state file is written back unchanged after the run.
  EXPECT_EQ(vantor::test::IniValue(ReadFile(p.WorkDir() + "/user.ini"), "guid"), "KEPTGUID");
}

TEST(ServerRun, WarnsOnStderrWhenTheLogDirectoryIsMissing) {
  Process p;
  // The fixture creates log/ in every work directory, so removing it leaves the server with
  // nowhere to log by default.
  ASSERT_EQ(rmdir((p.WorkDir() + "/log").c_str()), 0);
  ASSERT_TRUE(p.Start({"--path=cache", "--storage_total=1"}));
  ASSERT_TRUE(p.WaitForOutput("vantor-server is running"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  // The warning on standard error points the user to the --log option.
  EXPECT_NE(p.Stderr().find("--log=LOG_PATH"), std::string::npos) << p.Stderr();
  // nothing is logged to standard output either
  EXPECT_EQ(p.Stdout().find("[INFO]"), std::string::npos);
  // --log creates the directory it names
  Process q;
  // A relative --log path is resolved against the work directory, and its missing parents are
  // created.
  ASSERT_TRUE(q.Start({"--path=cache", "--storage_total=1", "--log=logs/deep"}));
  ASSERT_TRUE(q.WaitForOutput("platform: "));
  ASSERT_TRUE(q.Signal(SIGINT));
  EXPECT_EQ(q.WaitExit(5000), 0);
  EXPECT_TRUE(Exists(q.WorkDir() + "/logs/deep"));
}

TEST(ServerRun, ForksTheDownloadChildInP2PMode) {
  Node p;
  // Hotpush mode 3 makes the node fork a download child, which announces itself as vantor-client.
  ASSERT_EQ(p.StartUntil({"--hotpush_mode=3"}, "vantor-client is running, pid: "), "");
  EXPECT_TRUE(p.WaitForOutput("socketpair ok, fd[0]: ")) << p.Diagnostics();
  const pid_t child = p.ChildPid();
  ASSERT_GT(child, 0);
  EXPECT_NE(child, p.Pid());
  // The child shows only its own name in process listings.
  std::string cmdline = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), std::string("vantor-client").substr(0, cmdline.find('\0')));
  // None of the parent's arguments, such as the cache path, may remain visible in the child's
  // command line.
  EXPECT_EQ(cmdline.find("cache"), std::string::npos);

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  // With the server gone, the child sees its end of the pair close and ends.
  const bool gone = vantor::test::WaitUntil([&] { return vantor::test::ProcessGone(child); }, 5000);
  EXPECT_TRUE(gone);
  // Keeps a stuck child from outliving the test.
  if (!gone) kill(child, SIGKILL);
}
