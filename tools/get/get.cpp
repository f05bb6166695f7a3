// vantor-get: downloads a file, or a byte range of it, from the vantor
// network with the client SDK's C functions only (vantor_sdk.h), the way any
// host program would: one task, its blocks written at their offsets with
// positional writes, progress read from the task's statistics text.
//
// Threads: the main thread parses the options, starts the SDK, polls the
// task's text a few times a second, draws the progress and decides the end.
// The SDK's callbacks (size, blocks, error) run on its scheduler thread; they
// only write the file and record what arrived, under mutex_ of the Download.
// The signal handler only sets a flag that the main thread reads.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/vantor_sdk.h"
#include "utility/md5.h"

namespace {

// Exit statuses, as --help documents them.
enum ExitStatus {
  kExitComplete = 0,
  kExitUsage = 1,
  kExitFailed = 2,
  kExitTimeout = 3,
  kExitMd5Mismatch = 4,
  kExitWriteError = 5,
  kExitInterrupted = 130,  // SIGINT; SIGTERM gives 143
};

// All-ones sentinel meaning "up to the end of the file": the default of Options::end, what the SDK
// gets as info.end, and the value OnData clamps an overflowing block end to.
const uint64_t kToEnd = ~0ULL;

// Holds the number of the last signal caught; only OnSignal writes it, and the main loop reads it
// every 100 ms. A SIGTERM after a SIGINT therefore turns the exit status into 143.
volatile sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

FILE* g_log_file = nullptr;
bool g_log_stderr = false;
// Levels outside 0..3 print as "?"; a line can go both to the --log file and to stderr. The file
// is line-buffered (see main), so each line reaches it at once.
void OnSdkLog(int level, const char* text) {
  static const char* const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  const char* name = level >= 0 && level <= 3 ? kLevels[level] : "?";
  if (g_log_file != nullptr) fprintf(g_log_file, "[%s] %s\n", name, text);
  if (g_log_stderr) fprintf(stderr, "[%s] %s\n", name, text);
}

void Usage(FILE* out) {
  fprintf(out,
          "NAME\n"
          "    vantor-get - download a file or a byte range of it from the vantor peer-to-peer network\n"
          "\n"
          "SYNOPSIS\n"
          "    vantor-get [--range A-B] [-o FILE] [--md5 HEX] [--timeout S] [--stall S] [--nat N]\n"
          "               [--state-dir DIR] [--log FILE] [--log-level N] [--verbose] KEYID-OR-URL\n"
          "    vantor-get --help\n"
          "\n"
          "DESCRIPTION\n"
          "    Asks the tracker which nodes hold the file named by KEYID-OR-URL, connects to them (through\n"
          "    the punch service where a NAT needs it), downloads ranges from several of them at once and\n"
          "    writes every block at its own offset in the output file. KEYID-OR-URL is a keyid (\"/v/a.mp4\")\n"
          "    or a URL whose path is the keyid (\"http://cdn.example/v/a.mp4?t=1\"; host and query are not used).\n"
          "\n"
          "    On a terminal a progress bar shows the bytes received, the rate, the peers connected and the\n"
          "    time left; otherwise one plain \"progress:\" line a second goes to standard error. At the end\n"
          "    standard output gets \"bytes:\", \"md5:\", one \"peer:\" line per node with its share, and\n"
          "    \"result:\". Ctrl-C (SIGINT) or SIGTERM stops the download cleanly and keeps what was written.\n"
          "\n"
          "OPTIONS\n"
          "    --range A-B      only bytes A to B of the file, both included; the output file holds them from its\n"
          "                     first byte on (file offset = byte - A). B past the end of the file means the end.\n"
          "                     Default: the whole file.\n"
          "    -o, --output FILE\n"
          "                     where to write (created or truncated); default: the keyid's last path component.\n"
          "    --md5 HEX        after the download, compare the MD5 of the output file with HEX (32 hex digits).\n"
          "    --timeout S      give up after S seconds in all, fractions allowed (e.g. 2.5; default 0: no\n"
          "                     overall limit).\n"
          "    --stall S        give up when no new byte arrived for S seconds, fractions allowed (default 60;\n"
          "                     0: never).\n"
          "    --nat N          this host's NAT type, 0 open .. 4 symmetric, 5 unknown, until the STUN\n"
          "                     detection answers, whose type then counts (default: detected by STUN and kept\n"
          "                     in the state file).\n"
          "    --state-dir DIR  directory of the SDK's state file user.ini (this host's identity, uid, NAT\n"
          "                     type); created if missing. Default: the current directory.\n"
          "    --log FILE       append the SDK's log lines to FILE.\n"
          "    --log-level N    0 debug, 1 info, 2 warn, 3 error (default 1 with --log or --verbose, else 3).\n"
          "    -v, --verbose    also copy the SDK's log lines to standard error.\n"
          "    -h, --help       this text.\n"
          "\n"
          "EXIT STATUS\n"
          "    0    complete: every wanted byte was written (and --md5 matched when given)\n"
          "    1    usage: a bad option or argument\n"
          "    2    failed: the task's error (-1 query peer failed, -2 no peer found, -3 no peer connected,\n"
          "         -4 all peer invalid, -5 invalid task info, -6 file size mismatch: nodes disagree on the\n"
          "         file size, -7 the range starts past the end of the file)\n"
          "    3    timeout: --timeout reached, or nothing new for --stall seconds\n"
          "    4    md5 mismatch: the file is complete but its MD5 is not --md5\n"
          "    5    local error: the output file could not be opened, written or closed\n"
          "    130  interrupted by SIGINT (143 for SIGTERM); what was written is kept\n"
          "\n"
          "ENVIRONMENT\n"
          "    VANTOR_TRACKER_HOST  tracker service host (port 13500) asked for the peers of the keyid\n"
          "    VANTOR_PUNCH_HOST    punch service host (UDP 13501) that relays punch requests to NATed nodes\n"
          "    VANTOR_STUN_HOST     STUN service, \"host\" or \"host:port\", for this host's NAT type\n"
          "    Each replaces the host the build was configured with (loopback by default) when set.\n"
          "\n"
          "FILES\n"
          "    user.ini in the state directory: the SDK's persisted identity; rewritten whenever it changes.\n"
          "\n"
          "EXAMPLES\n"
          "    vantor-get /movies/big-buck.mp4\n"
          "    vantor-get -o clip.mp4 --md5 0cc175b9c0f1b6a831c399e269772661 http://cdn.example/v/clip.mp4\n"
          "    vantor-get --range 0-1048575 -o head.bin --timeout 30 /v/clip.mp4\n"
          "    VANTOR_TRACKER_HOST=10.0.0.5 vantor-get --log get.log /v/clip.mp4\n");
}

// Filled by ParseOptions. A value of -1 in nat or log_level means the option was not given; end
// stays kToEnd without --range. For a plain keyid, target is built from it; for a URL, target is
// the URL and keyid is cut from it.
struct Options {
  std::string target;  // the URL handed to the SDK
  std::string keyid;
  std::string out;
  std::string md5;  // lower case
  std::string state_dir;
  std::string log;
  uint64_t start = 0;
  uint64_t end = kToEnd;
  bool has_range = false;
  double timeout_s = 0;
  double stall_s = 60;
  int nat = -1;
  int log_level = -1;
  bool verbose = false;
};

// A leading digit is required, so "", "-1", "+1" and " 5", which strtoull would otherwise accept,
// all fail. Trailing text fails too, and so does a value past 2^64-1, which sets ERANGE.
bool ParseU64(const char* s, uint64_t* v) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  errno = 0;
  char* endp = nullptr;
  unsigned long long x = strtoull(s, &endp, 10);
  if (errno != 0 || *endp != '\0') return false;
  *v = x;
  return true;
}

