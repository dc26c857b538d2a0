/* A fault injector for the end-to-end tests, loaded into the program with
 * LD_PRELOAD. It counts the calls the program makes to a few file functions and
 * makes chosen ones fail, so that the tests can reach error paths that a real
 * disk seldom shows: a read error part way through a file, a close that
 * reports a lost write, an interrupted lock.
 *
 * QUORMIG_FAULT holds up to four rules separated by ',', each
 *
 *     FUNCTION[@NAME]:N:ERRNO          the N-th call fails with ERRNO (a name
 *                                      such as EIO, or a number)
 *     FUNCTION[@NAME]:N:rename:FROM:TO just before the N-th call, FROM is renamed
 *                                      onto TO, and the call then goes ahead
 *     FUNCTION[@NAME]:N:wait:FIFO      just before the N-th call, the program
 *                                      is held until it has read one byte from
 *                                      the FIFO, or met its end, and the call
 *                                      then goes ahead
 *
 * A test that holds the FIFO open for reading and writing lets the injector's
 * open of it through at once, and decides when the run goes on by writing a
 * byte; several rules may share one FIFO, a byte each.
 *
 * Calls are counted from 1 and per rule. With @NAME a rule counts only the calls
 * on that name: a call that takes a path counts when the path is NAME, one that
 * takes a descriptor counts when the descriptor was opened by that path. The
 * standard descriptors are named <stdin>, <stdout> and <stderr>.
 *
 * The functions are read, write, close, open (which counts open64 and openat
 * too), fstat, stat, lstat, ftruncate, lseek, flock, unlink, copy_file_range
 * and mmap (which counts only maps of a file): those that the program calls
 * through the C library, which since glibc 2.33 exports the stat family under
 * these names.
 *
 * A failed call does nothing, except close: Linux releases the descriptor even
 * when close reports an error, so the injector closes it too.
 *
 * QUORMIG_FAULT_REPORT names a file that gets, when the program exits, one line
 * "calls FUNCTION COUNT" for each function called, and one line
 * "fired FUNCTION N NAME K" for each rule that fired: NAME is the path or the
 * descriptor's name ("?" when it has none), and the call was the K-th call of
 * FUNCTION on NAME. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum function {
  f_read, f_write, f_close, f_open, f_fstat, f_stat, f_lstat, f_ftruncate, f_lseek, f_flock,
  f_unlink, f_copy_file_range, f_mmap, f_count
};

static const char* const function_names[f_count] = {
    "read",   "write",     "close", "open",   "fstat",  "stat",
    "lstat",  "ftruncate", "lseek", "flock",  "unlink", "copy_file_range", "mmap"};

enum { max_rules = 4, max_fds = 1024, max_name = 512, max_named_counts = 64 };

struct rule {
  enum function function;
  char name[max_name]; /* empty: every call counts */
  long n;
  long seen;
  int error;           /* the errno of a failing rule, 0 for a rename or a wait */
  char from[max_name];
  char to[max_name];   /* empty for a wait */
  char wait_on[max_name];
  int fired;
  char fired_on[max_name];
  long fired_on_call;
};

/* Calls per function and name, for the K of the report. */
struct named_count {
  enum function function;
  char name[max_name];
  long count;
};

static struct rule rules[max_rules];
static int rule_count;
static int armed;
static long calls[f_count];
static struct named_count named_counts[max_named_counts];
static int named_count_used;
static char fd_names[max_fds][max_name];
static char report_path[max_name];

static const struct {
  const char* name;
  int value;
} errno_names[] = {{"EIO", EIO},       {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                   {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EBADF", EBADF},
                   {"EFBIG", EFBIG},   {"EAGAIN", EAGAIN}, {"EXDEV", EXDEV},   {"EINVAL", EINVAL},
                   {"ENODEV", ENODEV}};

typedef void (*any_function)(void);

/* ISO C has no conversion from dlsym's object pointer to a function pointer; a
 * copy of its bytes is the form that POSIX guarantees to work. */
static any_function next(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == NULL) abort();
  any_function function;
  memcpy(&function, &found, sizeof function);
  return function;
}

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*close_fn)(int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*fstat_fn)(int, struct stat*);
typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*ftruncate_fn)(int, off_t);
typedef off_t (*lseek_fn)(int, off_t, int);
typedef int (*flock_fn)(int, int);
typedef int (*unlink_fn)(const char*);
typedef ssize_t (*copy_file_range_fn)(int, off_t*, int, off_t*, size_t, unsigned);
typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

/* The real functions, looked up once, on first use. */
#define REAL(type, symbol)                               \
  static type real_##symbol;                             \
  if (real_##symbol == NULL) real_##symbol = (type)next(#symbol)

static void copy_name(char* to, const char* from) {
  strncpy(to, from, max_name - 1);
  to[max_name - 1] = '\0';
}

static void die(const char* what, const char* text) {
  static const char prefix[] = "fault_inject: QUORMIG_FAULT: ";
  REAL(write_fn, write);
  (void)!real_write(2, prefix, sizeof prefix - 1);
  (void)!real_write(2, what, strlen(what));
  (void)!real_write(2, ": ", 2);
  (void)!real_write(2, text, strlen(text));
  (void)!real_write(2, "\n", 1);
  _exit(125);
}

static int parse_errno(const char* text) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i) {
    if (strcmp(text, errno_names[i].name) == 0) return errno_names[i].value;
  }
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0) die("unknown errno", text);
  return (int)value;
}

