// Process entry of vantor-server: options, signals, the optional download
// child, then the create-run-wait-stop-free lifecycle on the main thread.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "config/config.h"
#include "global/global.h"
#include "network/udp_thread.h"
#include "server/vantor_client.h"
#include "server/vantor_server.h"

namespace {

std::atomic<bool> g_exit{false};
// The signal handler writes a byte here, so that the main thread's wait ends
// at once whichever thread the signal was delivered to.
int g_wake_fd[2] = {-1, -1};
int g_pipe_fd[2] = {-1, -1};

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

void PrintUsage() { fputs(kUsage, stdout); }

void PrintVersion() {
  printf("vantor server version %s build by gcc version %s, %s\n", vantor::kServerVersion, __VERSION__,
         __DATE__ " " __TIME__);
}

void OnSignal(int sig) {
  // Only async-signal-safe calls here.
  char line[32];
  int n = 0;
  const char prefix[] = "sig: ";
  memcpy(line, prefix, sizeof(prefix) - 1);
  n = sizeof(prefix) - 1;
  char digits[12];
  int d = 0;
  unsigned v = static_cast<unsigned>(sig);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < 11);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
  g_exit = true;
  if (g_wake_fd[1] >= 0) {
    ignored = write(g_wake_fd[1], "x", 1);
    (void)ignored;
  }
}

// Waits until a termination signal has come: on the wake-up pipe, with a
// once-a-second look at the flag should the pipe be missing.
void WaitForExit() {
  while (!g_exit) {
    struct pollfd p = {g_wake_fd[0], POLLIN, 0};
    if (g_wake_fd[0] < 0) {
      sleep(1);
      continue;
    }
    if (poll(&p, 1, 1000) > 0) {
      char drain[64];
      while (read(g_wake_fd[0], drain, sizeof(drain)) > 0) {
      }
    }
  }
}