// Both bounds are inclusive: with 0..5, "5" passes and "6" fails, and so does anything ParseU64
// rejects.
bool ParseLong(const char* s, long lo, long hi, long* v) {
  uint64_t x = 0;
  if (!ParseU64(s, &x) || x < static_cast<uint64_t>(lo) || x > static_cast<uint64_t>(hi)) return false;
  *v = static_cast<long>(x);
  return true;
}

// Seconds as digits with an optional fraction ("30", "2.5"), at most a year.
bool ParseSeconds(const char* s, double* v) {
  // Accepts only digits[.digits]: "2.5" and "2." pass, while ".5", "1e3" and "-1" fail before
  // strtod sees them. The cap is 31,536,000 s.
  if (s == nullptr || *s < '0' || *s > '9') return false;
  const char* p = s;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p != '\0') return false;
  const double x = strtod(s, nullptr);
  if (x > 86400.0 * 365) return false;
  *v = x;
  return true;
}

// "%g" without trailing zeros: "2.5", "60".
std::string SecondsText(double s) {
  char buf[32];
  // "%g" keeps six significant digits: 2.5 gives "2.5" and 60 gives "60".
  snprintf(buf, sizeof(buf), "%g", s);
  return buf;
}

// "A-B" with A <= B.
bool ParseRange(const std::string& v, uint64_t* a, uint64_t* b) {
  // Splits at the first '-'. "5-" and "-5" fail because one side is empty, and "9-3" fails the
  // order check. Both outputs are written before that check, but a failure ends parsing anyway.
  size_t dash = v.find('-');
  if (dash == std::string::npos) return false;
  return ParseU64(v.substr(0, dash).c_str(), a) && ParseU64(v.substr(dash + 1).c_str(), b) && *a <= *b;
}

