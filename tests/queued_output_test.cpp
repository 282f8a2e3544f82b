// Output that a stopped terminal or a reader that went away cannot hold: writes queue and
// return at once, what does not fit is dropped and said, nothing is cut within a write.
#include "cli/queued_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace kelvo::cli {
namespace {

// A pipe of one page that is full already: a write to it waits until someone reads.
struct FullPipe {
  int read_end = -1;
  FILE* write_end = nullptr;
  std::string filling;
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string line(63, 'f');
    while (::write(fds[1], (line + "\n").data(), 64) == 64) filling += line + "\n";
    EXPECT_EQ(errno, EAGAIN);
    ::fcntl(fds[1], F_SETFL, 0);
    write_end = ::fdopen(fds[1], "w");
  }
  ~FullPipe() {
    if (write_end) std::fclose(write_end);
    ::close(read_end);
  }
  std::string ReadAll() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

TEST(QueuedOutput, AStreamThatTakesNothingHoldsNoWriter) {
  FullPipe pipe;
  std::string written;
  size_t dropped = 0;
  {
    QueuedOutput out(pipe.write_end, 64 * 1024);
    // Four times what the queue holds, into a stream that takes nothing: every write returns.
    for (int i = 0; i < 4096; ++i) {
      char line[80];
      std::snprintf(line, sizeof line, "line %04d %s\n", i, std::string(54, 'x').c_str());
      if (out.Write(line)) {
        written += line;
      } else {
        ++dropped;
      }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(out.dropped_lines(), dropped);
    EXPECT_FALSE(out.idle());
    EXPECT_FALSE(out.Drain(std::chrono::milliseconds(50))) << "nothing was read yet";
    // The reader comes back: what was queued is written, then what was dropped is said.
    const std::string note = "kelvo-flash: " + std::to_string(dropped) +
                             " lines of output were dropped: it took nothing for a while\n";
    std::string got;
    std::thread reader([&] {
      char buffer[65536];
      while (got.size() < pipe.filling.size() + written.size() + note.size()) {
        const ssize_t n = ::read(pipe.read_end, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
    });
    reader.join();
    EXPECT_TRUE(out.Drain(std::chrono::seconds(10)));
    EXPECT_TRUE(out.idle());
    EXPECT_EQ(got, pipe.filling + written + note) << "whole writes, in their order";
    // Said once: what is written later follows as it is.
    EXPECT_TRUE(out.Write("later\n"));
    EXPECT_TRUE(out.Drain(std::chrono::seconds(10)));
  }
  std::fclose(pipe.write_end);
  pipe.write_end = nullptr;
  EXPECT_EQ(pipe.ReadAll(), "later\n");
}

// A reader that went away: the writer's error is kept for whoever asks (a closed stdout ends
// the run), and writes still return.
TEST(QueuedOutput, AReaderThatWentAwayIsTold) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  FILE* file = ::fdopen(fds[1], "w");
  {
    QueuedOutput out(file);
    EXPECT_TRUE(out.Write("one\n"));
    EXPECT_TRUE(out.Drain(std::chrono::seconds(10)));
    EXPECT_EQ(out.error(), EPIPE);
  }
  std::fclose(file);
}

}  // namespace
}  // namespace kelvo::cli
