/*
 * Reads the line-oriented output of the tracker and punch services as events, and starts those
 * services as child processes. ParseServiceEvents turns each recognised line into a ServiceEvent.
 * SelectEvents and AcceptedKeyids filter and tally those events, and the TrackerService counters
 * and waits build on Select over the process's output. Starting a service means launching its
 * binary and waiting until its output announces the address it listens on.
 */
#include "testutil/local_services.h"

#include <ctype.h>

#include <regex>
#include <set>
#include <sstream>
#include <utility>

namespace vantor {
namespace test {

std::string ServiceEvent::Get(const std::string& key) const {
  // A missing key and an empty value both read as "".
  auto it = kv.find(key);
  return it == kv.end() ? "" : it->second;
}

namespace {

void ParseFields(const std::string& text, std::map<std::string, std::string>* kv) {
  std::istringstream fields(text);
  std::string field;
  // Fields are split on whitespace and then at the first '=', so "a=b=c" gives key a with value
  // "b=c". Fields without '=' are dropped, and emplace keeps the first of any duplicate keys.
  while (fields >> field) {
    const size_t eq = field.find('=');
    if (eq != std::string::npos) kv->emplace(field.substr(0, eq), field.substr(eq + 1));
  }
}

}  // namespace

std::vector<ServiceEvent> ParseServiceEvents(const std::string& out) {
  // The timestamp needs exactly three decimals. A line such as "12.345 #3 recv
  // TRACKER_CMD_REPORT_REQ(5) series_no=7" gives t 12.345, conn 3, kind recv, that name, cmd 5 and
  // kv {series_no: 7}.
  static const std::regex tracker_frame(R"(^(\d+\.\d{3}) #(\d+) (recv|send|withhold) ([A-Z_]+)\((\d+)\)(.*)$)");
  static const std::regex tracker_conn(R"(^(\d+\.\d{3}) #(\d+) (open|closed) (.*)$)");
  // Punch lines carry no connection number, and their command number is optional; when it is
  // absent, cmd keeps the value ServiceEvent gives it.
  static const std::regex punch_datagram(
      R"(^(\d+\.\d{3}) (recv|send|withhold) ([A-Z_]+)(?:\((\d+)\))? (?:from|to) (\S+)(.*)$)");
  std::vector<ServiceEvent> events;
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    ServiceEvent e;
    if (std::regex_match(line, m, tracker_frame)) {
      e.t = std::stod(m[1]);
      e.conn = std::stoi(m[2]);
      e.kind = m[3];
      e.name = m[4];
      e.cmd = std::stoi(m[5]);
      ParseFields(m[6], &e.kv);
    } else if (std::regex_match(line, m, tracker_conn)) {
      e.t = std::stod(m[1]);
      e.conn = std::stoi(m[2]);
      e.kind = m[3];
      e.rest = m[4];
    } else if (std::regex_match(line, m, punch_datagram)) {
      e.t = std::stod(m[1]);
      e.kind = m[2];
      e.name = m[3];
      if (m[4].matched) e.cmd = std::stoi(m[4]);
      e.peer = m[5];
      ParseFields(m[6], &e.kv);
    } else {
      // Lines of any other shape are skipped.
      continue;
    }
    events.push_back(e);
  }
  return events;
}

std::vector<ServiceEvent> SelectEvents(const std::vector<ServiceEvent>& events, const std::string& kind,
                                       const std::string& name) {
  std::vector<ServiceEvent> r;
  for (const ServiceEvent& e : events) {
    // An empty name selects every event of the kind, kept in their original order.
    if (e.kind == kind && (name.empty() || e.name == name)) r.push_back(e);
  }
  return r;
}

namespace {

// A value of a service line back to its bytes: %XX to the byte it stands for.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "a%2Cb" gives "a,b", while "%4" or "%zz"
    // are copied as they stand.
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> KeyidList(const std::string& text) {
  std::vector<std::string> keyids;
  if (text.empty()) return keyids;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) keyids.push_back(Unescape(item));
  return keyids;
}

}  // namespace

std::map<std::string, KeyidCount> AcceptedKeyids(const std::vector<ServiceEvent>& events) {
  // Answers that went out with errcode 0, by connection and series number.
  std::set<std::pair<int, std::string>> accepted;
  for (const ServiceEvent& e : events) {
    if (e.kind == "send" && e.name == "TRACKER_CMD_REPORT_RSP" && e.Get("errcode") == "0") {
      accepted.insert({e.conn, e.Get("series_no")});
    }
  }
  std::map<std::string, KeyidCount> counts;
  // A request counts only when an accepted answer with the same connection and series number
  // exists anywhere in events, before or after it. A keyid listed twice in one request counts
  // twice.
  for (const ServiceEvent& e : events) {
    if (e.kind != "recv" || e.name != "TRACKER_CMD_REPORT_REQ" || accepted.count({e.conn, e.Get("series_no")}) == 0) {
      continue;
    }
    for (const std::string& keyid : KeyidList(e.Get("adds"))) ++counts[keyid].adds;
    for (const std::string& keyid : KeyidList(e.Get("dels"))) ++counts[keyid].dels;
  }
  return counts;
}