// The keyid of a URL: its path from the first "/" after "://" up to "?".
bool KeyidOf(const std::string& url, std::string* keyid) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t path = url.find('/', scheme + 3);
  if (path == std::string::npos) return false;
  size_t query = url.find('?', path);
  *keyid = url.substr(path, query == std::string::npos ? std::string::npos : query - path);
  return keyid->size() > 1;
}

int Complain(const char* what, const char* arg) {
  // Returns kExitUsage so callers can write "return Complain(...)".
  fprintf(stderr, "vantor-get: %s: %s\n", what, arg);
  return kExitUsage;
}

// 0 to go on; otherwise the exit status (help: 0 with *done set).
int ParseOptions(int argc, char** argv, Options& o, bool* done) {
  static const option longopts[] = {
      {"range", required_argument, nullptr, 'r'},     {"output", required_argument, nullptr, 'o'},
      {"md5", required_argument, nullptr, 'm'},       {"timeout", required_argument, nullptr, 't'},
      {"stall", required_argument, nullptr, 's'},     {"nat", required_argument, nullptr, 'n'},
      {"state-dir", required_argument, nullptr, 'd'}, {"log", required_argument, nullptr, 'l'},
      {"log-level", required_argument, nullptr, 'L'}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0}};
  int c;
  // getopt's own messages are silenced. The leading ':' in the short option string makes a missing
  // value come back as ':' rather than '?', so the two cases get different messages.
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":o:vh", longopts, nullptr)) != -1) {
    long n = 0;
    switch (c) {
      case 'r':
        if (!ParseRange(optarg, &o.start, &o.end)) return Complain("bad --range (want A-B, A <= B)", optarg);
        o.has_range = true;
        break;
      case 'o': o.out = optarg; break;
      case 'm': {
        std::string h = optarg;
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return static_cast<char>(tolower(ch)); });
        if (h.size() != 32 || h.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return Complain("bad --md5 (want 32 hex digits)", optarg);
        }
        o.md5 = h;
        break;
      }
      case 't':
        if (!ParseSeconds(optarg, &o.timeout_s)) return Complain("bad --timeout (seconds)", optarg);
        break;
      case 's':
        if (!ParseSeconds(optarg, &o.stall_s)) return Complain("bad --stall (seconds)", optarg);
        break;
      case 'n':
        if (!ParseLong(optarg, 0, 5, &n)) return Complain("bad --nat (0-5)", optarg);
        o.nat = static_cast<int>(n);
        break;
      case 'd': o.state_dir = optarg; break;
      case 'l': o.log = optarg; break;
      case 'L':
        if (!ParseLong(optarg, 0, 3, &n)) return Complain("bad --log-level (0-3)", optarg);
        o.log_level = static_cast<int>(n);
        break;
      case 'v': o.verbose = true; break;
      case 'h':
        Usage(stdout);
        *done = true;
        return 0;
      // argv[optind - 1] is the argument getopt last consumed, printed as the offending word.
      case ':': return Complain("option needs a value", argv[optind - 1]);
      default: return Complain("unknown option", argv[optind - 1]);
    }
  }
  // Exactly one positional argument must remain after the options; 1 is kExitUsage.
  if (optind != argc - 1) {
    fprintf(stderr, "vantor-get: one KEYID-OR-URL expected (try --help)\n");
    return 1;
  }
  std::string arg = argv[optind];
  if (!arg.empty() && arg[0] == '/') {
    o.keyid = arg;
    o.target = "vantor://p2p" + arg;
  } else if (KeyidOf(arg, &o.keyid)) {
    o.target = arg;
  } else {
    return Complain("not a keyid (\"/path\") nor a URL with a path", arg.c_str());
  }
  if (o.out.empty()) {
    // The default output name is the text after the keyid's last '/'. For "/v/" it is empty and is
    // rejected, as are "." and "..". The comma expression still returns 1.
    o.out = o.keyid.substr(o.keyid.rfind('/') + 1);
    if (o.out.empty() || o.out == "." || o.out == "..") return Complain("no file name in the keyid; use -o", arg.c_str()), 1;
  }
  return 0;
}

// The state of one download, shared by the SDK's callbacks (scheduler thread)
// and the main thread.
class Download {
 public:
  // Download does not own fd; main closes it after the task has been stopped.
  Download(int fd, uint64_t start, uint64_t end) : fd_(fd), start_(start), end_(end) {}

  // Only the first nonzero size is kept. A report of 0 leaves the size unknown, so a later report
  // can still set it.
  static int32_t OnFilesize(void* caller, uint64_t size) {
    Download* d = static_cast<Download*>(caller);
    std::lock_guard<std::mutex> lock(d->mutex_);
    if (d->filesize_ == 0) d->filesize_ = size;
    return 0;
  }

