#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hex/file_replace.h"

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
struct Target {
  int dir = -1;
  bool dir_is_path_only = false;  // opened O_PATH: enough to create and rename, not to fsync
  std::string name;
  bool exists = false;
  struct stat info {};

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() {
    if (dir >= 0) ::close(dir);
  }
};

// The kernel's protected-symlinks rule: in a sticky folder that anyone may write, a link is
// followed only by its owner or when the folder's owner also owns the link. Applied here
// because the writer resolves the last link itself.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Resolves path to the file a save must write: through symbolic links of the last component
// (also dangling ones, whose target is then created), never through a link planted by another
// user in a shared folder. Returns 0 or an errno value.
int ResolveTarget(const std::string& path, Target& t) {
  if (path.empty()) return ENOENT;
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    const size_t slash = current.rfind('/');
    const std::string head =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : current.substr(0, slash));
    t.name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (t.name.empty()) return EISDIR;

    // A relative link target continues from the link's own folder.
    const int base = t.dir >= 0 ? t.dir : AT_FDCWD;
    int dir = ::openat(base, head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool path_only = false;
    if (dir < 0 && errno == EACCES) {
      dir = ::openat(base, head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      path_only = true;
    }
    if (dir < 0) return errno;
    if (t.dir >= 0) ::close(t.dir);
    t.dir = dir;
    t.dir_is_path_only = path_only;

    struct stat st {};
    if (::fstatat(t.dir, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      t.exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      t.exists = true;
      t.info = st;
      return 0;
    }
    struct stat folder {};
    if (::fstat(t.dir, &folder) != 0) return errno;
    if (!MayFollow(st, folder)) return EACCES;
    char link[PATH_MAX];
    const ssize_t n = ::readlinkat(t.dir, t.name.c_str(), link, sizeof link - 1);
    if (n < 0) return errno;
    current.assign(link, static_cast<size_t>(n));
  }
  return ELOOP;
}

// Why an existing target may not be written, or 0. A file without write permission is refused
// also for root: the user protected it.
int RefusalOf(const Target& t) {
  if (!t.exists) return 0;
  if (S_ISDIR(t.info.st_mode)) return EISDIR;
  if (!S_ISREG(t.info.st_mode) && !S_ISCHR(t.info.st_mode) && !S_ISFIFO(t.info.st_mode)) {
    return EINVAL;
  }
  if ((t.info.st_mode & 0222) == 0) return EACCES;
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

HexResult Fail(HexResult result, int err, int* error_number) {
  if (error_number) *error_number = err;
  return result;
}

// Hands produce's bytes to fd, all of each piece.
bool WriteAll(int fd, const std::function<bool(const ByteWriter&)>& produce) {
  const ByteWriter write = [fd](const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  return produce(write);
}

}  // namespace

HexResult CheckHexTarget(const std::string& path, HexTarget* where, int* error_number) {
  Target t;
  int err = ResolveTarget(path, t);
  if (err == 0) err = RefusalOf(t);
  // A new file needs a folder we can write; an existing one can at least be written in place.
  if (err == 0 && !t.exists && ::faccessat(t.dir, ".", W_OK | X_OK, AT_EACCESS) != 0) err = errno;
  if (err != 0) return Fail(CreateError, err, error_number);
  if (where) {
    struct stat folder {};
    ::fstat(t.dir, &folder);
    *where = HexTarget{static_cast<uint64_t>(folder.st_dev),
                       static_cast<uint64_t>(folder.st_ino),
                       t.name,
                       t.exists,
                       static_cast<uint64_t>(t.info.st_dev),
                       static_cast<uint64_t>(t.info.st_ino)};
  }
  return Ok;
}

HexResult SaveFileSafely(const std::string& path,
                         const std::function<bool(const ByteWriter&)>& produce, int* error_number) {
  Target t;
  int err = ResolveTarget(path, t);
  if (err == 0) err = RefusalOf(t);
  if (err != 0) return Fail(CreateError, err, error_number);

  // Devices and pipes are written as they are, like any program writing to them would.
  const bool in_place_kind = t.exists && !S_ISREG(t.info.st_mode);

  // A complete temporary beside the target replaces it in one rename, so a failed write never
  // costs the file that was there before.
  std::string temp;
  int fd = -1;
  if (!in_place_kind) {
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = TempName(t, attempt);
      fd =
          ::openat(t.dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    // A writable file in a folder we may not write, or a device: written in place.
    if (!t.exists || (!in_place_kind && err != EACCES && err != EPERM && err != EROFS)) {
      return Fail(CreateError, err, error_number);
    }
    fd = ::openat(t.dir, t.name.c_str(),
                  O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (in_place_kind ? 0 : O_TRUNC));
    if (fd < 0) return Fail(CreateError, errno, error_number);
    bool ok = WriteAll(fd, produce);
    err = ok ? 0 : errno;
    if (ok && !in_place_kind && ::fsync(fd) != 0) {
      ok = false;
      err = errno;
    }
    ::close(fd);
    return ok ? Ok : Fail(WriteError, err, error_number);
  }

  ::fchmod(fd, t.exists ? (t.info.st_mode & 07777) : NewFileMode());
  if (t.exists) {
    if (::fchown(fd, t.info.st_uid, t.info.st_gid) != 0) {
      // Not ours to keep: the file then belongs to whoever saved it.
    }
  }

  bool ok = WriteAll(fd, produce);
  ok = ok && ::fsync(fd) == 0;
  err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(t.dir, temp.c_str(), t.dir, t.name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(t.dir, temp.c_str(), 0);
    return Fail(WriteError, err, error_number);
  }
  // Make the rename itself durable; a failure here leaves a complete file all the same.
  if (!t.dir_is_path_only) ::fsync(t.dir);
  return Ok;
}

}  // namespace kelvo
