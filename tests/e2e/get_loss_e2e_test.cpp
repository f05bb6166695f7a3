// vantor-get from one real node while an nftables rule in the test's own
// network namespace drops UDP datagrams at random, in both directions (every
// program of the test talks over loopback, so the output hook sees the
// node's segments and the downloader's acknowledgements alike; the tracker
// connection is TCP and untouched). The download must complete byte for
// byte; its goodput is printed beside the loss-free run's, not asserted:
// speed belongs to the benchmarks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/local_services.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace test {
namespace {

const char kKeyid[] = "/movies/loss-clip.mp4";

// A drop rule on the namespace's output hook with a counter, so a run can
// tell how many datagrams it lost.
class UdpLoss {
 public:
  UdpLoss() {
    ok_ = Nft("add table inet vantor_loss") &&
          Nft("add chain inet vantor_loss out '{ type filter hook output priority 0; }'");
  }
  ~UdpLoss() { Nft("delete table inet vantor_loss"); }
  bool ok() const { return ok_; }
  // Drops per_mille of every thousand UDP datagrams from now on (0: none).
  bool Set(int per_mille) {
    if (!Nft("flush chain inet vantor_loss out")) return false;
    if (per_mille == 0) return true;
    return Nft("add rule inet vantor_loss out meta l4proto udp numgen random mod 1000 '<' " +
               std::to_string(per_mille) + " counter drop");
  }
  // Datagrams the rule dropped since Set; -1 when nft cannot be read.
  long Dropped() const {
    FILE* p = popen("nft list chain inet vantor_loss out 2>&1", "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) return -1;
    const size_t at = out.find("counter packets ");
    return at == std::string::npos ? 0 : atol(out.c_str() + at + 16);
  }

 private:
  static bool Nft(const std::string& args) { return system(("nft " + args + " 2>&1").c_str()) == 0; }
  bool ok_ = false;
};

TEST(GetLossE2E, DownloadCompletesByteForByteUnderRandomDatagramLoss) {
  const std::string content = RandomBytes(8 * 1024 * 1024 + 1234, 61);
  TrackerService tracker;
  ASSERT_EQ("", tracker.Start({"--keepalive-interval=1"}));
  Node node;
  ASSERT_EQ("", node.StartServing(5301, {{kKeyid, content}}));
  ASSERT_TRUE(tracker.WaitForReports(1)) << tracker.Output();
  UdpLoss loss;
  ASSERT_TRUE(loss.ok()) << "nft could not set up the drop rule in the test's namespace";

  struct Run {
    int per_mille;
    double seconds = 0;     // the whole run: tracker query and greeting included
    double first_byte = 0;  // from the start to the first byte
    long dropped = 0;
  };
  std::vector<Run> runs = {{0}, {10}, {50}};
  for (Run& run : runs) {
    SCOPED_TRACE(std::to_string(run.per_mille / 10.0) + " % loss");
    ASSERT_TRUE(loss.Set(run.per_mille));
    Process tool;
    const int rc = tool.RunToExit({"--nat", "0", "--log", "get.log", "--timeout", "150", "--md5", Md5Hex(content),
                                   "-o", "out.bin", kKeyid},
                                  170000, BinaryPath("tools/get/vantor-get"));
    const std::string out = tool.Stdout() + tool.Stderr();
    run.dropped = loss.Dropped();
    ASSERT_EQ(0, rc) << out << ReadFile(tool.WorkDir() + "/get.log");
    const std::string got = ReadFile(tool.WorkDir() + "/out.bin");
    EXPECT_EQ(content.size(), got.size());
    EXPECT_TRUE(content == got) << "the bytes differ";
    EXPECT_EQ(Md5Hex(content), Field(out, "md5")) << out;
    // The rule did drop datagrams of the transfer (about per_mille of some
    // thousands); a loss-free run drops none.
    if (run.per_mille == 0) {
      EXPECT_EQ(0, run.dropped);
    } else {
      EXPECT_GT(run.dropped, 0) << "nothing was lost: the run proves nothing";
    }
    const std::string result = Field(out, "result");
    const size_t in = result.find(" bytes in ");
    ASSERT_NE(std::string::npos, in) << out;
    run.seconds = atof(result.c_str() + in + 10);
    run.first_byte = atof(Field(out, "first-byte").c_str());
  }

  const double mib = static_cast<double>(content.size()) / 1048576.0;
  // Goodput from the first byte to the last, which leaves out the tracker
  // query and the greeting.
  auto goodput = [mib](const Run& run) {
    return run.seconds > run.first_byte ? mib / (run.seconds - run.first_byte) : 0.0;
  };
  printf("\nvantor-get of %.1f MiB from one node, random UDP loss both ways (MiB/s from the first byte to the "
         "last)\n",
         mib);
  printf("%-8s %10s %10s %12s %10s\n", "loss", "seconds", "MiB/s", "of loss-free", "dropped");
  for (const Run& run : runs) {
    const double base = goodput(runs[0]);
    printf("%5.1f %%  %10.2f %10.2f %11.0f%% %10ld\n", run.per_mille / 10.0, run.seconds, goodput(run),
           base > 0 ? 100.0 * goodput(run) / base : 0.0, run.dropped);
    RecordProperty("goodput_mibps_loss_per_mille_" + std::to_string(run.per_mille), std::to_string(goodput(run)));
  }
  fflush(stdout);
}

}  // namespace
}  // namespace test
}  // namespace vantor
