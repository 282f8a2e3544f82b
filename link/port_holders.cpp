/*
 * Finds the other processes that have a character device open by walking the process directories
 * under proc_root and comparing the device behind each descriptor, then words the result as one
 * line. Processes it can't read are left out, so an empty result does not prove that the device is
 * free.
 */
#include "link/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/printable.h"

namespace kelvo {

std::vector<PortHolder> FindPortHolders(dev_t rdev, const std::string& proc_root) {
  std::vector<PortHolder> holders;
  DIR* proc = ::opendir(proc_root.c_str());
  if (!proc) return holders;
  const pid_t self = ::getpid();
  while (const dirent* process = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    // Only a name that is wholly a positive number is a process: 4242 passes, "self" and ".." do
    // not.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fd_dir = proc_root + "/" + process->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone meanwhile, or not ours to inspect
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fd_dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      // stat follows the descriptor's link, so the device number matches whatever path the holder
      // opened.
      if (!S_ISCHR(st.st_mode) || st.st_rdev != rdev) continue;
      PortHolder holder{static_cast<pid_t>(pid), {}};
      std::ifstream comm(proc_root + "/" + process->d_name + "/comm");
      std::getline(comm, holder.name);
      holders.push_back(holder);
      // One entry per process, however many descriptors it has on the device.
      break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

std::string DescribeHolders(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return {};
  // A process names itself: what it chose is shown, never acted on by a terminal.
  std::string text =
      (holders[0].name.empty() ? std::string("unknown") : Printable(holders[0].name)) + ", PID " +
      std::to_string(holders[0].pid);
  if (holders.size() > 1) text += ", and " + std::to_string(holders.size() - 1) + " more";
  return text;
}

}  // namespace kelvo
