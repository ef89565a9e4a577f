#include "tracer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr char kLogBase[] = "PYLON_CRYPTO";
constexpr char kLocalLogFormat[] = "%s.log";
constexpr char kTmpLogFormat[] = "/tmp/%s.log";
constexpr char kTracerSource[] = "tracer";
constexpr char kColumnS[] = "S";
constexpr int kMaxIndent = 40;
constexpr long kClocksPerSec = 1000000;

// The one process-wide trace state. Shared by all threads without locking:
// lines of concurrent calls may interleave.
struct TraceState {
  FILE *stream = nullptr;
  int depth = 0;
  int pid = -1;
  char clock_text[32] = {};
};
TraceState g_trace;

const char *ClockText() {
  snprintf(g_trace.clock_text, sizeof g_trace.clock_text, "%16ld", static_cast<long>(clock()));
  return g_trace.clock_text;
}

// The id of the process that wrote the first line, also in a later fork child.
int CachedPid() {
  if (g_trace.pid == -1) g_trace.pid = static_cast<int>(getpid());
  return g_trace.pid;
}

// Printed indentation for the current depth, never negative nor above 40.
int IndentWidth() { return std::clamp(g_trace.depth, 0, kMaxIndent); }

const char *Text(const char *s) { return s != nullptr ? s : "(null)"; }

// The current UTC time as "Www Mmm dd hh:mm:ss yyyy " (25 characters).
struct DateText {
  char text[64];
};
DateText FormatDate() {
  static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DateText date{};
  time_t now = time(nullptr);
  struct tm tm_utc = {};
  gmtime_r(&now, &tm_utc);
  const char *day = (tm_utc.tm_wday >= 0 && tm_utc.tm_wday < 7) ? kDays[tm_utc.tm_wday] : "---";
  const char *month = (tm_utc.tm_mon >= 0 && tm_utc.tm_mon < 12) ? kMonths[tm_utc.tm_mon] : "---";
  snprintf(date.text, sizeof date.text, "%s %s %02d %02d:%02d:%02d %04d ", day, month, tm_utc.tm_mday, tm_utc.tm_hour,
           tm_utc.tm_min, tm_utc.tm_sec, tm_utc.tm_year + 1900);
  return date;
}

// Formats a log name from base; false when it does not fit.
bool LogName(char *out, size_t out_len, const char *format, const char *base) {
  int n = snprintf(out, out_len, format, base);
  return n >= 0 && static_cast<size_t>(n) < out_len;
}

// Opens name without following a symbolic link or waiting on a FIFO, and
// keeps the descriptor only when it names a regular file; -1 otherwise. A log
// planted by another user can then neither hang nor redirect the trace.
int OpenRegularFile(const char *name, int flags) {
  int fd = open(name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the log named from format exists as a readable regular file.
bool LogExists(const char *format) {
  char name[4096];
  if (!LogName(name, sizeof name, format, kLogBase)) return false;
  int fd = OpenRegularFile(name, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Opens the log for appending, creating it when missing; null when it is not
// a regular file or cannot be opened.
FILE *OpenForAppend(const char *format, const char *base) {
  char name[4096];
  if (!LogName(name, sizeof name, format, base)) return nullptr;
  int fd = OpenRegularFile(name, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, "a");
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace

void TraceStart(const char *label, const char *base) {
  if (label == nullptr) label = "unknown";
  bool local_first = true;
  if (base == nullptr) {
    if (!LogExists(kLocalLogFormat)) {
      if (!LogExists(kTmpLogFormat)) return;
      local_first = false;
    }
    base = kLogBase;
  }
  if (g_trace.stream == nullptr) {
    FILE *stream = local_first ? OpenForAppend(kLocalLogFormat, base) : nullptr;
    if (stream == nullptr) stream = OpenForAppend(kTmpLogFormat, base);
    if (stream == nullptr) return;  // a refused log leaves tracing off
    g_trace.stream = stream;
  }
  setvbuf(g_trace.stream, nullptr, _IONBF, 0);
  DateText date = FormatDate();
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d,%1s:%s %s %s\n", ClockText(), kTracerSource, CachedPid(), kColumnS, base,
          label, date.text);
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d,%1s,CLOCKS_PER_SEC=%ld\n", ClockText(), kTracerSource, CachedPid(),
          kColumnS, kClocksPerSec);
}

bool TraceIsOn() { return g_trace.stream != nullptr; }

void TraceEnter(const char *source, const char *function) {
  if (g_trace.stream == nullptr) return;
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%-1s:%*s>%s\n", ClockText(), Text(source), CachedPid(), kColumnS,
          IndentWidth(), "", Text(function));
  if (g_trace.depth < kMaxIndent) ++g_trace.depth;
}

void TraceExit(const char *source, const char *function) {
  if (g_trace.stream == nullptr) return;
  --g_trace.depth;
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%-1s:%*s<%s\n", ClockText(), Text(source), CachedPid(), kColumnS,
          IndentWidth(), "", Text(function));
}

void TraceExitResult(const char *source, const char *function, int result) {
  if (g_trace.stream == nullptr) return;
  --g_trace.depth;
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%1s:%*s<%s (%d)\n", ClockText(), Text(source), CachedPid(), kColumnS,
          IndentWidth(), "", Text(function), result);
}

void TraceNote(const char *source, const char *function, const char *key, const char *value) {
  if (g_trace.stream == nullptr) return;
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%-1s:%*s!%s %s %s\n", ClockText(), Text(source), CachedPid(), kColumnS,
          IndentWidth(), "", Text(function), Text(key), Text(value));
}

void TraceStop() {
  if (g_trace.stream == nullptr) return;
  DateText date = FormatDate();
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%1s,%s\n", ClockText(), kTracerSource, CachedPid(), kColumnS, date.text);
  fprintf(g_trace.stream, "%-16s:%-16s:%-8d:%1s:<TRACE ENDS>\n\n", ClockText(), kTracerSource, CachedPid(), kColumnS);
  fclose(g_trace.stream);
  g_trace.stream = nullptr;
}
