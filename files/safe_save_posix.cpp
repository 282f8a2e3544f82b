#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "files/safe_save.h"

namespace kelvo {

namespace {

// The permission bits a newly created file gets under the process's umask.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char row[256];
    while (std::fgets(row, sizeof row, f)) {
      if (std::strncmp(row, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(row + 6, nullptr, 8));
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

// A save's target once links are resolved: the folder it lies in, held open so that nothing
// can be swapped between the checks and the write, and the name within it.
// The path of an open folder, as the kernel knows it now (the folder may have been reached
// through links).
std::string PathOf(int dir) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : link;
}

struct Target {
  int dir = -1;
  bool dir_is_path_only = false;  // opened O_PATH: enough to create and rename, not to fsync
  struct stat folder {};
  std::string name;
  bool exists = false;
  bool magic = false;  // a /proc link to a pipe: opened through the link, which has no path
  struct stat info {};

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (dir >= 0) ::close(dir);
  }
};

// A sticky folder that anyone may write, such as /tmp: the kernel's protected_symlinks,
// protected_regular and protected_fifos rules apply there.
bool IsShared(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// In a shared folder, a link is followed, and an existing file or FIFO written, only when it
// belongs to us or to the folder's owner: otherwise another user could point a save of ours at
// any file, or hand us a file of theirs to fill. Applied here because the writer resolves links
// itself, one component at a time.
bool MayUse(const struct stat& entry, const struct stat& folder) {
  return !IsShared(folder) || entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid;
}

// Opens a folder to walk on from, also one we may only search.
int OpenFolder(int base, const char* name, bool& path_only) {
  int fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  path_only = false;
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(base, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    path_only = true;
  }
  return fd;
}

// Splits a path into its components, dropping empty ones and ".".
void PushComponents(const std::string& path, std::deque<std::string>& into) {
  std::deque<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = std::min(path.find('/', from), path.size());
    std::string part = path.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    from = slash + 1;
  }
  into.insert(into.begin(), parts.begin(), parts.end());
}

// The text of a /proc link to an object without a path: "pipe:[123]", "socket:[45]",
// "anon_inode:[eventfd]".
bool IsMagicLink(const std::string& target) {
  const size_t colon = target.find(':');
  return target[0] != '/' && colon != std::string::npos && colon + 1 < target.size() &&
         target[colon + 1] == '[' && target.back() == ']' && target.find('/') == std::string::npos;
}

// Resolves path to the file a save must write, walking it one component at a time with
// O_NOFOLLOW: links in any component are followed (a dangling last one names the file to
// create), but never one that another user planted in a shared folder. Returns 0 or an errno.
int ResolveTarget(const std::string& path, Target& t) {
  if (path.empty()) return ENOENT;
  if (path.back() == '/') return EISDIR;
  std::deque<std::string> rest;
  PushComponents(path, rest);
  bool path_only = false;
  t.dir = OpenFolder(AT_FDCWD, path[0] == '/' ? "/" : ".", path_only);
  if (t.dir < 0) return errno;
  t.dir_is_path_only = path_only;
  if (rest.empty()) return EISDIR;  // "/" or "."

  for (int links = 0;;) {
    if (::fstat(t.dir, &t.folder) != 0) return errno;
    std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    struct stat st {};
    const bool found = ::fstatat(t.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && (errno != ENOENT || !last)) return errno;
    if (found && S_ISLNK(st.st_mode)) {
      if (!MayUse(st, t.folder)) return EACCES;
      if (++links > 40) return ELOOP;
      char link[PATH_MAX];
      const ssize_t n = ::readlinkat(t.dir, name.c_str(), link, sizeof link - 1);
      if (n < 0) return errno;
      const std::string target(link, static_cast<size_t>(n));
      if (target.empty()) return ENOENT;
      if (IsMagicLink(target)) {
        // /dev/stdout into a pipe: /proc/self/fd/1 reads "pipe:[123]", no path to walk. The
        // entry itself opens the pipe, so it is the target, checked as it stands.
        if (!last) return ENOTDIR;
        if (::fstatat(t.dir, name.c_str(), &st, 0) != 0) return errno;
        t.name = std::move(name);
        t.exists = true;
        t.magic = true;
        t.info = st;
        return 0;
      }
      if (last && target.back() == '/') return EISDIR;
      PushComponents(target, rest);
      if (target[0] == '/') {
        const int root = OpenFolder(AT_FDCWD, "/", path_only);
        if (root < 0) return errno;
        ::close(t.dir);
        t.dir = root;
        t.dir_is_path_only = path_only;
      }
      if (rest.empty()) return EISDIR;  // a link to "/"
      continue;
    }
    if (last) {
      if (name == "..") return EISDIR;
      t.name = std::move(name);
      t.exists = found;
      if (found) t.info = st;
      return 0;
    }
    const int next = OpenFolder(t.dir, name.c_str(), path_only);
    if (next < 0) return errno;
    ::close(t.dir);
    t.dir = next;
    t.dir_is_path_only = path_only;
  }
}

// The null device: a target that takes any bytes and keeps none, as a test of a run.
bool IsNullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Why an existing target may not be written, or 0. A file without write permission is refused
// also for root: the user protected it. A terminal or another character device (another
// instrument's port) never takes a file; the null device does, and a log may go to any
// character device (a terminal, /dev/stderr).
int RefusalOf(const Target& t, TargetUse use) {
  if (!t.exists) return 0;
  const mode_t mode = t.info.st_mode;
  if (S_ISDIR(mode)) return EISDIR;
  if (S_ISCHR(mode)) {
    if (use == TargetUse::Save && !IsNullDevice(t.info)) return ENOTSUP;
  } else if (!S_ISREG(mode) && !S_ISFIFO(mode)) {
    return EINVAL;
  }
  if ((S_ISREG(mode) || S_ISFIFO(mode)) && !MayUse(t.info, t.folder)) return EACCES;
  if ((mode & 0222) == 0) return EACCES;
  if (::faccessat(t.dir, t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  return 0;
}

// A temporary name beside the target, within the file system's limit on name length.
std::string TempName(const Target& t, unsigned attempt) {
  long name_max = ::fpathconf(t.dir, _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  constexpr size_t kAdded = 8;  // a dot in front, a dot and six characters behind
  const size_t keep = std::min(t.name.size(), static_cast<size_t>(name_max) - kAdded);
  char suffix[8];
  const unsigned salt = static_cast<unsigned>(::getpid()) * 2654435761u + attempt * 40503u +
                        static_cast<unsigned>(::clock());
  std::snprintf(suffix, sizeof suffix, ".%06x", salt & 0xFFFFFF);
  return "." + t.name.substr(0, keep) + suffix;
}

SaveResult Fail(SaveResult result, int err, int* error_number) {
  if (error_number) *error_number = err;
  return result;
}

// Waits up to 50 ms for fd to take bytes (a pipe whose reader is slow); false when a stop
// came.
bool WaitWritable(int fd, const StopCheck& stop) {
  if (stop && stop()) return false;
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 50);
  return !(stop && stop());
}

// Hands produce's bytes to fd, all of each piece. A stop ends the write with EINTR.
bool WriteAll(int fd, const std::function<bool(const ByteWriter&)>& produce,
              const StopCheck& stop) {
  const ByteWriter write = [fd, &stop](const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        if (!WaitWritable(fd, stop)) {
          errno = EINTR;
          return false;
        }
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  return produce(write);
}

// Opens an existing target in place. A FIFO is opened without blocking, and waited for until a
// reader comes or a stop ends the wait; the descriptor then stays non-blocking, so every write
// can be stopped too.
int OpenInPlace(const Target& t, int flags, const StopCheck& stop) {
  if (t.magic) flags &= ~O_NOFOLLOW;
  if (!S_ISFIFO(t.info.st_mode)) return ::openat(t.dir, t.name.c_str(), flags);
  for (;;) {
    const int fd = ::openat(t.dir, t.name.c_str(), flags | O_NONBLOCK);
    if (fd >= 0 || errno != ENXIO) return fd;  // ENXIO: no reader yet
    if (stop && stop()) {
      errno = EINTR;
      return -1;
    }
    ::usleep(50 * 1000);
    if (stop && stop()) {
      errno = EINTR;
      return -1;
    }
  }
}

// The bytes of a regular file, to put back should writing it in place fail; false (with errno)
// when they cannot be kept.
bool KeepOldBytes(int fd, std::string& old) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size > static_cast<off_t>(kMaxKeptBytes)) {
    errno = EFBIG;
    return false;
  }
  old.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < old.size()) {
    const ssize_t n = ::pread(fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Puts a file's old bytes back after a failed write in place.
void PutBack(int fd, const std::string& old) {
  // A signal that stopped the write must not stop the repair.
  size_t done = 0;
  while (done < old.size()) {
    const ssize_t n = ::pwrite(fd, old.data() + done, old.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    // Nothing more can be done; the old bytes are back in front.
  }
  ::fsync(fd);
}

// Writes an existing target as it is: a device or a pipe, or a writable regular file in a
// folder that cannot take a temporary, whose old bytes go back should the write fail.
SaveResult WriteInPlace(const Target& t, const std::function<bool(const ByteWriter&)>& produce,
                        int* error_number, const StopCheck& stop) {
  const bool regular = S_ISREG(t.info.st_mode);
  // A regular file is also read: its old bytes are kept to put back.
  const int fd = OpenInPlace(t, (regular ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOFOLLOW, stop);
  if (fd < 0) return Fail(SaveResult::CreateError, errno, error_number);
  std::string old;
  if (regular && !KeepOldBytes(fd, old)) {
    const int err = errno;
    ::close(fd);
    return Fail(SaveResult::CreateError, err, error_number);
  }
  bool ok = WriteAll(fd, produce, stop);
  int err = ok ? 0 : errno;
  if (regular && ok) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    ok = end >= 0 && ::ftruncate(fd, end) == 0 && ::fsync(fd) == 0;
    if (!ok) err = errno;
  }
  if (regular && !ok) PutBack(fd, old);
  ::close(fd);
  return ok ? SaveResult::Ok : Fail(SaveResult::WriteError, err, error_number);
}

// Renames without replacing: a name that exists already fails with EEXIST. A link and an unlink
// where the file system cannot rename that way.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

// Resolves and checks a target for its use; 0 or an errno value.
int PrepareTarget(const std::string& path, TargetUse use, Target& t) {
  int err = ResolveTarget(path, t);
  if (err == 0) err = RefusalOf(t, use);
  return err;
}

}  // namespace

SaveResult CheckFileTarget(const std::string& path, TargetUse use, FileTarget* where,
                           int* error_number) {
  Target t;
  int err = PrepareTarget(path, use, t);
  // A new file needs a folder we can write; an existing one can at least be written in place.
  if (err == 0 && !t.exists && ::faccessat(t.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  if (err != 0) return Fail(SaveResult::CreateError, err, error_number);
  if (where) {
    *where = FileTarget{static_cast<uint64_t>(t.folder.st_dev),
                        static_cast<uint64_t>(t.folder.st_ino),
                        t.name,
                        t.exists,
                        static_cast<uint64_t>(t.info.st_dev),
                        static_cast<uint64_t>(t.info.st_ino)};
  }
  return SaveResult::Ok;
}

SaveResult SaveFileSafely(const std::string& path,
                          const std::function<bool(const ByteWriter&)>& produce, int* error_number,
                          const StopCheck& stop, bool durable, bool replace,
                          std::string* left_behind) {
  if (left_behind) left_behind->clear();
  Target t;
  if (const int err = PrepareTarget(path, TargetUse::Save, t); err != 0) {
    return Fail(SaveResult::CreateError, err, error_number);
  }
  if (!replace && t.exists) return Fail(SaveResult::CreateError, EEXIST, error_number);
  // Devices and pipes are written as they are, like any program writing to them would.
  if (t.exists && !S_ISREG(t.info.st_mode)) return WriteInPlace(t, produce, error_number, stop);

  // A complete temporary beside the target replaces it in one rename, so a failed write never
  // costs the file that was there before.
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName(t, attempt);
    fd = ::openat(t.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    // A writable file in a folder we may not write: written in place.
    if (t.exists && (err == EACCES || err == EPERM || err == EROFS)) {
      return WriteInPlace(t, produce, error_number, stop);
    }
    return Fail(SaveResult::CreateError, err, error_number);
  }

  ::fchmod(fd, t.exists ? (t.info.st_mode & 07777) : NewFileMode());
  if (t.exists) {
    if (::fchown(fd, t.info.st_uid, t.info.st_gid) != 0) {
      // Not ours to keep: the file then belongs to whoever saved it.
    }
  }

  bool ok = WriteAll(fd, produce, stop);
  ok = ok && (!durable || ::fsync(fd) == 0);
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !(replace ? ::renameat(t.dir, temp.c_str(), t.dir, t.name.c_str()) == 0
                      : RenameNoReplace(t.dir, temp, t.name))) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (::unlinkat(t.dir, temp.c_str(), 0) != 0 && errno != ENOENT && left_behind) {
      *left_behind = PathOf(t.dir) + "/" + temp;
    }
    return Fail(SaveResult::WriteError, err, error_number);
  }
  // Make the rename itself durable; a failure here leaves a complete file all the same.
  if (durable && !t.dir_is_path_only) ::fsync(t.dir);
  return SaveResult::Ok;
}

int CheckSteeringFile(const std::string& path) {
  Target t;
  if (const int err = ResolveTarget(path, t); err != 0) return err;
  return t.exists ? 0 : ENOENT;
}

int AppendToFile(const std::string& path, std::string_view bytes, const StopCheck& stop) {
  Target t;
  if (const int err = PrepareTarget(path, TargetUse::Append, t); err != 0) return err;
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  // O_EXCL: a name that appeared since the check is not followed; the caller may try again.
  const int fd = t.exists
                     ? OpenInPlace(t, flags, stop)
                     : ::openat(t.dir, t.name.c_str(), flags | O_CREAT | O_EXCL, NewFileMode());
  if (fd < 0) return errno;
  // One write, so that stations sharing a log never interleave within a line.
  struct stat before {};
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  bool ok = WriteAll(
      fd, [&](const ByteWriter& write) { return write(bytes.data(), bytes.size()); }, stop);
  int err = ok ? 0 : errno;
  // A piece of a record would glue the next one to it: the file goes back to its old length.
  if (!ok && regular && ::ftruncate(fd, before.st_size) != 0) {
    // Nothing more can be done; the caller reports the record as lost.
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace kelvo