/* Splits text at the separator into at most count fields, in place. */
static int split(char* text, char separator, char** fields, int count) {
  int found = 0;
  while (found < count) {
    fields[found++] = text;
    char* at = strchr(text, separator);
    if (at == NULL) break;
    *at = '\0';
    text = at + 1;
  }
  return found;
}

static void parse_rule(char* text) {
  if (rule_count == max_rules) die("too many rules", text);
  struct rule* r = &rules[rule_count++];
  char* field[5] = {NULL};
  const int fields = split(text, ':', field, 5);
  if (fields < 3) die("a rule needs FUNCTION:N:ACTION", text);
  char* at = strchr(field[0], '@');
  if (at != NULL) {
    *at = '\0';
    copy_name(r->name, at + 1);
  }
  int known = 0;
  for (int f = 0; f < f_count; ++f) {
    if (strcmp(field[0], function_names[f]) == 0) {
      r->function = (enum function)f;
      known = 1;
    }
  }
  if (!known) die("unknown function", field[0]);
  char* end = NULL;
  r->n = strtol(field[1], &end, 10);
  if (*field[1] == '\0' || *end != '\0' || r->n < 1) die("bad call number", field[1]);
  if (strcmp(field[2], "rename") == 0) {
    if (fields != 5) die("rename needs FROM:TO", field[2]);
    copy_name(r->from, field[3]);
    copy_name(r->to, field[4]);
  } else if (strcmp(field[2], "wait") == 0) {
    if (fields != 4) die("wait needs FIFO", field[2]);
    copy_name(r->wait_on, field[3]);
  } else {
    if (fields != 3) die("too many fields", field[2]);
    r->error = parse_errno(field[2]);
  }
}

__attribute__((constructor)) static void arm(void) {
  copy_name(fd_names[0], "<stdin>");
  copy_name(fd_names[1], "<stdout>");
  copy_name(fd_names[2], "<stderr>");
  const char* report = getenv("QUORMIG_FAULT_REPORT");
  if (report != NULL) copy_name(report_path, report);
  const char* rules_text = getenv("QUORMIG_FAULT");
  if (rules_text != NULL && *rules_text != '\0') {
    static char copy[4096];
    copy_name(copy, rules_text);
    char* rule_text[max_rules + 1];
    const int count = split(copy, ',', rule_text, max_rules + 1);
    for (int i = 0; i < count; ++i) parse_rule(rule_text[i]);
  }
  armed = 1;
}

static void put(int fd, const char* text) {
  REAL(write_fn, write);
  (void)!real_write(fd, text, strlen(text));
}

__attribute__((destructor)) static void report(void) {
  if (report_path[0] == '\0') return;
  REAL(open_fn, open);
  REAL(close_fn, close);
  const int fd = real_open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[max_name + 64];
  for (int f = 0; f < f_count; ++f) {
    if (calls[f] == 0) continue;
    snprintf(line, sizeof line, "calls %s %ld\n", function_names[f], calls[f]);
    put(fd, line);
  }
  for (int i = 0; i < rule_count; ++i) {
    if (!rules[i].fired) continue;
    snprintf(line, sizeof line, "fired %s %ld %s %ld\n", function_names[rules[i].function], rules[i].n,
             rules[i].fired_on, rules[i].fired_on_call);
    put(fd, line);
  }
  real_close(fd);
}

static const char* fd_name(int fd) { return fd >= 0 && fd < max_fds ? fd_names[fd] : ""; }

/* Counts a call of function on name; returns its number among those calls, or
 * 0 once the table is full. */
static long count_on_name(enum function function, const char* name) {
  for (int i = 0; i < named_count_used; ++i) {
    struct named_count* c = &named_counts[i];
    if (c->function == function && strcmp(c->name, name) == 0) return ++c->count;
  }
  if (named_count_used == max_named_counts) return 0;
  struct named_count* c = &named_counts[named_count_used++];
  c->function = function;
  copy_name(c->name, name);
  return c->count = 1;
}

/* Blocks until one byte has been read from the FIFO at path, or its end met.
 * The byte is the test's word that the run may go on, so errno is kept as the
 * program left it. */
static void wait_for_byte(const char* path) {
  REAL(open_fn, open);
  REAL(read_fn, read);
  REAL(close_fn, close);
  const int saved = errno;
  int fd;
  do fd = real_open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) die("cannot open the FIFO to wait on", path);
  char byte;
  while (real_read(fd, &byte, 1) < 0) {
    if (errno != EINTR) die("cannot read the FIFO to wait on", path);
  }
  real_close(fd);
  errno = saved;
}

