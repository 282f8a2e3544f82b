#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/station.h"

namespace kelvo::cli {

// What the station shows to its watchers (the operator's page): every slot's state, the counters
// and the last units' ends, as one JSON text; and what the page asks of the station (start a
// slot for a unit, stop a slot), answered by the station's loop. Thread-safe: the loop publishes
// and takes the requests, the server's threads read and submit.
class StationBoard {
 public:
  using Ended = EndedUnit;

  // A request from the page.
  struct Request {
    uint64_t id = 0;
    bool stop = false;  // else start
    std::string slot;
    std::string unit_id;
    std::promise<std::string> answer;  // "" when done, else why not
  };

  // One watcher's stream: the states published since it last took them.
  class Watcher {
   public:
    // Waits up to limit for a state; "" when none came. closed() once the board closed it.
    std::string Next(std::chrono::milliseconds limit);
    bool closed();

   private:
    friend class StationBoard;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> states_;
    bool closed_ = false;
    bool with_token_ = false;
  };

  // The state as it is now, for a watcher that just came and for GET /api/slots.
  std::string State();
  // The slots as the loop sees them now: a new state is made and sent to every watcher when
  // anything the page shows changed. ended: units that ended since the last call.
  void Publish(const std::vector<SlotStatus>& slots, const std::vector<Ended>& ended);

  // A new watcher, or nullptr when max_watchers of its kind watch already: those who showed the
  // token (the operator's pages) and those who did not are counted apart, so that the ones
  // cannot take the others' places.
  std::shared_ptr<Watcher> Watch(size_t max_watchers, bool with_token);
  void Unwatch(const std::shared_ptr<Watcher>& watcher);
  // Ends every stream: the station stops.
  void CloseAll();

  // From the page: the answer comes once the loop took the request and carried it out.
  struct Ticket {
    uint64_t id = 0;
    std::future<std::string> answer;
  };
  Ticket Submit(bool stop, const std::string& slot, const std::string& unit);
  // A request the page no longer waits for: true when it was still queued and is now withdrawn
  // (it never runs); false when the loop has taken it, and its answer comes.
  bool Withdraw(uint64_t id);
  std::vector<std::unique_ptr<Request>> TakeRequests();

 private:
  // A watcher that falls this far behind is closed: a slow client never holds up the station.
  static constexpr size_t kMaxQueued = 256;
  static constexpr size_t kLastEnded = 12;

  std::mutex mutex_;
  std::string state_ =
      "{\"seq\":0,\"slots\":[],\"totals\":{\"passed\":0,\"failed\":0},\"ended\":[]}";
  std::string slots_json_;  // the slots part of the last state, to see what changed
  uint64_t seq_ = 0;
  int passed_ = 0;
  int failed_ = 0;
  std::deque<Ended> ended_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::vector<std::unique_ptr<Request>> requests_;
  uint64_t next_request_ = 0;
};

}  // namespace kelvo::cli
