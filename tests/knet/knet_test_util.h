// Test helpers for the knet transport: an independent encoder and decoder of
// the segment format (written from the byte map, not from the module), and a
// fixture that gives each test a fresh module state with a hand-driven clock
// and captures everything the module sends, notifies and logs.
#ifndef VANTOR_TESTS_KNET_KNET_TEST_UTIL_H
#define VANTOR_TESTS_KNET_KNET_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet/knet_internal.h"

namespace knet_test {

constexpr int kPush = 81, kAck = 82, kWask = 83, kWins = 84, kFin = 71;
constexpr int kMss = 1372;

struct Seg {
  uint64_t sid = 0;
  int cmd = 0;
  int frg = 0;
  int wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::string data;
  int64_t len_override = -1;  // >= 0: write this in the len field instead of data.size()
};

inline void PutLE(std::string &out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string Encode(const Seg &s) {
  std::string out;
  PutLE(out, s.sid, 8);
  PutLE(out, static_cast<uint8_t>(s.cmd), 1);
  PutLE(out, static_cast<uint8_t>(s.frg), 1);
  PutLE(out, static_cast<uint16_t>(s.wnd), 2);
  PutLE(out, s.ts, 4);
  PutLE(out, s.sn, 4);
  PutLE(out, s.una, 4);
  PutLE(out, s.len_override >= 0 ? static_cast<uint64_t>(s.len_override) : s.data.size(), 4);
  out += s.data;
  return out;
}

inline std::string Encode(const std::vector<Seg> &segs) {
  std::string out;
  for (const Seg &s : segs) out += Encode(s);
  return out;
}

inline uint64_t GetLE(const std::string &in, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[off + i]);
  return v;
}

// Splits a datagram into segments; a malformed tail fails the test.
inline std::vector<Seg> Decode(const std::string &dgram) {
  std::vector<Seg> out;
  size_t off = 0;
  while (off < dgram.size()) {
    EXPECT_GE(dgram.size() - off, 28u) << "truncated segment header";
    if (dgram.size() - off < 28) break;
    Seg s;
    s.sid = GetLE(dgram, off, 8);
    s.cmd = static_cast<int>(GetLE(dgram, off + 8, 1));
    s.frg = static_cast<int>(GetLE(dgram, off + 9, 1));
    s.wnd = static_cast<int>(GetLE(dgram, off + 10, 2));
    s.ts = static_cast<uint32_t>(GetLE(dgram, off + 12, 4));
    s.sn = static_cast<uint32_t>(GetLE(dgram, off + 16, 4));
    s.una = static_cast<uint32_t>(GetLE(dgram, off + 20, 4));
    uint32_t len = static_cast<uint32_t>(GetLE(dgram, off + 24, 4));
    EXPECT_LE(len, dgram.size() - off - 28) << "payload runs past the datagram";
    if (len > dgram.size() - off - 28) break;
    s.data = dgram.substr(off + 28, len);
    out.push_back(s);
    off += 28 + len;
  }
  return out;
}

struct Note {
  uint64_t sid;
  int code;
};

// Fresh module state per test, hand-driven clock, captured callbacks.
class KnetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = knet_ctx_new();
    ASSERT_NE(ctx_, nullptr);
    prev_ = knet_ctx_use(ctx_);
    self_ = this;
    knet_set_clock(&KnetFixture::ClockFn, this);
    knet_setup(&KnetFixture::SendFn, &KnetFixture::NotifyFn, &KnetFixture::LogFn, 1);
  }
  void TearDown() override {
    knet_fault_alloc(0);
    knet_exit();
    knet_ctx_use(prev_);
    knet_ctx_free(ctx_);
    knet_set_clock(nullptr, nullptr);
    self_ = nullptr;
  }

  // Runs the owner's update at the given clock value (and sets the clock).
  void UpdateAt(uint32_t t) {
    now_ = t;
    knet_update_all(t);
  }
  // Updates every `step` ms from the current clock up to and including `until`.
  void UpdateUntil(uint32_t until, uint32_t step = 50) {
    while (static_cast<int32_t>(until - now_) >= static_cast<int32_t>(step)) UpdateAt(now_ + step);
  }
  int Feed(const std::vector<Seg> &segs) {
    std::string d = Encode(segs);
    return knet_recv_raw(d.data(), static_cast<int>(d.size()));
  }
  int Feed(const Seg &seg) { return Feed(std::vector<Seg>{seg}); }

  // Every segment sent since the last call, in order.
  std::vector<Seg> TakeSegments() {
    std::vector<Seg> out;
    for (const std::string &d : sent_)
      for (Seg &s : Decode(d)) out.push_back(std::move(s));
    sent_.clear();
    return out;
  }
  static std::vector<Seg> OfCmd(const std::vector<Seg> &segs, int cmd) {
    std::vector<Seg> out;
    for (const Seg &s : segs)
      if (s.cmd == cmd) out.push_back(s);
    return out;
  }
  bool Logged(const std::string &needle) const {
    for (const std::string &l : logs_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  int CountLogged(const std::string &needle) const {
    int n = 0;
    for (const std::string &l : logs_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  knet_session_view View(uint64_t sid) {
    knet_session_view v{};
    EXPECT_EQ(knet_session_view_get(sid, &v), 0) << "no session " << sid;
    return v;
  }
  std::string Pattern(size_t n, int salt = 0) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
    return s;
  }

  uint32_t now_ = 1000;
  std::vector<std::string> sent_;
  std::vector<Note> notes_;
  std::vector<std::string> logs_;
  std::vector<int> log_levels_;

 private:
  static uint32_t ClockFn(void *self) { return static_cast<KnetFixture *>(self)->now_; }
  static int SendFn(uint64_t, const char *data, int len) {
    EXPECT_GT(len, 0);
    self_->sent_.emplace_back(data, static_cast<size_t>(len));
    return len;
  }
  static void NotifyFn(uint64_t sid, int code, const char *ext, int ext_len) {
    EXPECT_EQ(ext, nullptr);
    EXPECT_EQ(ext_len, 0);
    self_->notes_.push_back(Note{sid, code});
  }
  static void LogFn(int level, const char *text) {
    self_->logs_.emplace_back(text);
    self_->log_levels_.push_back(level);
  }

  static inline KnetFixture *self_ = nullptr;
  knet_ctx *ctx_ = nullptr;
  knet_ctx *prev_ = nullptr;
};

}  // namespace knet_test

#endif  // VANTOR_TESTS_KNET_KNET_TEST_UTIL_H