/* Counts the call and applies the rules. Returns the errno the call must fail
 * with, or 0 to let it go ahead. */
static int intercept(enum function function, const char* name) {
  if (!armed) return 0;
  ++calls[function];
  const long on_name = count_on_name(function, name[0] != '\0' ? name : "?");
  int error = 0;
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (r->function != function || (r->name[0] != '\0' && strcmp(r->name, name) != 0)) continue;
    if (++r->seen != r->n) continue;
    r->fired = 1;
    copy_name(r->fired_on, name[0] != '\0' ? name : "?");
    r->fired_on_call = on_name;
    if (r->error != 0) {
      error = r->error;
    } else if (r->wait_on[0] != '\0') {
      wait_for_byte(r->wait_on);
    } else {
      REAL(rename_fn, rename);
      if (real_rename(r->from, r->to) != 0) die("rename failed", r->from);
    }
  }
  return error;
}

static void remember(int fd, const char* path) {
  if (fd >= 0 && fd < max_fds) copy_name(fd_names[fd], path);
}

/* open, open64 and openat all end here; the first two pass no directory. */
static int open_with(const char* symbol, const int* dirfd, const char* path, int flags, mode_t mode) {
  const int error = intercept(f_open, path);
  if (error != 0) {
    errno = error;
    return -1;
  }
  int fd;
  if (dirfd == NULL) {
    const open_fn real = (open_fn)next(symbol);
    fd = real(path, flags, mode);
  } else {
    const openat_fn real = (openat_fn)next(symbol);
    fd = real(*dirfd, path, flags, mode);
  }
  remember(fd, path);
  return fd;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with("open", NULL, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with("open64", NULL, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with("openat", &dirfd, path, flags, mode);
}

/* The calls that fail with the errno intercept returns, or else go ahead. */
#define FAIL_OR_GO_AHEAD(function, name, failed) \
  do {                                           \
    const int error_ = intercept(function, name); \
    if (error_ != 0) {                           \
      errno = error_;                            \
      return failed;                             \
    }                                            \
  } while (0)

ssize_t read(int fd, void* buffer, size_t length) {
  FAIL_OR_GO_AHEAD(f_read, fd_name(fd), -1);
  REAL(read_fn, read);
  return real_read(fd, buffer, length);
}

ssize_t write(int fd, const void* buffer, size_t length) {
  FAIL_OR_GO_AHEAD(f_write, fd_name(fd), -1);
  REAL(write_fn, write);
  return real_write(fd, buffer, length);
}

int close(int fd) {
  const int error = intercept(f_close, fd_name(fd));
  REAL(close_fn, close);
  const int result = real_close(fd);
  if (fd >= 0 && fd < max_fds) fd_names[fd][0] = '\0';
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}

int fstat(int fd, struct stat* st) {
  FAIL_OR_GO_AHEAD(f_fstat, fd_name(fd), -1);
  REAL(fstat_fn, fstat);
  return real_fstat(fd, st);
}

int stat(const char* path, struct stat* st) {
  FAIL_OR_GO_AHEAD(f_stat, path, -1);
  REAL(stat_fn, stat);
  return real_stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  FAIL_OR_GO_AHEAD(f_lstat, path, -1);
  REAL(stat_fn, lstat);
  return real_lstat(path, st);
}

int ftruncate(int fd, off_t length) {
  FAIL_OR_GO_AHEAD(f_ftruncate, fd_name(fd), -1);
  REAL(ftruncate_fn, ftruncate);
  return real_ftruncate(fd, length);
}

off_t lseek(int fd, off_t offset, int whence) {
  FAIL_OR_GO_AHEAD(f_lseek, fd_name(fd), -1);
  REAL(lseek_fn, lseek);
  return real_lseek(fd, offset, whence);
}

int flock(int fd, int operation) {
  FAIL_OR_GO_AHEAD(f_flock, fd_name(fd), -1);
  REAL(flock_fn, flock);
  return real_flock(fd, operation);
}

int unlink(const char* path) {
  FAIL_OR_GO_AHEAD(f_unlink, path, -1);
  REAL(unlink_fn, unlink);
  return real_unlink(path);
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                        unsigned flags) {
  /* Named after the file copied to, which is the one whose errors matter. */
  FAIL_OR_GO_AHEAD(f_copy_file_range, fd_name(out), -1);
  REAL(copy_file_range_fn, copy_file_range);
  return real_copy_file_range(in, in_offset, out, out_offset, length, flags);
}

static void* map_with(const char* symbol, void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  /* Anonymous maps are memory, not file calls: they go ahead uncounted. */
  if (fd >= 0) FAIL_OR_GO_AHEAD(f_mmap, fd_name(fd), MAP_FAILED);
  const mmap_fn real = (mmap_fn)next(symbol);
  return real(address, length, protection, flags, fd, offset);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map_with("mmap", address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map_with("mmap64", address, length, protection, flags, fd, offset);
}
