#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <regex>
#include <sstream>
#include <string>

#include "global/global.h"
#include "global/ini_file.h"
#include "log/logger.h"
#include "utility/path_utils.h"
#include "utility/sys_utils.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"

using vantor::test::ReadFile;

namespace global = vantor::global;
using vantor::global::analyzeini;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Names in the working directory, sorted.
std::vector<std::string> DirEntries() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

global::SharedText* SharedTextOf(const std::string& key) {
  if (key == "guid") return &global::UserGuid;
  if (key == "outer_ip") return &global::UdpRealIP;
  return &global::TrackerToken;
}

// Runs each test in a fresh working directory, since the state file lives
// in "./".
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-global-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    global::ResetForTest();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    global::ResetForTest();
  }
  std::string dir_;
  char old_cwd_[4096];
};

}  // namespace

TEST(IniTest, LineTable) {
  struct Case {
    const char* line;
    const char* key;       // looked up in section "*"
    const char* expected;  // nullptr: nothing stored
  } cases[] = {
      {"key =  value   # comment", "key", "value"},
      {"key=a#b", "key", "a#b"},
      {"key=a\t// c", "key", "a"},
      {"key=a //c", "key", "a"},
      {"key=a//c", "key", "a//c"},
      {"key=", "key", nullptr},
      {"key=   \t", "key", nullptr},
      {"  spaced\t= v w ", "spaced", "v w"},
      {"=value", "", nullptr},
      {"novalue", "novalue", nullptr},
      {"#c=1", "#c", "1"},
      {"crlf=v\r", "crlf", "v"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> m;
    std::string sect = "*";
    analyzeini(c.line, sect, m);
    auto it = m.find(std::string("*") + MIDDLESTRING + c.key);
    if (c.expected == nullptr) {
      EXPECT_TRUE(m.empty()) << c.line;
    } else {
      ASSERT_NE(it, m.end()) << c.line;
      EXPECT_EQ(it->second, c.expected) << c.line;
    }
  }
  // Section headers, and lines before the first one.
  std::map<std::string, std::string> m;
  std::string sect;
  analyzeini("early=1", sect, m);
  EXPECT_TRUE(m.empty());
  analyzeini(" [ sec ] trailing", sect, m);
  EXPECT_EQ(sect, " sec ");
  analyzeini("k=v", sect, m);
  EXPECT_EQ(m[std::string(" sec ") + MIDDLESTRING + "k"], "v");
}

TEST_F(StateFileTest, IniFileReadsAndConverts) {
  WriteFile("a.ini", "x=0\r\n[*]\r\nn=42abc\r\nbig=123456789012\r\ns=text\r\nn=43\r\n");
  global::IniFile ini;
  ASSERT_TRUE(ini.open("a.ini"));
  EXPECT_EQ(ini.read_int("*", "n", 7), 43);
  EXPECT_EQ(ini.read_long("*", "big", 0), 123456789012L);
  EXPECT_EQ(ini.read_string("*", "s", ""), "text");
  EXPECT_EQ(ini.read("*", "x", "def"), "def");
  EXPECT_EQ(ini.read_int("*", "missing", 9), 9);
  EXPECT_FALSE(ini.open("missing.ini"));
  WriteFile("empty.ini", "[*]\n# nothing\n");
  EXPECT_FALSE(ini.open("empty.ini"));
}

TEST_F(StateFileTest, SaveWritesEightLinesAndLoadRestores) {
  global::UserGuid.Set("ABCDEF");
  global::Platform = 123;
  global::NatType = 3;
  global::UdpRealIP.Set("1.2.3.4");
  global::TrackerUid = 18446744073709551615ULL;
  global::TrackerToken.Set("tok");
  global::HotpushTimestamp = 1700000000;
  ASSERT_TRUE(global::Save());
  EXPECT_EQ(ReadFile("user.ini"),
            "[*]\nguid=ABCDEF\nplatform=123\nnat=3\nouter_ip=1.2.3.4\nuid=18446744073709551615\ntoken=tok\n"
            "hotpush=1700000000\n");
  struct stat st;
  ASSERT_EQ(stat("user.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // holds the tracker token
  // no temporary file left behind; the lock file stays for the next save
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"user.ini", "user.ini.lock"}));

  global::ResetForTest();
  ASSERT_TRUE(global::Load());
  EXPECT_EQ(global::UserGuid.Get(), "ABCDEF");
  EXPECT_EQ(global::Platform.load(), 123);
  EXPECT_EQ(global::TrackerUid.load(), 18446744073709551615ULL);
  EXPECT_EQ(global::TrackerToken.Get(), "tok");
  EXPECT_EQ(global::HotpushTimestamp.load(), 1700000000);
  EXPECT_EQ(global::NatType.load(), 5);          // found anew at every start
  EXPECT_EQ(global::UdpRealIP.Get(), "");

  // An identity given on the command line wins over the file.
  global::ResetForTest();
  global::UserGuid.Set("FROMCMDLINE");
  ASSERT_TRUE(global::Load());
  EXPECT_EQ(global::UserGuid.Get(), "FROMCMDLINE");
}

