/* Attribute reads from several threads while another thread changes a token
 * object now and then, as a server does that mostly reads its keys and
 * sometimes stores one. Each reader has its own session and reads the label
 * of one token object in a loop; the writer changes the label of another
 * token object, then sleeps for the interval. Each interval of --intervals
 * (milliseconds, 0: no writer) is one run per round; prints the readers'
 * total rate for each interval, median of the rounds.
 *
 *   reads_while_writing MODULE SLOT USER_PIN [--threads N] [--seconds S]
 *                       [--rounds R] [--intervals 0,1000,250,...]
 *
 * SLOT is a slot ID, or "first" for the first slot with an initialised token.
 * The token must have the user PIN set. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pkcs11/pkcs11.h"

#define MAX_THREADS 64
#define MAX_INTERVALS 16
#define MAX_ROUNDS 32

static CK_FUNCTION_LIST_PTR p11;
static atomic_int stop_now;

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void check(CK_RV rv, const char *what) {
  if (rv != CKR_OK) {
    fprintf(stderr, "reads_while_writing: %s failed: 0x%lx\n", what, (unsigned long)rv);
    exit(1);
  }
}

static CK_OBJECT_HANDLE make_data_object(CK_SESSION_HANDLE s, const char *label) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE value[32] = {0};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_LABEL, (void *)label, strlen(label)},
                      {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  check(p11->C_CreateObject(s, t, 4, &h), "C_CreateObject");
  return h;
}

struct reader {
  _Alignas(128) CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE object;
  unsigned long reads;
  CK_RV rv;
};

static void *read_loop(void *arg) {
  struct reader *r = arg;
  char label[64];
  while (!atomic_load_explicit(&stop_now, memory_order_relaxed)) {
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    CK_RV rv = p11->C_GetAttributeValue(r->session, r->object, &a, 1);
    if (rv != CKR_OK) {
      r->rv = rv;
      break;
    }
    r->reads++;
  }
  return NULL;
}

struct writer {
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE object;
  long interval_ms;
  unsigned long writes;
  CK_RV rv;
};

static void *write_loop(void *arg) {
  struct writer *w = arg;
  while (!atomic_load_explicit(&stop_now, memory_order_relaxed)) {
    char label[32];
    snprintf(label, sizeof label, "written-%08lu", w->writes);
    CK_ATTRIBUTE a = {CKA_LABEL, label, strlen(label)};
    CK_RV rv = p11->C_SetAttributeValue(w->session, w->object, &a, 1);
    if (rv != CKR_OK) {
      w->rv = rv;
      break;
    }
    w->writes++;
    sleep_ms(w->interval_ms);
  }
  return NULL;
}

/* One timed run; returns the readers' reads per second. */
static double run(struct reader *readers, int threads, struct writer *w, double seconds) {
  pthread_t th[MAX_THREADS], wt;
  atomic_store(&stop_now, 0);
  for (int i = 0; i < threads; i++) readers[i].reads = 0;
  if (w->interval_ms > 0 && pthread_create(&wt, NULL, write_loop, w) != 0) exit(1);
  double t0 = seconds_now();
  for (int i = 0; i < threads; i++)
    if (pthread_create(&th[i], NULL, read_loop, &readers[i]) != 0) exit(1);
  sleep_ms((long)(seconds * 1000));
  atomic_store(&stop_now, 1);
  unsigned long total = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(th[i], NULL);
    check(readers[i].rv, "C_GetAttributeValue");
    total += readers[i].reads;
  }
  double elapsed = seconds_now() - t0;
  if (w->interval_ms > 0) {
    pthread_join(wt, NULL);
    check(w->rv, "C_SetAttributeValue");
  }
  return (double)total / elapsed;
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s MODULE SLOT USER_PIN [--threads N] [--seconds S] [--rounds R] [--intervals A,B,...]\n",
            argv[0]);
    return 2;
  }
  int threads = 4, rounds = 3;
  double seconds = 2;
  long intervals[MAX_INTERVALS] = {0, 1000, 250};
  int n_intervals = 3;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--threads") == 0)
      threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--seconds") == 0)
      seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0)
      rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--intervals") == 0) {
      n_intervals = 0;
      for (char *p = strtok(argv[i + 1], ","); p != NULL && n_intervals < MAX_INTERVALS; p = strtok(NULL, ","))
        intervals[n_intervals++] = atol(p);
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (threads < 1 || threads > MAX_THREADS || rounds < 1 || rounds > MAX_ROUNDS || seconds <= 0) return 2;

  void *lib = dlopen(argv[1], RTLD_NOW);
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  CK_C_GetFunctionList get_list = (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList");
  if (get_list == NULL) return 1;
  check(get_list(&p11), "C_GetFunctionList");
  CK_C_INITIALIZE_ARGS init_args = {0};
  init_args.flags = CKF_OS_LOCKING_OK;
  check(p11->C_Initialize(&init_args), "C_Initialize");
  CK_SLOT_ID slot;
  if (strcmp(argv[2], "first") == 0) {
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
    CK_ULONG i = 0;
    for (CK_TOKEN_INFO info; i < count; i++) {
      if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) break;
    }
    if (i == count) check(CKR_TOKEN_NOT_RECOGNIZED, "finding an initialised token");
    slot = slots[i];
  } else {
    slot = (CK_SLOT_ID)strtoul(argv[2], NULL, 10);
  }

  CK_SESSION_HANDLE main_session;
  check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &main_session), "C_OpenSession");
  CK_RV rv = p11->C_Login(main_session, CKU_USER, (CK_UTF8CHAR_PTR)argv[3], strlen(argv[3]));
  if (rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");
  struct reader readers[MAX_THREADS];
  memset(readers, 0, sizeof readers);
  CK_OBJECT_HANDLE read_object = make_data_object(main_session, "read-me");
  for (int i = 0; i < threads; i++) {
    check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &readers[i].session), "C_OpenSession");
    readers[i].object = read_object;
  }
  struct writer w = {main_session, make_data_object(main_session, "write-me"), 0, 0, CKR_OK};

  double rates[MAX_INTERVALS][MAX_ROUNDS];
  unsigned long writes[MAX_INTERVALS] = {0};
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < n_intervals; k++) {
      w.interval_ms = intervals[k];
      w.writes = 0;
      rates[k][r] = run(readers, threads, &w, seconds);
      writes[k] += w.writes;
    }
  }
  printf("%d reader threads, %.1f s per run, median of %d rounds\n", threads, seconds, rounds);
  printf("%-18s %14s %10s\n", "write every (ms)", "reads/s", "writes");
  for (int k = 0; k < n_intervals; k++) {
    qsort(rates[k], (size_t)rounds, sizeof(double), compare_doubles);
    char every[24];
    if (intervals[k] > 0)
      snprintf(every, sizeof every, "%ld", intervals[k]);
    else
      snprintf(every, sizeof every, "never");
    printf("%-18s %14.0f %10lu\n", every, rates[k][rounds / 2], writes[k]);
  }
  p11->C_Logout(main_session);
  p11->C_Finalize(NULL);
  return 0;
}
