// libFuzzer target: the serving side's check of a "KNET/0.1" range request.
// It must never read past the bytes it is given, and what it reports must be
// consistent: an accepted request names the carrying session and a range with
// start <= end; a refusal always carries a 400 and its ErrMsg text; the bytes
// after the header never change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_helper.h"
#include "http/knet_request.h"

using vantor::http::HttpHelper;
using vantor::http::KnetRequest;
using vantor::http::ParseKnetRequest;

namespace {

bool Same(const KnetRequest& a, const KnetRequest& b) {
  return a.error == b.error && a.has_uid == b.has_uid && a.uid == b.uid && a.req_sid == b.req_sid &&
         a.keyid == b.keyid && a.start == b.start && a.end == b.end;
}

void Check(const KnetRequest& r, uint64_t sid) {
  if (r.ok()) {
    if (r.start > r.end || r.req_sid != sid || !r.has_uid || r.status() != 0 || r.message()[0] != '\0') std::abort();
  } else if (r.error == vantor::http::KnetRequest_NoHeader) {
    if (r.status() != 0 || r.has_uid) std::abort();
  } else if (r.status() != 400 || r.message()[0] == '\0') {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that any read beyond is caught.
  std::vector<char> buf(data, data + size);
  const uint64_t sid = 77;
  const KnetRequest r = ParseKnetRequest(buf.data(), buf.size(), sid);
  Check(r, sid);

  std::string header;
  const bool has_header = HttpHelper::GetHttpHeader(buf.data(), buf.size(), &header);
  if (has_header == (r.error == vantor::http::KnetRequest_NoHeader)) std::abort();
  if (has_header) {
    // Only the header decides.
    std::vector<char> head(header.begin(), header.end());
    if (!Same(r, ParseKnetRequest(head.data(), head.size(), sid))) std::abort();
    // Carried by the session it names, a request passes the session check.
    if (r.error == vantor::http::KnetRequest_SidMismatch && r.req_sid != 0) {
      const KnetRequest again = ParseKnetRequest(buf.data(), buf.size(), r.req_sid);
      Check(again, r.req_sid);
      if (again.error == vantor::http::KnetRequest_SidMismatch) std::abort();
    }
  }
  return 0;
}