  // Only bytes inside the wanted range and the known file size are kept;
  // each byte is counted once, however often it is delivered.
  static int32_t OnData(void* caller, uint64_t offset, const char* data, uint64_t len, uint32_t) {
    Download* d = static_cast<Download*>(caller);
    std::lock_guard<std::mutex> lock(d->mutex_);
    // Bytes before start_ are dropped by raising lo. For example, start_ 100 and end_ 199 with a
    // block at offset 50 of length 100 give lo 100 and hi 150, and 50 bytes are written at output
    // offset 0.
    uint64_t lo = std::max(offset, d->start_);
    uint64_t hi = offset + len;  // exclusive
    // If offset + len wrapped past 2^64, the end is taken as kToEnd instead of a tiny value.
    if (hi < offset) hi = kToEnd;
    // end_ is inclusive, so +1 makes it exclusive; this is skipped for kToEnd because +1 would
    // wrap to 0.
    if (d->end_ != kToEnd) hi = std::min(hi, d->end_ + 1);
    if (d->filesize_ != 0) hi = std::min(hi, d->filesize_);
    // A null block, or one entirely outside the range or the file, is accepted as 0 bytes kept.
    if (data == nullptr || lo >= hi) return 0;
    const char* p = data + (lo - offset);
    uint64_t left = hi - lo;
    off_t at = static_cast<off_t>(lo - d->start_);
    // pwrite may write less than asked, so the loop continues from where it stopped. EINTR is
    // retried; a write of 0 is treated as EIO. Only the first errno is kept, and -1 is returned to
    // the SDK. The mutex is held during the writes, so Get waits for them.
    while (left > 0) {
      ssize_t n = pwrite(d->fd_, p, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (d->write_errno_ == 0) d->write_errno_ = n < 0 ? errno : EIO;
        return -1;
      }
      p += n;
      left -= static_cast<uint64_t>(n);
      at += n;
    }
    // covered_ grows only by bytes not written before, so a block delivered twice counts once.
    d->covered_ += d->Cover(lo, hi);
    // Reports the bytes kept, capped at INT32_MAX to fit the int32_t result.
    return static_cast<int32_t>(std::min<uint64_t>(hi - lo, 0x7fffffff));
  }

  // The first error wins; a null message is stored as an empty string.
  static int32_t OnError(void* caller, int code, const char* msg) {
    Download* d = static_cast<Download*>(caller);
    std::lock_guard<std::mutex> lock(d->mutex_);
    if (d->error_code_ == 0) {
      d->error_code_ = code;
      d->error_msg_ = msg != nullptr ? msg : "";
    }
    return 0;
  }

  // A copy of all guarded fields taken under one lock, so they agree with each other.
  struct Snapshot {
    uint64_t filesize;
    uint64_t covered;
    int write_errno;
    int error_code;
    std::string error_msg;
  };
  Snapshot Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Snapshot{filesize_, covered_, write_errno_, error_code_, error_msg_};
  }

  // Bytes the output must hold: 0 while the file size is unknown (or the
  // range starts past the end, which the caller tells apart).
  uint64_t Wanted(uint64_t filesize) const {
    if (filesize == 0 || start_ >= filesize) return 0;
    uint64_t last = std::min(end_, filesize - 1);
    return last - start_ + 1;
  }

 private:
  // Adds [lo, hi) to the set of written intervals; returns the bytes new to it.
  // Requires: mutex_ held.
  uint64_t Cover(uint64_t lo, uint64_t hi) {
    uint64_t before = 0;
    auto it = done_.upper_bound(lo);
    if (it != done_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= lo) {
        it = prev;
      }
    }
    uint64_t nlo = lo, nhi = hi;
    // Using <= also absorbs an interval that starts exactly at nhi, which keeps adjacent intervals
    // merged.
    while (it != done_.end() && it->first <= nhi) {
      before += it->second - it->first;
      nlo = std::min(nlo, it->first);
      nhi = std::max(nhi, it->second);
      it = done_.erase(it);
    }
    done_[nlo] = nhi;
    return (nhi - nlo) - before;
  }

  // Not owned: the caller opens and closes it.
  const int fd_;
  // Offsets OnData receives are file offsets; the output offset is the file offset minus start_.
  const uint64_t start_;
  // Inclusive last byte wanted, or kToEnd.
  const uint64_t end_;
  std::mutex mutex_;
  // Guarded by mutex_:
  std::map<uint64_t, uint64_t> done_;  // written intervals [first, second)
  uint64_t filesize_ = 0;
  // Sum of the interval lengths in done_, which never decreases.
  uint64_t covered_ = 0;
  // First errno from a failed write; once nonzero, main ends with a write error.
  int write_errno_ = 0;
  int error_code_ = 0;
  std::string error_msg_;
};

