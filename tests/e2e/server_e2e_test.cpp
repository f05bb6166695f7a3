// The vantor-server binary from the outside: options, refusals, logging,
// state file, signals and the download child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "testutil/files.h"

using vantor::e2e::ServerProcess;

using vantor::test::ReadFile;

namespace {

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

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("State:\tZ") != std::string::npos;
}

}  // namespace

TEST(ServerCommandLine, HelpAndVersion) {
  for (const char* opt : {"--help", "-h"}) {
    ServerProcess p;
    EXPECT_EQ(p.RunToExit({opt}), 0);
    EXPECT_EQ(p.Stdout(), kUsage);
  }
  {
    // Options are handled in order: -h ends parsing before the bad option.
    ServerProcess p;
    EXPECT_EQ(p.RunToExit({"-h", "--bogus"}), 0);
    EXPECT_EQ(p.Stdout(), kUsage);
  }
  for (const char* opt : {"-v", "--version"}) {
    ServerProcess p;
    EXPECT_EQ(p.RunToExit({opt}), 0);
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex("vantor server version 1\\.0\\.3\\.57 build by gcc version "
                                                        "[0-9][^,]*, [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d\n")))
        << p.Stdout();
  }
}

TEST(ServerCommandLine, RefusesBadOrMissingOptions) {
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
    ServerProcess p;
    EXPECT_EQ(p.RunToExit(args), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(p.Stdout().find("vantor-server is running"), std::string::npos);
    EXPECT_NE(p.Stdout().find(kUsage), std::string::npos) << ::testing::PrintToString(args);
  }
  // A valued option written with a separate value names the form to use.
  ServerProcess p;
  EXPECT_EQ(p.RunToExit({"--path", "cache", "--storage_total=10"}), 1);
  EXPECT_NE(p.Stdout().find("'--path'"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("--path=VALUE"), std::string::npos);
  EXPECT_NE(p.Stdout().find(kUsage), std::string::npos);
}

TEST(ServerCommandLine, RefusesAnIdentityTheStateFileCannotHold) {
  ServerProcess p;
  const std::string mac(1025, 'M');
  EXPECT_EQ(p.RunToExit({"--path=cache", "--storage_total=10", "--mac=" + mac}), 1);
  EXPECT_NE(p.Stderr().find("'--mac' is 1025 characters long, at most 1024 are allowed"), std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stdout().find("vantor-server is running"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((p.WorkDir() + "/user.ini").c_str(), &st), 0);
}

TEST(ServerRun, LogsCreatesIdentityAndStopsOnEachTerminationSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    ServerProcess p;
    ASSERT_TRUE(p.Start({"--path=cache/dir", "--storage_total=10", "--log_level=0", "--nat=3", "--storage_avail=5",
                         "--conf=x"}));
    ASSERT_TRUE(p.WaitForOutput("platform: 500201, local ip: ")) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(p.WaitForOutput("vantor-server is running, pid: " + std::to_string(p.Pid())));
    struct stat st;
    EXPECT_EQ(stat((p.WorkDir() + "/cache/dir").c_str(), &st), 0);  // created with its parents
    // Ignored signals do nothing.
    ASSERT_TRUE(p.Signal(SIGHUP));
    ASSERT_TRUE(p.Signal(SIGPIPE));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(p.Running());

    ASSERT_TRUE(p.Signal(sig));
    EXPECT_EQ(p.WaitExit(5000), 0);
    std::string out = p.Stdout();
    EXPECT_NE(out.find("sig: " + std::to_string(sig) + "\n"), std::string::npos);
    EXPECT_NE(out.find("vantor-server is exit normal"), std::string::npos);

    // The same lines went to the log file, in the fixed format.
    std::string log = p.LogText();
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
    EXPECT_TRUE(tcp < udp && udp < dns && dns < upload && upload != std::string::npos);

    // The new identity was saved in the 8-line state file.
    std::string ini = ReadFile(p.WorkDir() + "/user.ini");
    EXPECT_TRUE(std::regex_match(ini, std::regex("\\[\\*\\]\nguid=[0-9A-F]{32}\nplatform=500201\nnat=3\nouter_ip=\n"
                                                 "uid=0\ntoken=\nhotpush=0\n")))
        << ini;
  }
}

TEST(ServerRun, KeepsIdentityAcrossRestartsAndCommandLineIdentityWins) {
  ServerProcess p;
  {
    std::ofstream ini(p.WorkDir() + "/user.ini");
    ini << "[*]\nguid=KEPTGUID\nplatform=42\nnat=1\nouter_ip=1.1.1.1\nuid=7\ntoken=abc\nhotpush=99\n";
  }
  ASSERT_TRUE(p.Start({"--path=cache", "--storage_total=1", "--platform=5"}));
  ASSERT_TRUE(p.WaitForOutput("platform: 42, local ip:")) << p.Stdout();
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  EXPECT_NE(ReadFile(p.WorkDir() + "/user.ini").find("guid=KEPTGUID\n"), std::string::npos);
}

TEST(ServerRun, WarnsOnStderrWhenTheLogDirectoryIsMissing) {
  ServerProcess p;
  ASSERT_EQ(rmdir((p.WorkDir() + "/log").c_str()), 0);
  ASSERT_TRUE(p.Start({"--path=cache", "--storage_total=1"}));
  ASSERT_TRUE(p.WaitForOutput("vantor-server is running"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  EXPECT_NE(p.Stderr().find("--log=LOG_PATH"), std::string::npos) << p.Stderr();
  // nothing is logged to standard output either
  EXPECT_EQ(p.Stdout().find("[INFO]"), std::string::npos);
  // --log creates the directory it names
  ServerProcess q;
  ASSERT_TRUE(q.Start({"--path=cache", "--storage_total=1", "--log=logs/deep"}));
  ASSERT_TRUE(q.WaitForOutput("platform: "));
  ASSERT_TRUE(q.Signal(SIGINT));
  EXPECT_EQ(q.WaitExit(5000), 0);
  struct stat st;
  EXPECT_EQ(stat((q.WorkDir() + "/logs/deep").c_str(), &st), 0);
}

TEST(ServerRun, ForksTheDownloadChildInP2PMode) {
  ServerProcess p;
  ASSERT_TRUE(p.Start({"--path=cache", "--storage_total=1", "--hotpush_mode=3"}));
  ASSERT_TRUE(p.WaitForOutput("socketpair ok, fd[0]: "));
  ASSERT_TRUE(p.WaitForOutput("vantor-client is running, pid: "));
  std::smatch m;
  std::string out = p.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("vantor-client is running, pid: (\\d+)")));
  pid_t child = std::stoi(m[1]);
  EXPECT_NE(child, p.Pid());
  // The child shows only its own name in process listings.
  std::string cmdline = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), std::string("vantor-client").substr(0, cmdline.find('\0')));
  EXPECT_EQ(cmdline.find("cache"), std::string::npos);

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(5000), 0);
  // With the server gone, the child sees its end of the pair close and ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ProcessGone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ProcessGone(child));
  if (!ProcessGone(child)) kill(child, SIGKILL);
}