TEST(StateValueTest, PersistableValues) {
  struct Case {
    std::string value;
    bool keep;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"", true},
      {"a b\tc", true},
      {"router-1", true},
      {std::string(global::kMaxStateValueLength, 'g'), true},
      {std::string(global::kMaxStateValueLength + 1, 'g'), false},
      {"[router-1]", false},
      {"a[b", false},
      {"a]b", false},
      {"a#b", false},
      {"x\nuid=5", false},
      {"x\r", false},
      {std::string("a\0b", 3), false},
      {" lead", false},
      {"trail ", false},
      {"tab\t", false},
      {"a //b", false},
      {"a\t//b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.keep, global::IsPersistableValue("token", c.value)) << ::testing::PrintToString(c.value);
  }
}

// A value the file cannot keep stays in memory; the file keeps what it held
// for that key and every other key is written as usual.
TEST_F(StateFileTest, UnkeepableValueLeavesTheFileValueAndTheOtherKeys) {
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"guid", "[router-1]"},
      {"guid", std::string(5000, 'G')},
      {"guid", "g\nuid=7"},
      {"token", "x\nuid=5"},
      {"token", "t #c"},
      {"token", "[*]"},
      {"outer_ip", "1.2.3.4\n[x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 40));
    global::ResetForTest();
    global::UserGuid.Set("OLDGUID");
    global::UdpRealIP.Set("127.0.0.9");
    global::TrackerToken.Set("oldtoken");
    global::TrackerUid = 1;
    ASSERT_TRUE(global::Save());

    global::Platform = 500201;
    global::TrackerUid = 2;
    global::HotpushTimestamp = 1700000000;
    SharedTextOf(c.key)->Set(c.value);
    vantor::test::LogCapture log;
    EXPECT_TRUE(global::Save());  // no false failure, also after it
    EXPECT_TRUE(global::Save());
    EXPECT_EQ(SharedTextOf(c.key)->Get(), c.value);  // memory keeps it
    EXPECT_NE(log.All().find(std::string(c.key) + " not saved"), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find(c.value.substr(0, 8)), std::string::npos) << "the value itself is not logged";

    std::map<std::string, std::string> old = {{"guid", "OLDGUID"}, {"outer_ip", "127.0.0.9"}, {"token", "oldtoken"}};
    EXPECT_EQ(ReadFile("user.ini"), "[*]\nguid=" + old["guid"] + "\nplatform=500201\nnat=5\nouter_ip=" +
                                        old["outer_ip"] + "\nuid=2\ntoken=" + old["token"] + "\nhotpush=1700000000\n");
    global::ResetForTest();
    ASSERT_TRUE(global::Load());
    EXPECT_EQ(global::UserGuid.Get(), "OLDGUID");
    EXPECT_EQ(global::Platform.load(), 500201);
    EXPECT_EQ(global::TrackerUid.load(), 2u);
    EXPECT_EQ(global::TrackerToken.Get(), "oldtoken");
    EXPECT_EQ(global::HotpushTimestamp.load(), 1700000000);
  }
  // Without an earlier file the key is written empty.
  ASSERT_EQ(unlink("user.ini"), 0);
  global::TrackerToken.Set("x\nuid=5");
  global::TrackerUid = 3;
  ASSERT_TRUE(global::Save());
  EXPECT_NE(ReadFile("user.ini").find("\nuid=3\ntoken=\nhotpush="), std::string::npos) << ReadFile("user.ini");
}

