#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/std_streams.h"

namespace kelvo {

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free descriptor: this one, since those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) std::abort();  // no /dev/null: nothing safe is left to do
  }
}

}  // namespace kelvo
