// The files this run makes its own, each held by one OwnedFile from the moment it
// is the run's to the moment it is kept or removed. Every OwnedFile is known to the
// signal handler (io/signals.h) for as long as it lives, so that the failure path
// and an ending signal remove an owned file with the same few async-signal-safe
// calls, and no partial content outlives the run.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <climits>

#include "io/file_handle.h"

class OwnedFile {
 public:
  // Holds nothing; known to the signal handler until it is destroyed.
  OwnedFile();
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  // A file that was neither kept nor removed is removed here.
  ~OwnedFile();

  // Holds file, found as name (one component, at most NAME_MAX bytes) in the
  // directory open as directory, without making it the run's: it is closed,
  // never emptied or removed. A file held with no directory open has no name
  // of its own (one that a link of /proc's led to): none is checked or
  // removed. What it held before is removed first.
  void hold(FileHandle file, FileHandle directory, const char* name);
  // Makes the held file the run's, as st describes it: from now on a failure
  // or an ending signal empties it, and removes it unless keep_name is set.
  void own(const struct stat& st, bool keep_name = false);
  // The file is the run's no longer, but still held: as while another holder
  // has its lock, when a signal must leave it alone.
  void disown() { view_.fd = -1; }

  [[nodiscard]] int get() const { return file_.get(); }
  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] bool is_owned() const { return view_.fd >= 0; }

  // True when the name it was held by, in its directory, is still the held
  // file's, st describing that file; a link at the name is not followed.
  // True for a file held with no directory, which no name can be taken from.
  [[nodiscard]] bool still_named(const struct stat& st) const;

  // Closes the file, checking the close. An owned file keeps a duplicate of
  // its descriptor in its place: an error that shows only at the close can
  // still empty it, and its lock stays held until it is kept or removed.
  [[nodiscard]] bool close();

  // Hands the file over at the end of a successful run: it stays as it is.
  void keep();

  // Empties an owned file through its descriptor, then removes its name from
  // its directory, provided that the name still leads to that very file;
  // closes it, owned or held. So a second hard link, or a name that could not
  // be removed, keeps no partial content. The name is looked at (fstatat)
  // just before the unlinkat: a file that another run or a user puts at the
  // name within that narrow window loses its name instead, though never its
  // content.
  void remove();

  // A file that the run has just created, by its exclusive open, and could
  // not even look at: with no identity to check against, it goes by its name
  // alone.
  void remove_unexamined();

  // remove_owned() for every owned file, in the order they were made: the
  // signal handler's whole cleanup. Only async-signal-safe calls.
  static void remove_all();

 private:
  // What the signal handler sees of the file. It may run between any two
  // instructions of the code that fills these in, so each field is a
  // lock-free atomic, and the file counts as not owned while fd is -1: own()
  // sets the identity first and the descriptor last. The name is set by
  // hold(), while the file is not yet owned; directory is -1 for a file
  // whose name is to stay.
  struct View {
    std::atomic<int> fd{-1};
    std::atomic<int> directory{-1};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    std::atomic<bool> duplicate{false};  // fd is close()'s copy, to be closed with the view
  };

  // The handler's half of remove(): empties, unlinks and forgets the view.
  void remove_owned();
  // Forgets the view, closing close()'s duplicate.
  void forget();

  FileHandle file_;
  FileHandle directory_;
  char name_[NAME_MAX + 1] = {};
  View view_;
  // The next OwnedFile made, in the list that remove_all() walks.
  std::atomic<OwnedFile*> next_{nullptr};
};