void SetupSigCatch() {
  if (pipe2(g_wake_fd, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_fd[0] = g_wake_fd[1] = -1;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  const int caught[] = {SIGTERM, SIGQUIT, SIGINT, SIGILL};
  for (int sig : caught) sigaction(sig, &sa, nullptr);
  const int ignored[] = {SIGCHLD, SIGALRM, SIGHUP, SIGPIPE, SIGPROF, SIGSYS,
                         SIGUSR1, SIGUSR2, SIGVTALRM, SIGTSTP, SIGTTIN, SIGTTOU};
  for (int sig : ignored) signal(sig, SIG_IGN);
}

bool InitPipe() { return socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe_fd) == 0; }

void RunClient(int argc, char** argv) {
  const pid_t server_pid = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    printf("fork error\n");
    exit(1);
  }
  if (pid > 0) {
    // The server keeps end 1 only, so the child sees end of file when the
    // server goes away.
    close(g_pipe_fd[0]);
    g_pipe_fd[0] = -1;
    return;
  }
  close(g_pipe_fd[1]);
  g_pipe_fd[1] = -1;
  // The wake-up pipe is the server's main thread's.
  const int wake[2] = {g_wake_fd[0], g_wake_fd[1]};
  g_wake_fd[1] = g_wake_fd[0] = -1;
  for (int fd : wake) {
    if (fd >= 0) close(fd);
  }
  // The child ends with the server, however the server ends; a server that
  // died before this line is caught by the parent check.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != server_pid) g_exit = true;
  // The child's UDP search starts above the server's first port, so it
  // never binds (or shares) the port the server announces.
  const unsigned first_port = vantor::global::UdpLocalPort.load();
  const unsigned server_port = first_port != 0 ? first_port : vantor::network::UdpThread::kDefaultPort;
  vantor::global::UdpLocalPort = static_cast<u_short>(server_port < 65535 ? server_port + 1 : server_port - 1);
  // Process listings show only the child's name.
  const char name[] = "vantor-client";
  size_t len = strlen(argv[0]);
  size_t name_len = sizeof(name) - 1;
  memset(argv[0], 0, len);
  memcpy(argv[0], name, len < name_len ? len : name_len);
  for (int i = 1; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
  printf("vantor-client is running, pid: %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  vantor::VantorClient client(&g_exit, g_pipe_fd[0]);
  client.Init();
  client.Run();
  client.Release();
  printf("vantor-client is exit normal\n");
  fflush(stdout);
  exit(0);
}

struct OptionCode {
  const char* name;
  VANTOR_OPT code;
};

const OptionCode kValuedOptions[] = {
    {"conf", VANTOR_OPT_CONF},
    {"log_level", VANTOR_OPT_LOG_LEVEL},
    {"log", VANTOR_OPT_LOG_PATH},
    {"platform", VANTOR_OPT_PLATFORM},
    {"mac", VANTOR_OPT_GUID},
    {"nic", VANTOR_OPT_NIC},
    {"nat", VANTOR_OPT_NATTYPE},
    {"path", VANTOR_OPT_HOTPUSH_CACHE_PATH},
    {"storage_total", VANTOR_OPT_HOTPUSH_MAX_CACHE_SIZE_MB},
    {"storage_avail", VANTOR_OPT_HOTPUSH_FREE_CACHE_SIZE_MB},
    {"hotpush_mode", VANTOR_OPT_HOTPUSH_MODE},
    {"upnp_port", VANTOR_OPT_UPNP_PORT},
    {"upload_bw", VANTOR_OPT_MAX_UPSPEED_MB},
};
const int kValuedCount = sizeof(kValuedOptions) / sizeof(kValuedOptions[0]);
const int kOptVersion = 'v';
const int kOptHelp = 'h';

}  // namespace

int main(int argc, char** argv) {
  // Serving allocates and frees transport segments and body pieces at a high
  // rate. Keep freed heap memory (up to a few MiB) for reuse instead of giving
  // it back to the system and faulting it in again on every burst.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  struct option long_options[kValuedCount + 3];
  for (int i = 0; i < kValuedCount; ++i) {
    long_options[i] = {kValuedOptions[i].name, optional_argument, nullptr, 1000 + i};
  }
  long_options[kValuedCount] = {"version", no_argument, nullptr, kOptVersion};
  long_options[kValuedCount + 1] = {"help", no_argument, nullptr, kOptHelp};
  long_options[kValuedCount + 2] = {nullptr, 0, nullptr, 0};

  for (;;) {
    int index = 0;
    int c = getopt_long(argc, argv, "vh", long_options, &index);
    if (c == -1) break;
    if (c == kOptHelp) {
      PrintUsage();
      return 0;
    }
    if (c == kOptVersion) {
      PrintVersion();
      return 0;
    }
    if (c >= 1000 && c < 1000 + kValuedCount) {
      const OptionCode& opt = kValuedOptions[c - 1000];
      if (optarg == nullptr) {
        // Values are taken only as --name=value; "--path /data" would
        // otherwise silently apply an empty value.
        printf("vantor-server: option '--%s' needs its value in the form --%s=VALUE\n", opt.name, opt.name);
        PrintUsage();
        return 1;
      }
      if (opt.code == VANTOR_OPT_GUID && strlen(optarg) > vantor::global::kMaxStateValueLength) {
        // The identity is kept in the state file, whose lines have a limit;
        // one that cannot be kept would change at every restart.
        fprintf(stderr, "vantor-server: option '--mac' is %zu characters long, at most %zu are allowed\n",
                strlen(optarg), vantor::global::kMaxStateValueLength);
        return 1;
      }
      vantor_server_set_opt(nullptr, opt.code, optarg);
      continue;
    }
    PrintUsage();
    return 1;
  }

  if (!vantor::global::CanLaunchServer()) {
    PrintUsage();
    return 1;
  }

  printf("vantor-server is running, pid: %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  SetupSigCatch();

  if (vantor::global::HotpushMode.load() & vantor::global::HotpushModeP2P) {
    // Both processes log in with this identity: it exists on disk before
    // the child starts and loads it.
    vantor::EnsureIdentity();
    if (!InitPipe()) {
      printf("socketpair error, errno: %d, errmsg: %s\n", errno, strerror(errno));
    } else {
      printf("socketpair ok, fd[0]: %d, fd[1]: %d\n", g_pipe_fd[0], g_pipe_fd[1]);
      fflush(stdout);
      RunClient(argc, argv);
      vantor::global::NotifyFd = g_pipe_fd[1];
    }
  }

  VANTOR_SERVER* server = vantor_server_init();
  if (server != nullptr) {
    vantor_server_run(server);
    WaitForExit();
    vantor_server_stop(server);
    vantor_server_free(server);
  }
  printf("vantor-server is exit normal\n");
  return 0;
}
