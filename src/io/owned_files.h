// The files this run makes its own, each held by one OwnedFile from the moment it
// is the run's to the moment it is kept or removed. Every OwnedFile is known to the
// signal handler (io/signals.h) for as long as it lives, so that the failure path
// and an ending signal remove an owned file with the same few async-signal-safe
// calls, and no partial content outlives the run.
#pragma once

#include <sys/stat.h>

#include <atomic>

#include "io/file_handle.h"

class OwnedFile {
 public:
  // Holds nothing; known to the signal handler until it is destroyed.
  OwnedFile();
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  // A file that was neither kept nor removed is removed here.
  ~OwnedFile();

  // Holds file without making it the run's: it is closed, never emptied or
  // removed. What hold() had before is removed first.
  void hold(FileHandle file);
  // Makes the held file the run's, reached by name and described by st: from
  // now on a failure or an ending signal empties and removes it. name must
  // stay valid for as long as the file is owned.
  void own(const char* name, const struct stat& st);
  // The file is the run's no longer, but still held: as while another holder
  // has its lock, when a signal must leave it alone.
  void disown() { view_.fd = -1; }
  // Owns the file again, by the name and identity it was owned by before
  // disown(); nothing if it never was.
  void own_again();

  [[nodiscard]] int get() const { return file_.get(); }
  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] bool is_owned() const { return view_.fd >= 0; }

  // Closes the file, checking the close. An owned file keeps a duplicate of
  // its descriptor in its place: an error that shows only at the close can
  // still empty it, and its lock stays held until it is kept or removed.
  [[nodiscard]] bool close();

  // Hands the file over at the end of a successful run: it stays as it is.
  void keep();

  // Empties an owned file through its descriptor, then removes its name,
  // provided that the name still leads to that very file; closes it, owned or
  // held. So a second hard link, or a name that could not be removed, keeps
  // no partial content. The name is looked at (lstat) just before the unlink:
  // a file that another run or a user puts at the name within that narrow
  // window loses its name instead, though never its content.
  void remove();

  // A file that the run has just created by name and could not even look at:
  // with no identity to check against, it goes by that name alone.
  void remove_unexamined(const char* name);

  // remove_owned() for every owned file, in the order they were made: the
  // signal handler's whole cleanup. Only async-signal-safe calls.
  static void remove_all();

 private:
  // What the signal handler sees of the file. It may run between any two
  // instructions of the code that fills these in, so each field is a
  // lock-free atomic, and the file counts as not owned while fd is -1: own()
  // sets the name and identity first and the descriptor last.
  struct View {
    std::atomic<int> fd{-1};
    std::atomic<const char*> name{nullptr};
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    std::atomic<bool> duplicate{false};  // fd is close()'s copy, to be closed with the view
  };

  // The handler's half of remove(): empties, unlinks and forgets the view.
  void remove_owned();
  // Forgets the view, closing close()'s duplicate.
  void forget();

  FileHandle file_;
  View view_;
  // The next OwnedFile made, in the list that remove_all() walks.
  std::atomic<OwnedFile*> next_{nullptr};
};
