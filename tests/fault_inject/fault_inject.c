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
 *     FUNCTION[@NAME]:N:after:FIFO     the N-th call goes ahead, then the
 *                                      program is held as for wait before the
 *                                      call returns, with its result and errno
 *
 * A test that holds the FIFO open for reading and writing lets the injector's
 * open of it through at once, and decides when the run goes on by writing a
 * byte; several rules may share one FIFO, a byte each.
 *
 * QUORMIG_FAULT_HELD, if set, names a file that the injector creates, or
 * appends to, each time it holds the program: one line "FUNCTION N NAME"
 * written once the FIFO is open and just before the read that holds. A test
 * waits for that line to know that the run is held, rather than guessing from
 * what the process looks like.
 *
 * N may be written N+: the rule then applies to the N-th call and to every
 * call after it, as a fault that stays, or a name that keeps changing.
 *
 * Calls are counted from 1 and per rule. With @NAME a rule counts only the calls
 * on that name: a call that takes a path counts when the path is NAME, one that
 * takes a descriptor counts when the descriptor was opened by that path. An
 * open of "/proc/self/fd/N", which opens descriptor N's file again, counts on
 * the name of descriptor N, and so do the calls on the descriptor it makes. The
 * standard descriptors are named <stdin>, <stdout> and <stderr>.
 *
 * The functions are read, write, close, open (which counts open64 and openat
 * too), fstat, stat, lstat, ftruncate, fallocate, lseek, flock, unlink,
 * fchmod, fcntl, readlink, poll and fstatfs: those that the program calls
 * through the C library, which since glibc 2.33 exports the stat family under
 * these names; also fstatat, unlinkat, readlinkat and statx, the calls on a
 * name in a directory's descriptor, and the fortified forms of open and
 * openat. A poll counts on the name of its first descriptor, a readlink on
 * the path it reads, a call on a name in a directory on that name, and
 * readlinkat and statx on an empty name on their descriptor's name.
 *
 * A failed call does nothing, except close: Linux releases the descriptor even
 * when close reports an error, so the injector closes it too.
 *
 * QUORMIG_FAULT_REPORT names a file that gets, when the program exits, one line
 * "calls FUNCTION COUNT" for each function called, one line
 * "named FUNCTION COUNT NAME" for each function and name it was called on (for
 * the first 64 of them), and one line "fired FUNCTION N NAME K" for each rule
 * that fired: NAME is the path or the descriptor's name ("?" when it has
 * none), and the call was the K-th call of FUNCTION on NAME. Then, for the
 * first 4096 writes to descriptors other than the standard ones, one line
 * "wrote NAME OFFSET LENGTH" each: the file offset that the write started at
 * (from lseek, -1 where the descriptor has none) and the length it asked for.
 * Last, for the first 4096 calls of all, in the order they were made, one line
 * "trace FUNCTION NAME K OPEN RESULT ERRNO DETAIL" each, so that a test can
 * tell what a call was for from what it asked, rather than from where it came
 * in the run: K as above; OPEN, for a call on a descriptor, the number of the
 * open of NAME that made it (0 for a path, or a descriptor not opened here);
 * RESULT the call's return value, and ERRNO its errno where it failed (0 where
 * it did not); DETAIL what the call asked for, as words of the form key=value:
 * open's flags and mode, flock's operation, fcntl's command and its argument,
 * the lengths and offsets of ftruncate, lseek, fallocate, read and write,
 * fchmod's mode, "copy_of=NAME" for a call on a descriptor that fcntl's
 * F_DUPFD or F_DUPFD_CLOEXEC copied from one of NAME, and "injected=1" where a
 * rule made the call fail.
 *
 * The program's handler for the signals that end a run calls ftruncate,
 * fstatat, unlinkat and close, so those calls, and whatever rule fires on them, may run
 * inside a signal handler that interrupted any other call here. So that this
 * is safe, everything a call goes through (counting, matching the rules,
 * failing, renaming, holding on the FIFO and writing the held file) uses only
 * async-signal-safe functions: open, read, write, close, rename, _exit and the
 * string functions, and no malloc or stdio. The real functions are all looked
 * up when the library is loaded, since dlsym may allocate; parsing the rules
 * there and writing the report at exit may use anything. A handler that
 * interrupts the bookkeeping of another call may count that call or its own
 * on the wrong name, or give both one entry of the trace, which no test relies
 * on: the handler's calls come last. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