// Why a range that starts past the end of the file got nothing.
std::string PastEndText(const Options& o, uint64_t filesize) {
  // An open-ended range shows as "A-end"; the file size is added only once it is known.
  std::string text = "every node refused the range " + std::to_string(o.start) + "-" +
                     (o.end == kToEnd ? std::string("end") : std::to_string(o.end)) +
                     ": it starts past the end of the file";
  if (filesize != 0) text += " (" + std::to_string(filesize) + " bytes)";
  return text;
}

// The task's error in this tool's words, then the SDK's text and code.
std::string TaskErrorText(const Options& o, int code, const std::string& msg, uint64_t filesize) {
  std::string words;
  // Maps the SDK's task error codes to a sentence; other codes get a generic one. The SDK's
  // message and code are always appended.
  switch (code) {
    case VANTOR_ERR_QUERY_PEER_FAILED: words = "the tracker did not answer the query for the file's nodes"; break;
    case VANTOR_ERR_NO_PEER_FOUND: words = "no node holds " + o.keyid; break;
    case VANTOR_ERR_NO_PEER_CONNECTED: words = "none of the nodes holding the file could be reached"; break;
    case VANTOR_ERR_ALL_PEER_INVALID: words = "every node reached failed to serve the range"; break;
    case VANTOR_ERR_INVALID_TASK_INFO: words = "the SDK refused the range as invalid for this file"; break;
    case VANTOR_ERR_FILESIZE_MISMATCH:
      words = "the nodes disagree on the file's size, so nothing is mixed from two copies";
      break;
    case VANTOR_ERR_START_PAST_END: words = PastEndText(o, filesize); break;
    default: words = "the task failed"; break;
  }
  return words + ": " + msg + " (task error " + std::to_string(code) + ")";
}