bool ServiceProcess::WaitForCount(const std::string& kind, const std::string& name, size_t n,
                                  int timeout_ms) const {
  return WaitUntil([&] { return Select(kind, name).size() >= n; }, timeout_ms);
}

std::string ServiceProcess::StartListening(const std::string& binary, const std::vector<std::string>& args,
                                           const std::string& listening, int timeout_ms) {
  if (!Process::Start(args, binary)) return "could not start " + binary;
  // Waiting also ends when the process exits, so a crashing binary fails at once instead of
  // running out the timeout.
  const bool up = WaitUntil(
      [&] { return Stdout().find("listening on " + listening) != std::string::npos || !Running(); }, timeout_ms,
      10);
  // Success needs both the announcement and a process that is still running; otherwise the message
  // carries the whole output.
  if (up && Running()) return "";
  return binary + " did not listen on " + listening + ":\n" + Output();
}

std::string TrackerService::Binary() { return BinaryPath("tools/tracker_service/vantor-tracker-service"); }

std::string TrackerService::Start(const std::vector<std::string>& args, int timeout_ms) {
  return StartListening(BinaryPath("tools/tracker_service/vantor-tracker-service"), args,
                        "127.0.0.1:" + std::to_string(kPort), timeout_ms);
}

std::string TrackerService::StartOn(const std::string& ip, const std::vector<std::string>& args, int timeout_ms) {
  // The --bind flag goes before the caller's arguments.
  std::vector<std::string> all = {"--bind=" + ip};
  all.insert(all.end(), args.begin(), args.end());
  return StartListening(Binary(), all, ip + ":" + std::to_string(kPort), timeout_ms);
}

int TrackerService::Reports() const { return CountOutput("recv TRACKER_CMD_REPORT_REQ"); }

int TrackerService::ReportsOf(const std::string& keyid) const {
  int n = 0;
  std::istringstream in(Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // keyid is matched as a substring anywhere on a report-request line.
    if (line.find("recv TRACKER_CMD_REPORT_REQ") != std::string::npos && line.find(keyid) != std::string::npos) ++n;
  }
  return n;
}

bool TrackerService::WaitForReports(int n, int timeout_ms) const {
  return WaitUntil([&] { return Reports() >= n; }, timeout_ms, 50);
}

bool TrackerService::WaitForReportedAdd(const std::string& keyid, int timeout_ms) const {
  return WaitUntil(
      [&] {
        for (const ServiceEvent& e : Select("recv", "TRACKER_CMD_REPORT_REQ")) {
          // Only the first_add and last_add fields are compared, and one of them must equal keyid
          // exactly.
          if (e.Get("first_add") == keyid || e.Get("last_add") == keyid) return true;
        }
        return false;
      },
      timeout_ms, 50);
}

bool TrackerService::WaitForReportedDel(const std::string& keyid, int timeout_ms) const {
  return WaitUntil(
      [&] {
        for (const ServiceEvent& e : Select("recv", "TRACKER_CMD_REPORT_REQ")) {
          // Only first_del is compared, and it must equal keyid exactly.
          if (e.Get("first_del") == keyid) return true;
        }
        return false;
      },
      timeout_ms, 50);
}

int TrackerService::ReportedAdds() const {
  int n = 0;
  // Sums the add field of every received report request.
  for (const ServiceEvent& e : Select("recv", "TRACKER_CMD_REPORT_REQ")) n += std::stoi(e.Get("add"));
  return n;
}

std::string PunchService::Binary() { return BinaryPath("tools/punch_service/vantor-punch-service"); }

std::string PunchService::Start(const std::vector<std::string>& args, int timeout_ms) {
  return StartListening(BinaryPath("tools/punch_service/vantor-punch-service"), args,
                        "127.0.0.1:" + std::to_string(kPort), timeout_ms);
}

std::string PunchService::StartOn(const std::string& ip, const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> all = {"--bind=" + ip};
  all.insert(all.end(), args.begin(), args.end());
  return StartListening(Binary(), all, ip + ":" + std::to_string(kPort), timeout_ms);
}

}  // namespace test
}  // namespace vantor