enum function {
  f_read,
  f_write,
  f_close,
  f_open,
  f_fstat,
  f_stat,
  f_lstat,
  f_ftruncate,
  f_lseek,
  f_flock,
  f_unlink,
  f_fallocate,
  f_fchmod,
  f_fcntl,
  f_readlink,
  f_poll,
  f_fstatfs,
  f_fstatat,
  f_unlinkat,
  f_readlinkat,
  f_statx,
  f_count
};

static const char* const function_names[f_count] = {
    "read",      "write", "close",   "open",    "fstat",     "stat",       "lstat",
    "ftruncate", "lseek", "flock",   "unlink",  "fallocate", "fchmod",     "fcntl",
    "readlink",  "poll",  "fstatfs", "fstatat", "unlinkat",  "readlinkat", "statx"};

enum { max_rules = 4, max_fds = 1024, max_name = 512, max_named_counts = 64, max_writes = 4096, max_trace = 4096 };

struct rule {
  enum function function;
  char name[max_name]; /* empty: every call counts */
  long n;
  int onward; /* N+: the N-th call and every one after it */
  long seen;
  int error; /* the errno of a failing rule, 0 for a rename or a wait */
  char from[max_name];
  char to[max_name]; /* empty for a wait */
  char wait_on[max_name];
  int after; /* a wait that comes once the call has been made */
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

/* One write to a descriptor other than the standard ones, for the report. */
struct write_record {
  int fd_name; /* the descriptor's name, as an index into write_names */
  off_t offset;
  size_t length;
};

/* One call, for the trace: the names are indexes into trace_names, or -1. */
struct call_record {
  enum function function;
  int name;
  int copy_of;
  long on_name;
  long open_number;
  long args[3];
  long result;
  int error;
  int injected;
};

static struct rule rules[max_rules];
static int rule_count;
static int armed;
static long calls[f_count];
static struct named_count named_counts[max_named_counts];
static int named_count_used;
static char fd_names[max_fds][max_name];
static struct write_record writes[max_writes];
static int write_count;
/* The names of the descriptors written to, as they were at the write. */
static char write_names[max_named_counts][max_name];
static int write_name_count;
static struct call_record trace[max_trace];
static int trace_count;
static char trace_names[max_named_counts][max_name];
static int trace_name_count;
/* Which open of its name made each descriptor (from 1), and the name of the
 * descriptor that one made by F_DUPFD was copied from. */
static long fd_open_numbers[max_fds];
static char fd_copied_from[max_fds][max_name];
static char report_path[max_name];
static char held_path[max_name];

static const struct {
  const char* name;
  int value;
} errno_names[] = {{"EIO", EIO},     {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES},
                   {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EBADF", EBADF},   {"EFBIG", EFBIG},   {"EAGAIN", EAGAIN},
                   {"EXDEV", EXDEV}, {"EINVAL", EINVAL}, {"ENODEV", ENODEV}, {"ENOLCK", ENOLCK}};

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
typedef int (*fallocate_fn)(int, int, off_t, off_t);
typedef int (*fchmod_fn)(int, mode_t);
typedef int (*fcntl_fn)(int, int, ...);
typedef ssize_t (*readlink_fn)(const char*, char*, size_t);
typedef int (*poll_fn)(struct pollfd*, nfds_t, int);
typedef int (*fstatfs_fn)(int, struct statfs*);
typedef int (*fstatfs64_fn)(int, struct statfs64*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef int (*fstatat64_fn)(int, const char*, struct stat64*, int);
typedef int (*unlinkat_fn)(int, const char*, int);
typedef ssize_t (*readlinkat_fn)(int, const char*, char*, size_t);
typedef int (*statx_fn)(int, const char*, int, unsigned, struct statx*);

/* The real functions, all looked up when the library is loaded (resolve_all),
 * never in a call: dlsym is not async-signal-safe. */
static read_fn real_read;
static write_fn real_write;
static open_fn real_open;
static open_fn real_open64;
static openat_fn real_openat;
static close_fn real_close;
static rename_fn real_rename;
static fstat_fn real_fstat;
static stat_fn real_stat;
static stat_fn real_lstat;
static ftruncate_fn real_ftruncate;
static lseek_fn real_lseek;
static flock_fn real_flock;
static unlink_fn real_unlink;
static fallocate_fn real_fallocate;
static fallocate_fn real_fallocate64;
static fchmod_fn real_fchmod;
static fcntl_fn real_fcntl;
static fcntl_fn real_fcntl64;
static readlink_fn real_readlink;
static poll_fn real_poll;
static fstatfs_fn real_fstatfs;
static fstatfs64_fn real_fstatfs64;
static fstatat_fn real_fstatat;
static fstatat64_fn real_fstatat64;
static unlinkat_fn real_unlinkat;
static readlinkat_fn real_readlinkat;
static statx_fn real_statx;

static void resolve_all(void) {
  real_read = (read_fn)next("read");
  real_write = (write_fn)next("write");
  real_open = (open_fn)next("open");
  real_open64 = (open_fn)next("open64");
  real_openat = (openat_fn)next("openat");
  real_close = (close_fn)next("close");
  real_rename = (rename_fn)next("rename");
  real_fstat = (fstat_fn)next("fstat");
  real_stat = (stat_fn)next("stat");
  real_lstat = (stat_fn)next("lstat");
  real_ftruncate = (ftruncate_fn)next("ftruncate");
  real_lseek = (lseek_fn)next("lseek");
  real_flock = (flock_fn)next("flock");
  real_unlink = (unlink_fn)next("unlink");
  real_fallocate = (fallocate_fn)next("fallocate");
  real_fallocate64 = (fallocate_fn)next("fallocate64");
  real_fchmod = (fchmod_fn)next("fchmod");
  real_fcntl = (fcntl_fn)next("fcntl");
  real_fcntl64 = (fcntl_fn)next("fcntl64");
  real_readlink = (readlink_fn)next("readlink");
  real_poll = (poll_fn)next("poll");
  real_fstatfs = (fstatfs_fn)next("fstatfs");
  real_fstatfs64 = (fstatfs64_fn)next("fstatfs64");
  real_fstatat = (fstatat_fn)next("fstatat");
  real_fstatat64 = (fstatat64_fn)next("fstatat64");
  real_unlinkat = (unlinkat_fn)next("unlinkat");
  real_readlinkat = (readlinkat_fn)next("readlinkat");
  real_statx = (statx_fn)next("statx");
}

/* A real function: another library's constructor may make a call before this
 * one's has run, and then everything is looked up at once. */
#define REAL(symbol) (real_##symbol != NULL ? real_##symbol : (resolve_all(), real_##symbol))

static void copy_name(char* to, const char* from) {
  strncpy(to, from, max_name - 1);
  to[max_name - 1] = '\0';
}

static void die(const char* what, const char* text) {
  static const char prefix[] = "fault_inject: QUORMIG_FAULT: ";
  (void)!REAL(write)(2, prefix, sizeof prefix - 1);
  (void)!REAL(write)(2, what, strlen(what));
  (void)!REAL(write)(2, ": ", 2);
  (void)!REAL(write)(2, text, strlen(text));
  (void)!REAL(write)(2, "\n", 1);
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
  r->onward = *end == '+';
  if (r->onward) ++end;
  if (*field[1] == '\0' || *end != '\0' || r->n < 1) die("bad call number", field[1]);
  if (strcmp(field[2], "rename") == 0) {
    if (fields != 5) die("rename needs FROM:TO", field[2]);
    copy_name(r->from, field[3]);
    copy_name(r->to, field[4]);
  } else if (strcmp(field[2], "wait") == 0 || strcmp(field[2], "after") == 0) {
    if (fields != 4) die("wait and after need FIFO", field[2]);
    copy_name(r->wait_on, field[3]);
    r->after = field[2][0] == 'a';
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
  const char* held = getenv("QUORMIG_FAULT_HELD");
  if (held != NULL) copy_name(held_path, held);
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

static void put(int fd, const char* text) { (void)!REAL(write)(fd, text, strlen(text)); }

/* For the report only: text gets more appended, as far as size allows. */
static void append(char* text, size_t size, const char* more) {
  const size_t used = strlen(text);
  if (used + 1 < size) snprintf(text + used, size - used, "%s", more);
}

struct flag_name {
  long bit;
  const char* name;
};

/* Appends the names that table gives the bits of value, joined by '|', and
 * the bits it does not name as one number; "0" for none. */
static void append_flags(char* text, size_t size, long value, const struct flag_name* table, size_t count) {
  int first = 1;
  for (size_t i = 0; i < count; ++i) {
    if (table[i].bit == 0 || (value & table[i].bit) != table[i].bit) continue;
    if (!first) append(text, size, "|");
    append(text, size, table[i].name);
    value &= ~table[i].bit;
    first = 0;
  }
  if (value != 0 || first) {
    char number[32];
    snprintf(number, sizeof number, "%s%#lx", first ? "" : "|", value);
    append(text, size, number);
  }
}

#define FLAG(name) \
  { name, #name }

/* The key=value words of the trace line of c, each after a space. */
static void describe(const struct call_record* c, char* text, size_t size) {
  static const struct flag_name open_flags[] = {FLAG(O_WRONLY),    FLAG(O_RDWR),     FLAG(O_CREAT),   FLAG(O_EXCL),
                                                FLAG(O_NOCTTY),    FLAG(O_TRUNC),    FLAG(O_APPEND),  FLAG(O_NONBLOCK),
                                                FLAG(O_DIRECTORY), FLAG(O_NOFOLLOW), FLAG(O_CLOEXEC), FLAG(O_PATH),
                                                FLAG(O_NOATIME),   FLAG(O_DIRECT),   FLAG(O_SYNC)};
  static const struct flag_name lock_operations[] = {FLAG(LOCK_SH), FLAG(LOCK_EX), FLAG(LOCK_UN), FLAG(LOCK_NB)};
  static const struct {
    long command;
    const char* name;
  } commands[] = {FLAG(F_DUPFD),  FLAG(F_DUPFD_CLOEXEC), FLAG(F_GETFD),   FLAG(F_SETFD),
                  FLAG(F_GETFL),  FLAG(F_SETFL),         FLAG(F_GETLK),   FLAG(F_SETLK),
                  FLAG(F_SETLKW), FLAG(F_SETLEASE),      FLAG(F_GETLEASE)};
  text[0] = '\0';
  char number[96];
  switch (c->function) {
    case f_open:
      /* O_RDONLY is 0, so no bit names it. */
      append(text, size, " flags=");
      if ((c->args[0] & O_ACCMODE) == O_RDONLY) {
        append(text, size, "O_RDONLY");
        if (c->args[0] != 0) append(text, size, "|");
      }
      if (c->args[0] != 0) append_flags(text, size, c->args[0], open_flags, sizeof open_flags / sizeof open_flags[0]);
      if ((c->args[0] & O_CREAT) != 0) {
        snprintf(number, sizeof number, " mode=%#lo", c->args[1]);
        append(text, size, number);
      }
      break;
    case f_flock:
      append(text, size, " operation=");
      append_flags(text, size, c->args[0], lock_operations, sizeof lock_operations / sizeof lock_operations[0]);
      break;
    case f_fcntl: {
      const char* name = NULL;
      for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
        if (commands[i].command == c->args[0]) name = commands[i].name;
      }
      if (name != NULL) {
        snprintf(number, sizeof number, " command=%s", name);
      } else {
        snprintf(number, sizeof number, " command=%ld", c->args[0]);
      }
      append(text, size, number);
      if (c->args[0] == F_SETFL) {
        append(text, size, " argument=");
        append_flags(text, size, c->args[1], open_flags, sizeof open_flags / sizeof open_flags[0]);
      } else {
        snprintf(number, sizeof number, " argument=%ld", c->args[1]);
        append(text, size, number);
      }
      break;
    }
    case f_read:
    case f_write:
    case f_readlink:
    case f_ftruncate:
      snprintf(number, sizeof number, " length=%ld", c->args[0]);
      append(text, size, number);
      break;
    case f_lseek:
      snprintf(number, sizeof number, " offset=%ld whence=%s", c->args[0],
               c->args[1] == SEEK_SET   ? "SEEK_SET"
               : c->args[1] == SEEK_CUR ? "SEEK_CUR"
               : c->args[1] == SEEK_END ? "SEEK_END"
                                        : "other");
      append(text, size, number);
      break;
    case f_fallocate:
      snprintf(number, sizeof number, " mode=%ld offset=%ld length=%ld", c->args[0], c->args[1], c->args[2]);
      append(text, size, number);
      break;
    case f_fchmod:
      snprintf(number, sizeof number, " mode=%#lo", c->args[0]);
      append(text, size, number);
      break;
    case f_poll:
      snprintf(number, sizeof number, " events=%#lx timeout=%ld", c->args[0], c->args[1]);
      append(text, size, number);
      break;
    default:
      break;
  }
}

__attribute__((destructor)) static void report(void) {
  if (report_path[0] == '\0') return;
  const int fd = REAL(open)(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[max_name + 64];
  for (int f = 0; f < f_count; ++f) {
    if (calls[f] == 0) continue;
    snprintf(line, sizeof line, "calls %s %ld\n", function_names[f], calls[f]);
    put(fd, line);
  }
  for (int i = 0; i < named_count_used; ++i) {
    snprintf(line, sizeof line, "named %s %ld %s\n", function_names[named_counts[i].function], named_counts[i].count,
             named_counts[i].name);
    put(fd, line);
  }
  for (int i = 0; i < rule_count; ++i) {
    if (!rules[i].fired) continue;
    snprintf(line, sizeof line, "fired %s %ld %s %ld\n", function_names[rules[i].function], rules[i].n,
             rules[i].fired_on, rules[i].fired_on_call);
    put(fd, line);
  }
  for (int i = 0; i < write_count; ++i) {
    snprintf(line, sizeof line, "wrote %s %lld %zu\n", write_names[writes[i].fd_name], (long long)writes[i].offset,
             writes[i].length);
    put(fd, line);
  }
  for (int i = 0; i < trace_count; ++i) {
    const struct call_record* c = &trace[i];
    snprintf(line, sizeof line, "trace %s %s %ld %ld %ld %d", function_names[c->function],
             c->name >= 0 ? trace_names[c->name] : "?", c->on_name, c->open_number, c->result, c->error);
    put(fd, line);
    char detail[256];
    describe(c, detail, sizeof detail);
    put(fd, detail);
    if (c->copy_of >= 0) {
      put(fd, " copy_of=");
      put(fd, trace_names[c->copy_of]);
    }
    put(fd, c->injected ? " injected=1\n" : "\n");
  }
  REAL(close)(fd);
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

/* Appends the line "FUNCTION N NAME" for the rule r to the held file, if there
 * is one: the test's sign that the run is held. Only async-signal-safe calls. */
static void tell_held(const struct rule* r) {
  if (held_path[0] == '\0') return;
  const int fd = REAL(open)(held_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot open the held file", held_path);
  char number[24];
  char* digits = number + sizeof number;
  *--digits = '\0';
  long n = r->n;
  do *--digits = (char)('0' + n % 10);
  while ((n /= 10) != 0);
  /* One write, so that a test never sees half a line. */
  char line[max_name + 64];
  line[0] = '\0';
  strcat(line, function_names[r->function]);
  strcat(line, " ");
  strcat(line, digits);
  strcat(line, " ");
  /* fired_on is NUL-terminated within max_name bytes; the line has room. */
  const size_t used = strlen(line);
  const size_t name_length = strnlen(r->fired_on, max_name - 1);
  memcpy(line + used, r->fired_on, name_length);
  memcpy(line + used + name_length, "\n", 2);
  if (REAL(write)(fd, line, strlen(line)) != (ssize_t)strlen(line)) die("cannot write the held file", held_path);
  REAL(close)(fd);
}

/* Blocks until one byte has been read from the FIFO of the rule r, or its end
 * met. The byte is the test's word that the run may go on, so errno is kept
 * as the program, or the call held after, left it. */
static void wait_for_byte(const struct rule* r) {
  const char* path = r->wait_on;
  const int saved = errno;
  int fd;
  do fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) die("cannot open the FIFO to wait on", path);
  tell_held(r);
  char byte;
  while (REAL(read)(fd, &byte, 1) < 0) {
    if (errno != EINTR) die("cannot read the FIFO to wait on", path);
  }
  REAL(close)(fd);
  errno = saved;
}

/* The index of name in trace_names, added if new; -1 for none, or once the
 * table is full. Only async-signal-safe calls. */
static int trace_name(const char* name) {
  if (name[0] == '\0') return -1;
  for (int i = 0; i < trace_name_count; ++i) {
    if (strcmp(trace_names[i], name) == 0) return i;
  }
  if (trace_name_count == max_named_counts) return -1;
  copy_name(trace_names[trace_name_count], name);
  return trace_name_count++;
}

/* A call in the making: the after rule that fired on it, if any, and its
 * entry in the trace (-1 for none). */
struct call {
  const struct rule* after;
  int record;
};

/* Counts the call, notes it in the trace and applies the rules. fd is the
 * descriptor the call is made on, or -1 for one that takes a path; args are
 * what it asked for, as the trace shows them. Returns the errno the call must
 * fail with, or 0 to let it go ahead; call->after is set to an after rule that
 * fired, which done() holds on once the call has been made. */
static int intercept(enum function function, const char* name, int fd, long a0, long a1, long a2, struct call* call) {
  call->after = NULL;
  call->record = -1;
  if (!armed) return 0;
  ++calls[function];
  const long on_name = count_on_name(function, name[0] != '\0' ? name : "?");
  if (trace_count < max_trace) {
    struct call_record* c = &trace[trace_count];
    call->record = trace_count++;
    c->function = function;
    c->name = trace_name(name[0] != '\0' ? name : "?");
    const int known_fd = fd >= 0 && fd < max_fds;
    c->copy_of = known_fd ? trace_name(fd_copied_from[fd]) : -1;
    c->on_name = on_name;
    c->open_number = known_fd ? fd_open_numbers[fd] : 0;
    c->args[0] = a0;
    c->args[1] = a1;
    c->args[2] = a2;
    c->result = 0;
    c->error = 0;
    c->injected = 0;
  }
  int error = 0;
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (r->function != function || (r->name[0] != '\0' && strcmp(r->name, name) != 0)) continue;
    ++r->seen;
    if (r->onward ? r->seen < r->n : r->seen != r->n) continue;
    r->fired = 1;
    copy_name(r->fired_on, name[0] != '\0' ? name : "?");
    r->fired_on_call = on_name;
    if (r->error != 0) {
      error = r->error;
    } else if (r->after) {
      call->after = r;
    } else if (r->wait_on[0] != '\0') {
      wait_for_byte(r);
    } else {
      if (REAL(rename)(r->from, r->to) != 0) die("rename failed", r->from);
    }
  }
  if (error != 0 && call->record >= 0) {
    trace[call->record].result = -1;
    trace[call->record].error = error;
    trace[call->record].injected = 1;
  }
  return error;
}

/* Notes the result of a call that went ahead, with errno where it failed, then
 * holds the program if an after rule fired on it. */
static void done(const struct call* call, long result) {
  if (call->record >= 0) {
    trace[call->record].result = result;
    trace[call->record].error = result == -1 ? errno : 0;
  }
  if (call->after != NULL) wait_for_byte(call->after);
}

/* A descriptor that an open of path made, the on_name-th open of that path. */
static void remember(int fd, const char* path, long on_name) {
  if (fd < 0 || fd >= max_fds) return;
  copy_name(fd_names[fd], path);
  fd_open_numbers[fd] = on_name;
  fd_copied_from[fd][0] = '\0';
}

/* The name that an open of path counts on: path itself, but for an open of
 * "/proc/self/fd/N", which opens the file of descriptor N again, the name of
 * that descriptor, where it has one. */
static const char* reopened_name(const char* path) {
  static const char prefix[] = "/proc/self/fd/";
  if (strncmp(path, prefix, sizeof prefix - 1) != 0) return path;
  int fd = 0;
  const char* digit = path + sizeof prefix - 1;
  if (*digit == '\0') return path;
  for (; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || fd >= max_fds) return path;
    fd = fd * 10 + (*digit - '0');
  }
  return fd < max_fds && fd_names[fd][0] != '\0' ? fd_names[fd] : path;
}

/* open, open64 and openat all end here; the first two pass no directory. */
static int open_with(open_fn real, const int* dirfd, const char* path, int flags, mode_t mode) {
  const char* name = reopened_name(path);
  struct call call;
  const int error = intercept(f_open, name, -1, flags, (long)mode, 0, &call);
  if (error != 0) {
    errno = error;
    return -1;
  }
  const int fd = dirfd == NULL ? real(path, flags, mode) : REAL(openat)(*dirfd, path, flags, mode);
  remember(fd, name, call.record >= 0 ? trace[call.record].on_name : 0);
  done(&call, fd);
  return fd;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

/* The fortified C library's forms, which a build with _FORTIFY_SOURCE calls
 * where the flags are not known when it is compiled; they take no mode. */
int __open_2(const char* path, int flags) { return open_with(REAL(open), NULL, path, flags, 0); }

int __openat_2(int dirfd, const char* path, int flags) { return open_with(NULL, &dirfd, path, flags, 0); }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with(REAL(open), NULL, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with(REAL(open64), NULL, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_with(NULL, &dirfd, path, flags, mode);
}

/* The body of a call that fails with the errno intercept returns, or else
 * goes ahead as real_call, of the given type, and may then be held. fd is the
 * descriptor it is made on (-1 for a path), a0 to a2 what the trace shows it
 * asked for. */
#define FAIL_OR_GO_AHEAD(type, function, fd, name, a0, a1, a2, failed, real_call)               \
  struct call call_;                                                                            \
  const int error_ = intercept(function, name, fd, (long)(a0), (long)(a1), (long)(a2), &call_); \
  if (error_ != 0) {                                                                            \
    errno = error_;                                                                             \
    return failed;                                                                              \
  }                                                                                             \
  type const result_ = real_call;                                                               \
  done(&call_, (long)result_);                                                                  \
  return result_

ssize_t read(int fd, void* buffer, size_t length) {
  FAIL_OR_GO_AHEAD(ssize_t, f_read, fd, fd_name(fd), length, 0, 0, -1, REAL(read)(fd, buffer, length));
}

/* Notes where a write to fd starts, for the report: only async-signal-safe
 * calls, and nothing once the tables are full. */
static void record_write(int fd, size_t length) {
  if (!armed || report_path[0] == '\0' || fd <= 2 || write_count == max_writes) return;
  const char* name = fd_name(fd)[0] != '\0' ? fd_name(fd) : "?";
  int index = 0;
  while (index < write_name_count && strcmp(write_names[index], name) != 0) ++index;
  if (index == write_name_count) {
    if (write_name_count == max_named_counts) return;
    copy_name(write_names[write_name_count++], name);
  }
  struct write_record* w = &writes[write_count++];
  w->fd_name = index;
  w->offset = REAL(lseek)(fd, 0, SEEK_CUR);
  w->length = length;
}

ssize_t write(int fd, const void* buffer, size_t length) {
  record_write(fd, length);
  FAIL_OR_GO_AHEAD(ssize_t, f_write, fd, fd_name(fd), length, 0, 0, -1, REAL(write)(fd, buffer, length));
}

int close(int fd) {
  struct call call;
  const int error = intercept(f_close, fd_name(fd), fd, 0, 0, 0, &call);
  const int result = REAL(close)(fd);
  if (fd >= 0 && fd < max_fds) {
    fd_names[fd][0] = '\0';
    fd_open_numbers[fd] = 0;
    fd_copied_from[fd][0] = '\0';
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  done(&call, result);
  return result;
}

int fstat(int fd, struct stat* st) {
  FAIL_OR_GO_AHEAD(int, f_fstat, fd, fd_name(fd), 0, 0, 0, -1, REAL(fstat)(fd, st));
}

int stat(const char* path, struct stat* st) {
  FAIL_OR_GO_AHEAD(int, f_stat, -1, path, 0, 0, 0, -1, REAL(stat)(path, st));
}

int lstat(const char* path, struct stat* st) {
  FAIL_OR_GO_AHEAD(int, f_lstat, -1, path, 0, 0, 0, -1, REAL(lstat)(path, st));
}

int ftruncate(int fd, off_t length) {
  FAIL_OR_GO_AHEAD(int, f_ftruncate, fd, fd_name(fd), length, 0, 0, -1, REAL(ftruncate)(fd, length));
}

off_t lseek(int fd, off_t offset, int whence) {
  FAIL_OR_GO_AHEAD(off_t, f_lseek, fd, fd_name(fd), offset, whence, 0, -1, REAL(lseek)(fd, offset, whence));
}

int flock(int fd, int operation) {
  FAIL_OR_GO_AHEAD(int, f_flock, fd, fd_name(fd), operation, 0, 0, -1, REAL(flock)(fd, operation));
}

int unlink(const char* path) { FAIL_OR_GO_AHEAD(int, f_unlink, -1, path, 0, 0, 0, -1, REAL(unlink)(path)); }

int fallocate(int fd, int mode, off_t offset, off_t length) {
  FAIL_OR_GO_AHEAD(int, f_fallocate, fd, fd_name(fd), mode, offset, length, -1,
                   REAL(fallocate)(fd, mode, offset, length));
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  FAIL_OR_GO_AHEAD(int, f_fallocate, fd, fd_name(fd), mode, offset, length, -1,
                   REAL(fallocate64)(fd, mode, offset, length));
}

int fchmod(int fd, mode_t mode) {
  FAIL_OR_GO_AHEAD(int, f_fchmod, fd, fd_name(fd), mode, 0, 0, -1, REAL(fchmod)(fd, mode));
}

/* Every command the program gives takes an int or no argument; one word is
 * passed on whatever it is, as the C library's own wrappers do. A copy that
 * F_DUPFD or F_DUPFD_CLOEXEC makes is noted as one of the descriptor's file,
 * for the trace; its name, by which rules count, stays empty. */
static int fcntl_with(fcntl_fn real, int fd, int command, void* argument) {
  struct call call;
  const int error = intercept(f_fcntl, fd_name(fd), fd, command, (long)argument, 0, &call);
  if (error != 0) {
    errno = error;
    return -1;
  }
  const int result = real(fd, command, argument);
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0 && result < max_fds) {
    const char* from = fd_copied_from[fd][0] != '\0' ? fd_copied_from[fd] : fd_name(fd);
    copy_name(fd_copied_from[result], from);
  }
  done(&call, result);
  return result;
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* const argument = va_arg(args, void*);
  va_end(args);
  return fcntl_with(REAL(fcntl), fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* const argument = va_arg(args, void*);
  va_end(args);
  return fcntl_with(REAL(fcntl64), fd, command, argument);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  FAIL_OR_GO_AHEAD(ssize_t, f_readlink, -1, path, size, 0, 0, -1, REAL(readlink)(path, buffer, size));
}

/* glibc declares the array write-only, though poll reads each entry's fd and
 * events: GCC would take the read of the first fd for one of memory that is
 * never written. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  const int fd = count > 0 ? fds[0].fd : -1;
  FAIL_OR_GO_AHEAD(int, f_poll, fd, fd >= 0 ? fd_name(fd) : "", count > 0 ? fds[0].events : 0, timeout, 0, -1,
                   REAL(poll)(fds, count, timeout));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int fstatfs(int fd, struct statfs* fs) {
  FAIL_OR_GO_AHEAD(int, f_fstatfs, fd, fd_name(fd), 0, 0, 0, -1, REAL(fstatfs)(fd, fs));
}

/* The calls on a name in a directory count on that name; readlinkat and statx
 * on an empty name (AT_EMPTY_PATH) on the name of their descriptor. */
static const char* at_name(int fd, const char* path) { return path[0] != '\0' ? path : fd_name(fd); }

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  FAIL_OR_GO_AHEAD(int, f_fstatat, -1, path, flags, 0, 0, -1, REAL(fstatat)(dirfd, path, st, flags));
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  FAIL_OR_GO_AHEAD(int, f_fstatat, -1, path, flags, 0, 0, -1, REAL(fstatat64)(dirfd, path, st, flags));
}

int unlinkat(int dirfd, const char* path, int flags) {
  FAIL_OR_GO_AHEAD(int, f_unlinkat, -1, path, flags, 0, 0, -1, REAL(unlinkat)(dirfd, path, flags));
}

ssize_t readlinkat(int fd, const char* path, char* buffer, size_t size) {
  FAIL_OR_GO_AHEAD(ssize_t, f_readlinkat, path[0] != '\0' ? -1 : fd, at_name(fd, path), size, 0, 0, -1,
                   REAL(readlinkat)(fd, path, buffer, size));
}

int statx(int fd, const char* path, int flags, unsigned mask, struct statx* st) {
  FAIL_OR_GO_AHEAD(int, f_statx, path[0] != '\0' ? -1 : fd, at_name(fd, path), mask, 0, 0, -1,
                   REAL(statx)(fd, path, flags, mask, st));
}

int fstatfs64(int fd, struct statfs64* fs) {
  FAIL_OR_GO_AHEAD(int, f_fstatfs, fd, fd_name(fd), 0, 0, 0, -1, REAL(fstatfs64)(fd, fs));
}