// Three threads saving at once: every save succeeds and a reader only ever
// finds one whole file written by one of them.
TEST_F(StateFileTest, ConcurrentSavesNeverBreakTheFile) {
  const int kThreads = 3;
  const int kSavesEach = 300;
  global::UserGuid.Set("GUID");
  ASSERT_TRUE(global::Save());
  // Each thread changes its own keys; any mix of their values is whole.
  const std::regex whole(
      "\\[\\*\\]\nguid=GUID\nplatform=[0-9]+\nnat=[0-9]\nouter_ip=(10\\.0\\.0\\.[0-9]+)?\nuid=[0-9]+\n"
      "token=(t[0-9]+)?\nhotpush=0\n");
  std::atomic<int> failed_saves{0};
  std::atomic<int> bad_reads{0};
  std::atomic<bool> done{false};
  std::string bad_example;
  std::thread reader([&] {
    while (!done) {
      const std::string text = ReadFile("user.ini");
      if (!std::regex_match(text, whole)) {
        if (bad_reads++ == 0) bad_example = text;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        switch (t) {
          case 0:
            global::SetTrackerInfo(static_cast<uint64_t>(i), "t" + std::to_string(i));
            break;
          case 1:
            global::SetNatType("10.0.0." + std::to_string(i % 250), i % 5);
            break;
          default:
            global::Platform = i;
            if (!global::Save()) failed_saves++;
            break;
        }
      }
    });
  }
  for (auto& s : savers) s.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << bad_example;
  // The last save holds the last values of every thread, and no temporary
  // file is left behind.
  global::ResetForTest();
  ASSERT_TRUE(global::Load());
  EXPECT_EQ(global::TrackerUid.load(), static_cast<uint64_t>(kSavesEach - 1));
  EXPECT_EQ(global::Platform.load(), kSavesEach - 1);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"user.ini", "user.ini.lock"}));
}

TEST_F(StateFileTest, LoadWithoutPlatformSetsZeroAndMissingFileChangesNothing) {
  global::Platform = 777;
  EXPECT_FALSE(global::Load());
  EXPECT_EQ(global::Platform.load(), 777);
  WriteFile("user.ini", "[*]\nguid=G\n");
  ASSERT_TRUE(global::Load());
  EXPECT_EQ(global::Platform.load(), 0);
}

TEST_F(StateFileTest, SaveIntoReadOnlyDirectoryFailsAndKeepsOldFile) {
  global::UserGuid.Set("OLD");
  ASSERT_TRUE(global::Save());
  if (geteuid() == 0) {
    // root ignores directory permissions; use a path that cannot be created
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(chdir("sub"), 0);
    ASSERT_EQ(rmdir("../sub"), 0);
    global::UserGuid.Set("NEW");
    EXPECT_FALSE(global::Save());
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  } else {
    ASSERT_EQ(chmod(".", 0555), 0);
    global::UserGuid.Set("NEW");
    EXPECT_FALSE(global::Save());
    ASSERT_EQ(chmod(".", 0755), 0);
  }
  EXPECT_NE(ReadFile("user.ini").find("guid=OLD"), std::string::npos);
}

TEST_F(StateFileTest, SettersSaveAndLaunchCheck) {
  global::SetTrackerInfo(99, "t");
  EXPECT_NE(ReadFile("user.ini").find("uid=99\ntoken=t\n"), std::string::npos);
  global::SetNatType("9.9.9.9", 2);
  EXPECT_NE(ReadFile("user.ini").find("nat=2\nouter_ip=9.9.9.9\n"), std::string::npos);
  time_t before = time(nullptr);
  global::UpdateHotpushTimestamp();
  EXPECT_GE(global::HotpushTimestamp.load(), before);

  EXPECT_FALSE(global::CanLaunchServer());
  global::HotpushCachePath.Set("/cache");
  EXPECT_FALSE(global::CanLaunchServer());
  global::HotpushMaxCacheSize = 10;
  EXPECT_TRUE(global::CanLaunchServer());
  global::HotpushCachePath.Set("");
  EXPECT_FALSE(global::CanLaunchServer());
}

