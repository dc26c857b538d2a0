/* An allocation counter for the end-to-end tests, loaded into the program with
 * LD_PRELOAD. The program allocates nothing from its start to its exit; this
 * library stands in front of every way a run could allocate on the heap, the C
 * library's functions and C++'s operator new, and reports each call.
 *
 * QUORMIG_ALLOC_REPORT names a file. When the library is loaded it appends the
 * line "loaded", so that a test can tell an empty report from a run that never
 * had the counter; then each allocation appends one line "FUNCTION SIZE" at
 * once, so that the report is complete however the run ends: by exit, by
 * _exit, or by a signal. The file is opened for each line, so that a program
 * that closes descriptors it does not know cannot lose a line.
 *
 * The allocations themselves are passed to the C library's own entry points
 * (__libc_malloc and the like), which need no lookup: dlsym may allocate. free
 * is not reported, nor interposed: what it frees came from the C library. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *old, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static const char *report_path;
static int report_path_known;

/* Appends the line "WHAT SIZE" to the report, or "WHAT" alone where size is
 * NO_SIZE, with nothing that allocates. */
#define NO_SIZE ((size_t)-1)
static void report(const char *what, size_t size) {
  /* Another library's start-up, libstdc++'s for one, may allocate before this
   * library's own constructor has run: the name is looked up at the first
   * call, whichever it is. The environment is there before any of them. */
  if (!report_path_known) {
    report_path = getenv("QUORMIG_ALLOC_REPORT");
    report_path_known = 1;
  }
  if (report_path == NULL) {
    return;
  }
  char line[64];
  size_t n = strnlen(what, 32);
  memcpy(line, what, n);
  if (size != NO_SIZE) {
    char digits[24];
    size_t d = 0;
    do {
      digits[d++] = (char)('0' + size % 10);
      size /= 10;
    } while (size != 0);
    line[n++] = ' ';
    while (d != 0) {
      line[n++] = digits[--d];
    }
  }
  line[n++] = '\n';
  int saved = errno;
  int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t unused = write(fd, line, n);
    (void)unused;
    close(fd);
  }
  errno = saved;
}

__attribute__((constructor)) static void start(void) { report("loaded", NO_SIZE); }

void *malloc(size_t size) {
  report("malloc", size);
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  report("calloc", count * size);
  return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size) {
  report("realloc", size);
  return __libc_realloc(old, size);
}

void *reallocarray(void *old, size_t count, size_t size) {
  report("reallocarray", count * size);
  return __libc_realloc(old, count * size);
}

void *memalign(size_t alignment, size_t size) {
  report("memalign", size);
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  report("aligned_alloc", size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  report("posix_memalign", size);
  void *p = __libc_memalign(alignment, size);
  if (p == NULL) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

void *valloc(size_t size) {
  report("valloc", size);
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

/* operator new and new[], plain, nothrow and aligned, by their mangled names.
 * libstdc++'s would call malloc, which is counted too; these count a new
 * where the program's own operator new is not the library's. */
static void *new_of(const char *what, size_t size, size_t alignment) {
  report(what, size);
  void *p = alignment ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (p == NULL) {
    abort();
  }
  return p;
}

void *_Znwm(size_t size) { return new_of("new", size, 0); }
void *_Znam(size_t size) { return new_of("new[]", size, 0); }
void *_ZnwmRKSt9nothrow_t(size_t size, const void *tag) {
  (void)tag;
  report("new", size);
  return __libc_malloc(size);
}
void *_ZnamRKSt9nothrow_t(size_t size, const void *tag) {
  (void)tag;
  report("new[]", size);
  return __libc_malloc(size);
}
void *_ZnwmSt11align_val_t(size_t size, size_t alignment) { return new_of("new", size, alignment); }
void *_ZnamSt11align_val_t(size_t size, size_t alignment) { return new_of("new[]", size, alignment); }
