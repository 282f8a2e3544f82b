#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/station_board.h"

namespace kelvo::page {

using namespace ::kelvo::station;

// The page's state streams, all written by one thread of their own: at each change of the board
// the same update goes to every watcher's socket without waiting, so that a watcher costs the
// station one write a change (never a thread woken, never a queue of old states). A watcher
// whose client takes nothing for write_timeout, or falls too far behind, is dropped; a comment
// now and then finds the clients that went away.
class PageWatchers {
 public:
  struct Place;

  PageWatchers(StationBoard& board, size_t max_with_token, size_t max_without_token,
               std::chrono::milliseconds write_timeout);
  ~PageWatchers();
  PageWatchers(const PageWatchers&) = delete;
  PageWatchers& operator=(const PageWatchers&) = delete;

  // A place for one more watcher, or nullptr when there is none: those who showed the token
  // (the operator's pages) and those who did not are counted apart, so that the ones cannot take
  // the others' places.
  std::shared_ptr<Place> Take(bool with_token);
  // From the watcher's connection, once the whole state at seq was sent on it in a chunk of its
  // response (Transfer-Encoding: chunked): the updates go to sock, chunked alike, until the
  // watcher ends. Returns when it ended: true when the station stopped (the response may end
  // cleanly), false when the client went away or was dropped.
  bool Serve(const std::shared_ptr<Place>& place, int sock, uint64_t seq);
  // The place is free again.
  void Give(const std::shared_ptr<Place>& place);
  // Ends every watcher: the station stops.
  void CloseAll();

 private:
  void Run();
  // Writes what it can of a watcher's pending bytes without waiting; false when it broke.
  static bool Flush(Place& place);

  StationBoard& board_;
  const size_t max_with_token_;
  const size_t max_without_token_;
  const std::chrono::milliseconds write_timeout_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Place>> places_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace kelvo::page