TEST_F(StateFileTest, DirectoriesAndIdentity) {
  using namespace vantor::utility;
  ASSERT_EQ(mkdir("a", 0755), 0);
  EXPECT_TRUE(CreateDirectory("a"));
  EXPECT_TRUE(CreateDirectory("a/b/c"));
  EXPECT_TRUE(DirectoryExists("a/b/c"));
  EXPECT_TRUE(CreateDirectory((dir_ + "/x/y").c_str()));
  EXPECT_TRUE(DirectoryExists((dir_ + "/x/y").c_str()));
  EXPECT_FALSE(CreateDirectory(""));
  EXPECT_FALSE(CreateDirectory(nullptr));
  WriteFile("file", "x");
  EXPECT_FALSE(CreateDirectory("file/sub"));
  ASSERT_EQ(symlink("a", "link"), 0);
  EXPECT_FALSE(DirectoryExists("link"));
  EXPECT_FALSE(DirectoryExists("file"));
  EXPECT_EQ(GetDirectory("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(GetDirectory("c.txt"), "");
  EXPECT_EQ(GetDirectory(nullptr), "");

  char a[1024], b[1024];
  CreateGUID(a, sizeof(a));
  CreateGUID(b, sizeof(b));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}"))) << a;
  EXPECT_STRNE(a, b);
}

namespace {

// One byte over a pipe, to order two processes step by step.
void Signal(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }
bool Await(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

}  // namespace

// The download child loads the state file at its start and keeps that copy.
// Its own tracker login and NAT detection save later, after the node has
// logged in again and finished a hotpush cycle: the node's newer values stay.
TEST_F(StateFileTest, DownloadChildSavesNeverRollBackTheNodesKeys) {
  global::UserGuid.Set("NODEGUID");
  global::Platform = 500201;
  global::TrackerUid = 1;
  global::TrackerToken.Set("t1");
  global::HotpushTimestamp = 100;
  ASSERT_TRUE(global::Save());

  int to_child[2], to_node[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_node), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: no gtest assertions here, the exit status tells.
    int failures = 0;
    global::ResetForTest();
    global::SetOwnedStateKeys(global::kDownloadChildStateKeys);  // as VantorClient::Init
    if (!global::Load() || global::HotpushTimestamp.load() != 100) failures |= 1;
    if (write(to_node[1], "x", 1) != 1 || !Await(to_child[0])) _exit(64);
    global::SetTrackerInfo(77, "childtoken");
    global::SetNatType("127.0.0.8", 3);
    global::UdpRealIP.Set("127.0.0.9");  // the punch session's path
    if (!global::Save()) failures |= 2;
    _exit(failures);
  }
  ASSERT_TRUE(Await(to_node[0]));
  global::SetTrackerInfo(2, "t2");
  global::SetNatType("127.0.0.7", 1);
  global::UpdateHotpushTimestamp();
  const std::string node_file = ReadFile("user.ini");
  Signal(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], to_node[0], to_node[1]}) close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(ReadFile("user.ini"), node_file);
  global::ResetForTest();
  ASSERT_TRUE(global::Load());
  EXPECT_EQ(global::UserGuid.Get(), "NODEGUID");
  EXPECT_EQ(global::TrackerUid.load(), 2u);
  EXPECT_EQ(global::TrackerToken.Get(), "t2");
  EXPECT_GT(global::HotpushTimestamp.load(), 100);
  EXPECT_NE(node_file.find("nat=1\nouter_ip=127.0.0.7\n"), std::string::npos) << node_file;
}

// Two processes save at once, each owning its own keys (as a node whose
// tracker session and hotpush cycle ran in different processes would):
// after each save a process finds its latest values in the file, the other
// process's values it finds never go back, and a reader in a third place
// only ever finds a whole file.
TEST_F(StateFileTest, TwoProcessesSavingTheirOwnKeysKeepEachOthersLatest) {
  const int kSaves = 200;
  global::UserGuid.Set("GUID");
  ASSERT_TRUE(global::Save());
  const std::regex whole(
      "\\[\\*\\]\nguid=GUID\nplatform=[0-9]+\nnat=5\nouter_ip=\nuid=([0-9]+)\ntoken=(t[0-9]+)?\n"
      "hotpush=([0-9]+)\n");
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::string bad_example;
  std::thread reader([&] {
    while (!done) {
      const std::string text = ReadFile("user.ini");
      if (!std::regex_match(text, whole) && bad_reads++ == 0) bad_example = text;
    }
  });

  // One side: sets its keys to i, saves, checks. Returns 0 or the first
  // failure's code.
  auto run_side = [&](bool tracker_side) -> int {
    global::SetOwnedStateKeys(tracker_side ? global::kStateUid | global::kStateToken : global::kStateHotpush);
    long long others_seen = 0;
    for (int i = 1; i <= kSaves; ++i) {
      if (tracker_side) {
        global::SetTrackerInfo(static_cast<uint64_t>(i), "t" + std::to_string(i));
      } else {
        global::HotpushTimestamp = i;
        if (!global::Save()) return 1;
      }
      global::IniFile ini;
      if (!ini.open("user.ini")) return 2;
      const long long mine = ini.read_long("*", tracker_side ? "uid" : "hotpush", -1);
      const long long others = ini.read_long("*", tracker_side ? "hotpush" : "uid", -1);
      if (mine != i) return 3;                        // rolled back by the other side
      if (tracker_side && ini.read_string("*", "token", "") != "t" + std::to_string(i)) return 4;
      if (others < others_seen) return 5;             // the other side's value went back
      others_seen = others;
    }
    return 0;
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_side(false));
  const int node_result = run_side(true);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  done = true;
  reader.join();
  EXPECT_EQ(node_result, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bad_reads.load(), 0) << bad_example;
  EXPECT_EQ(ReadFile("user.ini"), "[*]\nguid=GUID\nplatform=" + std::to_string(global::Platform.load()) +
                                      "\nnat=5\nouter_ip=\nuid=200\ntoken=t200\nhotpush=200\n");
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"user.ini", "user.ini.lock"}));
}
