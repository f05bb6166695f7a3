/*
 * vantor client SDK: download files (or byte ranges of them) from the vantor
 * peer-to-peer network.
 *
 * Plain functions with C linkage; every function returns 0 on success and
 * never throws. A host calls vantor_init once, creates a task per URL (a
 * URL names its task through its keyid: the same path under another host or
 * query is the same task), starts it with vantor_get_data, polls the text
 * functions while the callbacks deliver the data, stops the task with
 * vantor_stop_task and ends with vantor_release.
 *
 * Threads: any function may be called from any host thread. The callbacks of
 * a task_info run on the SDK's scheduler thread, which every download and the
 * transport share: a host must not block in them. No callback of a task runs
 * once vantor_stop_task for it has returned. vantor_release must not be
 * called from a callback (it is refused with -1 there).
 */
#ifndef VANTOR_SDK_H_
#define VANTOR_SDK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTOR_SDK_VERSION "1.0.3.22"

/* One delivered block: data_len bytes at file offset `offset`. check_code is
 * always 0. The pointer is valid only during the call. */
typedef int32_t (*vantor_recv_cb)(void* caller, uint64_t offset, const char* data, uint64_t data_len,
                                  uint32_t check_code);
/* The file size, once, when the first peer reports it (not called when the
 * host gave the size). */
typedef int32_t (*vantor_filesize_cb)(void* caller, uint64_t filesize);
/* The task was abandoned: -1 "query peer failed", -2 "no peer found",
 * -3 "no peer connected", -4 "all peer invalid". */
typedef int32_t (*vantor_error_cb)(void* caller, int errcode, const char* errmsg);

/* The request passed to vantor_get_data; copied at once. */
typedef struct task_info {
  uint64_t filesize; /* the file's size if known, else 0 */
  uint64_t start;    /* first wanted byte */
  uint64_t end;      /* last wanted byte, inclusive; all ones: to the end of the file */
  int64_t timeout;   /* accepted and not used */
  void* caller;      /* handed back as the first argument of every callback */
  vantor_recv_cb recv_cb;
  vantor_filesize_cb filesize_cb;
  vantor_error_cb error_cb;
} task_info;

typedef enum vantor_task_mode {
  TASK_MODE_P2P = 1,
  TASK_MODE_P2SP = 2, /* accepted; every task downloads from peers only */
} vantor_task_mode;

/* Option codes of vantor_set_opt, the same enumeration as the server's
 * options. The SDK acts on LOG_LEVEL, LOG_PATH, PLATFORM, GUID, NIC and
 * NATTYPE; the others are accepted and ignored. */
typedef enum {
  VANTOR_OPT_CONF = 0,
  VANTOR_OPT_LOG_LEVEL = 1,
  VANTOR_OPT_LOG_PATH = 2,
  VANTOR_OPT_PLATFORM = 3,
  VANTOR_OPT_GUID = 4,
  VANTOR_OPT_NIC = 5,
  VANTOR_OPT_NATTYPE = 6,
  VANTOR_OPT_HOTPUSH_CACHE_PATH = 7,
  VANTOR_OPT_HOTPUSH_MAX_CACHE_SIZE_MB = 8,
  VANTOR_OPT_HOTPUSH_FREE_CACHE_SIZE_MB = 9,
  VANTOR_OPT_HOTPUSH_MODE = 10,
  VANTOR_OPT_MAX_UPSPEED_MB = 11,
  VANTOR_OPT_UPNP_PORT = 12,
} VANTOR_OPT;

/* Receives every log line the SDK writes, from every thread that logs. */
typedef void (*log_func)(int level, const char* text);

int vantor_init(void);
int vantor_release(void);
int vantor_set_log_func(log_func fp);
int vantor_set_opt(VANTOR_OPT opt, const char* value);

int vantor_create_task(const char* url, vantor_task_mode mode);
int vantor_get_data(const char* url, const task_info* info);
int vantor_stop_task(const char* url);

/* The task's texts (JSON), cut to buflen - 1 bytes and zero-terminated; an
 * empty text when there is no task. */
int vantor_get_debug_info(const char* url, char* debug_info, int buflen);
int vantor_get_task_stat(const char* url, char* stat_info, int buflen);

/* "1.0.3.22" into buf, at most buflen bytes, the rest zero-filled; -1 for a
 * null buffer or buflen < 1. */
int vantor_get_version(char* buf, int buflen);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_SDK_H_ */