double NowSeconds() {
  timespec ts;
  // The monotonic clock is used so that clock changes do not move the timeout, the stall check or
  // the rate.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The first number after "key": in a JSON text, or -1.
long long JsonNumber(const std::string& text, const std::string& key, size_t from = 0) {
  // A text search, not a parser: it finds the first "key": at or after `from`, even if it lies in
  // a later object. Spaces after the colon are skipped. Only a leading digit counts, so a negative
  // or quoted value gives -1. For "\"status\": 3" the result is 3.
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  at += key.size() + 3;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
  return atoll(text.c_str() + at);
}

// One entry of the statistics text's peer list.
struct PeerShare {
  std::string uid, ip, port;
  bool connected = false;
  uint64_t received = 0;
};

std::string JsonText(const std::string& text, const std::string& key, size_t from, size_t to) {
  // Finds "key":" starting at `from` and returns up to the next quote. It returns "" when the key
  // is absent or begins after `to`.
  size_t at = text.find("\"" + key + "\":\"", from);
  if (at == std::string::npos || at > to) return "";
  at += key.size() + 4;
  size_t end = text.find('"', at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

std::vector<PeerShare> ParsePeers(const std::string& stat) {
  std::vector<PeerShare> peers;
  // Each '{' after the "peer_info" list opens an entry that ends at the next '}'. A missing uid
  // shows as "?", a missing port as "", connected counts only when it is 1, and a missing or
  // negative received_bytes counts as 0.
  size_t list = stat.find("\"peer_info\":[");
  if (list == std::string::npos) return peers;
  size_t at = list;
  while ((at = stat.find('{', at + 1)) != std::string::npos) {
    size_t close = stat.find('}', at);
    if (close == std::string::npos) break;
    PeerShare p;
    long long uid = JsonNumber(stat, "uid", at);
    long long port = JsonNumber(stat, "port", at);
    long long con = JsonNumber(stat, "connected", at);
    long long rec = JsonNumber(stat, "received_bytes", at);
    p.uid = uid >= 0 ? std::to_string(uid) : "?";
    p.ip = JsonText(stat, "ip", at, close);
    p.port = port >= 0 ? std::to_string(port) : "";
    p.connected = con == 1;
    p.received = rec > 0 ? static_cast<uint64_t>(rec) : 0;
    peers.push_back(p);
    // The next search starts after this entry's '}'.
    at = close;
  }
  return peers;
}

std::string Bytes(double b) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Units step by 1024 and stop at TiB. Example: 1536 gives "1.5 KiB", and 800 gives "800 B" with
  // no decimals.
  while (b >= 1024.0 && u < 4) {
    b /= 1024.0;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", b, kUnits[u]);
  return buf;
}

std::string Duration(double s) {
  // A negative value (main passes -1 for an unknown ETA) or 100 hours or more prints "--:--".
  // Seconds are rounded: 3725 gives "1:02:05" and 65 gives "1:05".
  if (s < 0 || s > 359999) return "--:--";
  long t = static_cast<long>(s + 0.5);
  char buf[32];
  if (t >= 3600) {
    snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
  } else {
    snprintf(buf, sizeof(buf), "%ld:%02ld", t / 60, t % 60);
  }
  return buf;
}

// Rate over the last few seconds of (time, covered) samples.
class Rate {
 public:
  void Add(double t, uint64_t covered) {
    samples_.emplace_back(t, covered);
    while (samples_.size() > 2 && t - samples_.front().first > 3.0) samples_.pop_front();
  }
  double PerSecond() const {
    if (samples_.size() < 2) return 0;
    double dt = samples_.back().first - samples_.front().first;
    // Example: samples (0 s, 0) and (2 s, 4 MiB) give 2 MiB/s. covered never decreases, so the
    // difference cannot wrap.
    return dt > 0 ? static_cast<double>(samples_.back().second - samples_.front().second) / dt : 0;
  }

 private:
  std::deque<std::pair<double, uint64_t>> samples_;
};

// Reads back the whole output file in 1 MiB chunks. *ok stays false if the file cannot be opened
// or a read fails. The hex digits are lower case, like the --md5 value after parsing.
std::string FileMd5(const std::string& path, bool* ok) {
  *ok = false;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  std::vector<unsigned char> buf(1 << 20);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) MD5::MD5Update(&ctx, buf.data(), static_cast<unsigned>(n));
  bool err = ferror(f) != 0;
  fclose(f);
  if (err) return "";
  MD5::MD5Final(&ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", ctx.digest[i]);
  *ok = true;
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  // A nonzero rc is a usage error; --help returns 0 with help set.
  int rc = ParseOptions(argc, argv, o, &help);
  if (rc != 0 || help) return rc;

  // Everything the user named is opened before the state directory becomes
  // the working directory, so relative paths mean what they say.
  int fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "vantor-get: cannot open %s: %s\n", o.out.c_str(), strerror(errno));
    return kExitWriteError;
  }
  char cwd[4096];
  std::string out_path = o.out;
  // FileMd5 runs after the chdir to the state directory, so a relative output path is made
  // absolute first. If getcwd fails, the relative path is kept.
  if (o.out[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr) out_path = std::string(cwd) + "/" + o.out;
  if (!o.log.empty()) {
    // "a" appends; the glibc "e" flag sets close-on-exec. Line buffering below writes each log
    // line at once.
    g_log_file = fopen(o.log.c_str(), "ae");
    if (g_log_file == nullptr) {
      fprintf(stderr, "vantor-get: cannot open %s: %s\n", o.log.c_str(), strerror(errno));
      close(fd);
      return kExitWriteError;
    }
    setvbuf(g_log_file, nullptr, _IOLBF, 0);
  }
  if (!o.state_dir.empty()) {
    // A mkdir failure, for example because the directory already exists, is ignored; only a
    // failing chdir stops the run.
    mkdir(o.state_dir.c_str(), 0755);
    if (chdir(o.state_dir.c_str()) != 0) {
      fprintf(stderr, "vantor-get: cannot use %s: %s\n", o.state_dir.c_str(), strerror(errno));
      close(fd);
      return kExitUsage;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  // SA_RESTART resumes system calls the handler interrupts; the loop notices the flag within one
  // 100 ms sleep.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The SDK's lines go through OnSdkLog only: never onto the progress bar.
  g_log_stderr = o.verbose;
  // An explicit --log-level wins. Otherwise the level is 1 (info) with --verbose or --log, and 3
  // (errors only) without.
  const int level = o.log_level >= 0 ? o.log_level : (o.verbose || g_log_file != nullptr ? 1 : 3);
  // The log function, log level and NAT type are all set before vantor_init.
  vantor_set_log_func(&OnSdkLog);
  vantor_set_opt(VANTOR_OPT_LOG_LEVEL, std::to_string(level).c_str());
  if (o.nat >= 0) vantor_set_opt(VANTOR_OPT_NATTYPE, std::to_string(o.nat).c_str());
  vantor_init();

  // dl lives on main's stack for the whole run; vantor_stop_task is called before it goes away.
  Download dl(fd, o.start, o.end);
  task_info info;
  memset(&info, 0, sizeof(info));
  // The size is unknown here; it arrives through OnFilesize.
  info.filesize = 0;
  info.start = o.start;
  info.end = o.end;
  info.caller = &dl;
  info.recv_cb = &Download::OnData;
  info.filesize_cb = &Download::OnFilesize;
  info.error_cb = &Download::OnError;

  // A terminal on stderr gets the redrawn bar; anything else gets plain lines.
  const bool tty = isatty(STDERR_FILENO) == 1;
  fprintf(stderr, "vantor-get: %s -> %s%s\n", o.keyid.c_str(), o.out.c_str(),
          o.has_range ? (" (bytes " + std::to_string(o.start) + "-" + std::to_string(o.end) + ")").c_str() : "");
  const double t0 = NowSeconds();
  // Creates the task for the target and then starts its download with the callbacks in info.
  vantor_create_task(o.target.c_str(), TASK_MODE_P2P);
  vantor_get_data(o.target.c_str(), &info);

  // 64 KiB for the statistics text. stat keeps the last non-empty text, so an empty answer does
  // not erase the peers or status.
  std::vector<char> text(64 * 1024);
  std::string stat;
  Rate rate;
  // last_new_at starts at t0, so --stall also ends a run in which no byte ever arrives.
  double last_new_at = t0, last_line = t0, first_byte_at = 0;
  uint64_t last_covered = 0;
  std::string why;
  enum { kRunning, kDone, kFailed, kTimeout, kWriteError, kInterrupted } end = kRunning;
  int tick = 0;
  while (end == kRunning) {
    usleep(100 * 1000);
    ++tick;
    const double now = NowSeconds();
    vantor_get_task_stat(o.target.c_str(), text.data(), static_cast<int>(text.size()));
    if (text[0] != '\0') stat = text.data();
    const long long status = JsonNumber(stat, "status");
    // Taken after the status: the task turns Done only after its last bytes
    // went through OnData, so a snapshot taken before the status could miss
    // them and call a complete task short.
    Download::Snapshot s = dl.Get();
    const uint64_t wanted = dl.Wanted(s.filesize);
    if (s.covered != last_covered) {
      // first_byte_at is set when covered first leaves 0; it stays 0 if nothing arrives.
      if (last_covered == 0) first_byte_at = now;
      last_covered = s.covered;
      last_new_at = now;
    }
    rate.Add(now, s.covered);

    // The order of checks decides the outcome. A signal or write error comes first, and a complete
    // range beats a task error that arrives late. Then come task errors, a start past the end of
    // the file, and the task's status; the time limits come last.
    if (g_signal != 0) {
      end = kInterrupted;
    } else if (s.write_errno != 0) {
      end = kWriteError;
      why = std::string("write to ") + o.out + " failed: " + strerror(s.write_errno);
    } else if (wanted != 0 && s.covered >= wanted) {
      end = kDone;
    } else if (s.error_code != 0) {
      end = kFailed;
      why = TaskErrorText(o, s.error_code, s.error_msg, s.filesize);
    } else if (s.filesize != 0 && wanted == 0) {
      end = kFailed;
      why = PastEndText(o, s.filesize);
    } else if (status == VANTOR_TASK_STATUS_FAILED) {
      end = kFailed;
      why = "the task failed";
    } else if (status == VANTOR_TASK_STATUS_STOPPED) {
      // This tool stops its task only after the loop, so someone else did.
      end = kFailed;
      why = "the task was stopped before its end";
    } else if (status == VANTOR_TASK_STATUS_DONE) {
      end = kFailed;
      // Reached only when the task says Done while covered is still short of wanted.
      why = "the task ended with " + std::to_string(wanted - s.covered) + " bytes missing";
    } else if (o.timeout_s > 0 && now - t0 >= o.timeout_s) {
      end = kTimeout;
      why = "no complete file after --timeout " + SecondsText(o.timeout_s) + " s";
    } else if (o.stall_s > 0 && now - last_new_at >= o.stall_s) {
      end = kTimeout;
      why = "no new byte for " + SecondsText(o.stall_s) + " s";
    }

    // Progress: a redrawn bar on a terminal, a plain line a second otherwise.
    const bool final_draw = end != kRunning;
    // The bar is redrawn every second tick (200 ms); plain lines come at most once a second. The
    // final state is always drawn.
    if ((tty && (tick % 2 == 0 || final_draw)) || (!tty && (now - last_line >= 1.0 || final_draw))) {
      last_line = now;
      int connected = 0;
      std::vector<PeerShare> peers = ParsePeers(stat);
      for (const auto& p : peers) connected += p.connected ? 1 : 0;
      const double r = rate.PerSecond();
      // ETA is the remaining bytes divided by the recent rate, or -1 (shown as "--:--") when the
      // size or the rate is unknown.
      const double eta = wanted != 0 && r > 0 ? static_cast<double>(wanted - std::min(wanted, s.covered)) / r : -1;
      const int pct = wanted != 0 ? static_cast<int>(s.covered * 100 / wanted) : 0;
      if (tty) {
        const int width = 24;
        // Example: 450 of 900 bytes fills 12 of 24 cells, and a '>' follows unless the bar is
        // full.
        const int fill = wanted != 0 ? static_cast<int>(s.covered * width / wanted) : 0;
        std::string bar(static_cast<size_t>(fill), '=');
        if (fill < width) bar += '>';
        bar.resize(width, ' ');
        // "\r" and the ANSI erase-line sequence redraw the bar in place on one line.
        fprintf(stderr, "\r\033[K[%s] %3d%% %s / %s  %s/s  peers %d/%zu  ETA %s", bar.c_str(), pct,
                Bytes(static_cast<double>(s.covered)).c_str(),
                wanted != 0 ? Bytes(static_cast<double>(wanted)).c_str() : "?", Bytes(r).c_str(), connected,
                peers.size(), Duration(eta).c_str());
        if (final_draw) fputc('\n', stderr);
      } else {
        fprintf(stderr, "progress: %llu/%s bytes %d%% %s/s peers %d/%zu eta %s\n",
                static_cast<unsigned long long>(s.covered),
                wanted != 0 ? std::to_string(wanted).c_str() : "?", pct, Bytes(r).c_str(), connected, peers.size(),
                Duration(eta).c_str());
      }
      fflush(stderr);
    }
  }
  // Elapsed time ends when the loop decides, before the task is stopped.
  const double elapsed = NowSeconds() - t0;

  // The last texts before the task goes away; after vantor_stop_task no
  // callback runs, so the Download is ours alone.
  vantor_get_task_stat(o.target.c_str(), text.data(), static_cast<int>(text.size()));
  if (text[0] != '\0') stat = text.data();
  vantor_stop_task(o.target.c_str());
  Download::Snapshot s = dl.Get();
  const uint64_t wanted = dl.Wanted(s.filesize);

  // A failed close changes the outcome only when the download was otherwise complete.
  if (close(fd) != 0 && end == kDone) {
    end = kWriteError;
    why = std::string("closing ") + o.out + " failed: " + strerror(errno);
  }
  vantor_release();

  printf("bytes: %llu\n", static_cast<unsigned long long>(s.covered));
  if (s.filesize != 0) printf("filesize: %llu\n", static_cast<unsigned long long>(s.filesize));
  if (first_byte_at > 0) printf("first-byte: %.2f s\n", first_byte_at - t0);
  uint64_t from_peers = 0;
  std::vector<PeerShare> peers = ParsePeers(stat);
  // A peer's share is its received bytes over the sum over all listed peers. Example: 3 MiB and 1
  // MiB give 75% and 25%.
  for (const auto& p : peers) from_peers += p.received;
  for (const auto& p : peers) {
    printf("peer: uid=%s %s:%s %s received=%llu share=%.0f%%\n", p.uid.c_str(), p.ip.c_str(), p.port.c_str(),
           p.connected ? "connected" : "not-connected", static_cast<unsigned long long>(p.received),
           from_peers != 0 ? 100.0 * static_cast<double>(p.received) / static_cast<double>(from_peers) : 0.0);
  }

  rc = kExitComplete;
  switch (end) {
    case kDone: {
      bool ok = false;
      // The MD5 is computed only for a complete download. A failed read-back is reported as a
      // write error.
      const std::string md5 = FileMd5(out_path, &ok);
      if (!ok) {
        why = "cannot read back " + o.out;
        rc = kExitWriteError;
        break;
      }
      printf("md5: %s\n", md5.c_str());
      if (!o.md5.empty() && md5 != o.md5) {
        why = "md5 " + md5 + " is not the expected " + o.md5;
        rc = kExitMd5Mismatch;
      }
      break;
    }
    case kFailed: rc = kExitFailed; break;
    case kTimeout: rc = kExitTimeout; break;
    case kWriteError: rc = kExitWriteError; break;
    case kInterrupted:
      // 143 is 128 + 15, the usual shell status for SIGTERM; SIGINT gives 130.
      rc = g_signal == SIGTERM ? 143 : kExitInterrupted;
      why = std::string("interrupted by ") + (g_signal == SIGTERM ? "SIGTERM" : "SIGINT") + "; kept " +
            std::to_string(s.covered) + (wanted != 0 ? " of " + std::to_string(wanted) : std::string()) +
            " bytes in " + o.out;
      break;
    case kRunning: break;
  }
  // Average MiB/s over the whole run, including the time before the first byte.
  const double mib_s = elapsed > 0 ? static_cast<double>(s.covered) / 1048576.0 / elapsed : 0;
  if (rc == kExitComplete) {
    printf("result: complete, %llu bytes in %.2f s (%.1f MiB/s)%s\n", static_cast<unsigned long long>(s.covered),
           elapsed, mib_s, o.md5.empty() ? "" : ", md5 ok");
  } else {
    // names is indexed by rc, whose values 0..5 match ExitStatus; 130 and 143 both print as
    // "interrupted".
    const char* names[] = {"complete", "usage", "failed", "timeout", "md5 mismatch", "write error"};
    const char* name = rc <= kExitWriteError ? names[rc] : "interrupted";
    printf("result: %s: %s\n", name, why.c_str());
    // On failure the reason goes both to the result line on stdout and to stderr.
    fprintf(stderr, "vantor-get: %s\n", why.c_str());
  }
  fflush(stdout);
  if (g_log_file != nullptr) fclose(g_log_file);
  return rc;
}
