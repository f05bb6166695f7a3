// The metrics page: MetricsText refuses what would make a page invalid or
// ambiguous and escapes what it writes; the node's page, read back by an
// independent strict parser, holds every metric once with the figures of the
// snapshot it was made from.
#include <gtest/gtest.h>

#include <string>

#include "server/metrics_text.h"
#include "server/node_metrics.h"
#include "testutil/prom_text.h"

namespace vantor {
namespace {

using test::PromText;

// Each name runs through both validators: per the table, a colon passes only as a metric name, a
// leading double underscore only as a metric name (label names starting that way are refused), and
// a leading digit, empty text, dash, space, dot or non-ASCII letter fail both.
TEST(MetricsText, NamesFollowThePrometheusRules) {
  struct Case {
    const char* name;
    bool metric, label;
  } cases[] = {
      {"vantor_up", true, true},   {"_x", true, true},      {"a:b", true, false},  {":a", true, false},
      {"a1", true, true},          {"1a", false, false},    {"", false, false},    {"a-b", false, false},
      {"a b", false, false},       {"é", false, false},     {"__x", true, false},  {"a.b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.metric, MetricsText::IsValidMetricName(c.name)) << c.name;
    EXPECT_EQ(c.label, MetricsText::IsValidLabelName(c.name)) << c.name;
  }
}

// The page is built in order, a Family call first and then its Sample calls; every refused call
// below must leave the text unchanged, which the exact comparison at the end proves.
TEST(MetricsText, RefusesWhatWouldMakeThePageInvalid) {
  MetricsText page;
  EXPECT_FALSE(page.Sample(1)) << "a sample before any family";
  EXPECT_FALSE(page.Family("1bad", MetricsText::kGauge, "help"));
  EXPECT_FALSE(page.Family("vantor_things", MetricsText::kCounter, "help")) << "counter without _total";
  EXPECT_FALSE(page.Family("vantor_x", MetricsText::kGauge, "")) << "no help";
  ASSERT_TRUE(page.Family("vantor_things_total", MetricsText::kCounter, "Things."));
  EXPECT_TRUE(page.Sample({{"kind", "a"}, {"side", "b"}}, 1));
  // A series is its label set, not its label order, so swapping the two pairs names the series
  // already written and is refused.
  EXPECT_FALSE(page.Sample({{"side", "b"}, {"kind", "a"}}, 2)) << "the same series in another label order";
  EXPECT_TRUE(page.Sample({{"kind", "a"}}, 3)) << "a subset of labels is another series";
  EXPECT_FALSE(page.Sample({{"kind", "x"}, {"kind", "y"}}, 4)) << "a label twice";
  EXPECT_FALSE(page.Sample({{"__name__", "x"}}, 5)) << "reserved label name";
  EXPECT_FALSE(page.Sample({{"bad-name", "x"}}, 6));
  EXPECT_FALSE(page.Family("vantor_things_total", MetricsText::kCounter, "Again.")) << "family twice";
  // A refused Family call must stop later samples; otherwise this one would be written under
  // vantor_things_total, the last family accepted.
  EXPECT_FALSE(page.Sample({{"kind", "z"}}, 8)) << "a refused family's sample would land in the one before";
  ASSERT_TRUE(page.Family("vantor_other", MetricsText::kGauge, "Other."));
  // The label set refused above is accepted again here because duplicate checks reset with each
  // new family.
  EXPECT_TRUE(page.Sample({{"kind", "a"}, {"side", "b"}}, 7)) << "series are per family";

  // Labels come out in the order given, families and samples in call order, and none of the
  // refused calls above shows up.
  EXPECT_EQ(
      "# HELP vantor_things_total Things.\n"
      "# TYPE vantor_things_total counter\n"
      "vantor_things_total{kind=\"a\",side=\"b\"} 1\n"
      "vantor_things_total{kind=\"a\"} 3\n"
      "# HELP vantor_other Other.\n"
      "# TYPE vantor_other gauge\n"
      "vantor_other{kind=\"a\",side=\"b\"} 7\n",
      page.Text());
  // An empty string from Parse means the strict reader found no fault.
  PromText parsed;
  EXPECT_EQ("", parsed.Parse(page.Text()));
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  // The value holds a backslash, a quote and a newline, which must be escaped, and a brace, comma
  // and equals sign, which would end or split the label set if the quoting failed.
  const std::string hostile = "a\\b\"c\nd}e,f=\"g";
  MetricsText page;
  // As the expected text shows, HELP escapes backslash and newline but leaves the double quote as
  // is, unlike label values.
  ASSERT_TRUE(page.Family("vantor_x", MetricsText::kGauge, "Line one\nline two \\ \"quoted\""));
  // 18446744073709551615 is the largest 64-bit unsigned value; it must be written in full digits,
  // not rounded or in exponent form.
  ASSERT_TRUE(page.Sample({{"v", hostile}}, 18446744073709551615ULL));
  EXPECT_EQ(
      "# HELP vantor_x Line one\\nline two \\\\ \"quoted\"\n"
      "# TYPE vantor_x gauge\n"
      "vantor_x{v=\"a\\\\b\\\"c\\nd}e,f=\\\"g\"} 18446744073709551615\n",
      page.Text());
  // Read back, the value is the original text.
  PromText parsed;
  // Reading the page back must undo every escape, so the parsed label equals the original text
  // byte for byte.
  ASSERT_EQ("", parsed.Parse(page.Text()));
  ASSERT_EQ(1u, parsed.Samples().size());
  EXPECT_EQ(hostile, parsed.Samples()[0].labels.at("v"));
}

// Each page carries one fault, and Parse must report it with a non-empty message.
TEST(PromTextReader, RefusesBrokenPages) {
  // The reader the other tests rely on must itself catch each fault.
  const char* const pages[] = {
      "vantor_x 1\n",                                                   // no HELP/TYPE
      "# HELP vantor_x h\n# TYPE vantor_x gauge\nvantor_y 1\n",         // another family's sample
      "# HELP vantor_x h\n# TYPE vantor_x gauge\nvantor_x 1\nvantor_x 2\n",
      "# HELP vantor_x h\n# TYPE vantor_x counter\nvantor_x 1\n",       // counter without _total
      "# HELP vantor_x h\n# TYPE vantor_x gauge\nvantor_x{a=\"1\\t\"} 1\n",
      "# HELP vantor_x h\n# TYPE vantor_x gauge\nvantor_x{a=\"1\"",     // cut short
      "# HELP 1x h\n# TYPE 1x gauge\n1x 1\n",
      "# HELP vantor_x h\n# TYPE vantor_x gauge\n# HELP vantor_x h\n# TYPE vantor_x gauge\n",
      "# HELP vantor_x h\n# TYPE vantor_x gauge\nvantor_x one\n",
  };
  for (const char* page : pages) {
    PromText parsed;
    EXPECT_NE("", parsed.Parse(page)) << page;
  }
}

// Most figures differ from each other, so a metric fed from the wrong field usually shows as a
// wrong value.
NodeMetrics::Snapshot Filled() {
  NodeMetrics::Snapshot s;
  s.uptime_seconds = 3725;
  s.nat_type = 3;
  s.tracker_state = 5;  // keepalive
  s.punch_state = 2;    // logged in
  s.cache_files = 12;
  s.cache_bytes = 123456789;
  s.cache_limit_bytes = 1048576000;
  s.fetches.fetched_http = 7;
  s.fetches.failed_http = 2;
  s.fetches.fetched_p2p = 5;
  s.fetches.failed_p2p = 1;
  s.fetches.evictions = 4;
  s.serving.peers = 3;
  s.serving.data_sessions = 9;
  // Five billion is beyond the 32-bit range, so a narrowing anywhere on the path would show.
  s.serving.served_bytes = 5000000000ULL;
  // The refusal counts are indexed by the upload service's refusal kinds, one labelled sample per
  // kind.
  s.serving.refused[core::UploadService::Refusal_BadRequest] = 11;
  s.serving.refused[core::UploadService::Refusal_NotFound] = 12;
  s.serving.refused[core::UploadService::Refusal_BadRange] = 13;
  s.serving.refused[core::UploadService::Refusal_Busy] = 14;
  s.retransmissions = 77;
  return s;
}

// Every expected series is looked up in the page the strict reader parsed, not in the raw text.
TEST(NodeMetrics, PageParsesAndCarriesEveryFigure) {
  PromText page;
  ASSERT_EQ("", page.Parse(NodeMetrics::Render(Filled())));
  struct Expect {
    const char* name;
    const char* type;
    std::map<std::string, std::string> labels;
    double value;
  } expects[] = {
      {"vantor_uptime_seconds", "gauge", {}, 3725},
      {"vantor_nat_type", "gauge", {}, 3},
      {"vantor_tracker_session_state", "gauge", {{"state", "keepalive"}}, 1},
      {"vantor_tracker_session_state", "gauge", {{"state", "idle"}}, 0},
      {"vantor_punch_session_state", "gauge", {{"state", "logged_in"}}, 1},
      {"vantor_cache_files", "gauge", {}, 12},
      {"vantor_cache_bytes", "gauge", {}, 123456789},
      {"vantor_cache_limit_bytes", "gauge", {}, 1048576000},
      {"vantor_cache_fetched_files_total", "counter", {{"method", "http"}}, 7},
      {"vantor_cache_fetched_files_total", "counter", {{"method", "p2p"}}, 5},
      {"vantor_cache_fetch_failures_total", "counter", {{"method", "http"}}, 2},
      {"vantor_cache_fetch_failures_total", "counter", {{"method", "p2p"}}, 1},
      {"vantor_cache_evictions_total", "counter", {}, 4},
      {"vantor_peers", "gauge", {}, 3},
      {"vantor_data_sessions", "gauge", {}, 9},
      {"vantor_served_bytes_total", "counter", {}, 5000000000.0},
      {"vantor_refused_requests_total", "counter", {{"reason", "bad_request"}}, 11},
      {"vantor_refused_requests_total", "counter", {{"reason", "not_found"}}, 12},
      {"vantor_refused_requests_total", "counter", {{"reason", "bad_range"}}, 13},
      {"vantor_refused_requests_total", "counter", {{"reason", "busy"}}, 14},
      {"vantor_transport_retransmissions_total", "counter", {}, 77},
  };
  // Counting the family name exactly once catches a family written twice; the value comparison is
  // exact, which holds because every figure here is an integer a double stores exactly.
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(1u, page.Families().count(e.name));
    EXPECT_EQ(e.type, page.Families().at(e.name));
    EXPECT_EQ(e.value, page.Value(e.name, e.labels));
  }
  // rfind with start 0 matches only at the beginning, so this checks that every family on the page
  // carries the vantor_ prefix.
  for (const auto& family : page.Families()) EXPECT_EQ(0u, family.first.rfind("vantor_", 0)) << family.first;
}

// A state is shown as one gauge series per possible state, with 1 on the current one and 0 on the
// others.
TEST(NodeMetrics, StateSetsHoldExactlyOneCurrentState) {
  struct Case {
    int tracker, punch;
    const char* tracker_label;
    // The two state numberings differ: tracker 3 is logging_in, while punch 3 is keepalive, so
    // each side needs its own label table.
    const char* punch_label;
  } cases[] = {
      {0, 0, "idle", "idle"},
      {1, 1, "connecting", "logging_in"},
      {3, 3, "logging_in", "keepalive"},
      {4, 4, "logged_in", "logged_out"},
      {6, 2, "logged_out", "logged_in"},
  };
  for (const Case& c : cases) {
    NodeMetrics::Snapshot s;
    s.tracker_state = c.tracker;
    s.punch_state = c.punch;
    PromText page;
    ASSERT_EQ("", page.Parse(NodeMetrics::Render(s)));
    // Summing every series of a family proves that exactly one state reads 1 and the rest read 0.
    double tracker_sum = 0, punch_sum = 0;
    for (const auto& sample : page.Samples()) {
      if (sample.name == "vantor_tracker_session_state") tracker_sum += sample.value;
      if (sample.name == "vantor_punch_session_state") punch_sum += sample.value;
    }
    EXPECT_EQ(1, tracker_sum);
    EXPECT_EQ(1, punch_sum);
    EXPECT_EQ(1, page.Value("vantor_tracker_session_state", {{"state", c.tracker_label}}));
    EXPECT_EQ(1, page.Value("vantor_punch_session_state", {{"state", c.punch_label}}));
  }
  // A NAT type outside 0..5 reads as unknown rather than as a new number.
  NodeMetrics::Snapshot s;
  // Nine lies outside the range 0..5 that GetPunchType accepts.
  s.nat_type = 9;
  PromText page;
  ASSERT_EQ("", page.Parse(NodeMetrics::Render(s)));
  // Value with no labels reads the single unlabelled sample; the out-of-range type is shown as 5,
  // not 9.
  EXPECT_EQ(5, page.Value("vantor_nat_type"));
}

}  // namespace
}  // namespace vantor
