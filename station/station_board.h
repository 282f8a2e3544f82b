#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/slot_status.h"

namespace kelvo::station {

// What the station shows to its watchers (the operator's page): every slot's state, the counters
// and the last units' ends, as one JSON text; and what the page asks of the station (start a
// slot for a unit, stop a slot), answered by the station's loop. Thread-safe: the loop publishes
// and takes the requests, the server's threads read and submit.
class StationBoard {
 public:
  using Ended = EndedUnit;

  // What the page asks: a slot's start or stop, or the shift's end.
  // SignIn: the name in unit_id; Restore: the unit's backup back into it, in the slot.
  enum class Action { Start, Stop, EndShift, SignIn, Restore };
  // A request from the page.
  struct Request {
    uint64_t id = 0;
    Action action = Action::Start;
    std::string slot;
    std::string unit_id;
    std::promise<std::string> answer;  // "" when done, else why not
  };

  // What the station runs, the same all along: the firmware and the [record] fields, as the
  // JSON members "firmware" and "fields" of every whole state.
  void Describe(const std::string& members);
  // The state as it is now, whole: for a watcher that just came and for GET /api/slots. seq:
  // where the state stands, for ChangesSince.
  std::string State(uint64_t* seq = nullptr);
  // What the station shows beside its slots: the work order's units and those still open, and
  // why the last scan for no slot in particular was refused ("" for none).
  struct Shift {
    UnitCounts counts;
    std::vector<OpenUnit> open_units;
    std::string refusal;
    std::string summary;        // once the shift has ended: what it did
    std::string operator_name;  // who is signed in; "" for nobody
  };
  // The slots as the loop sees them now: the state moves on when anything the page shows
  // changed. ended: units that ended since the last call.
  void Publish(const std::vector<SlotStatus>& slots, const std::vector<Ended>& ended,
               const Shift& shift = {});
  // Waits up to limit for the state to move on from seq, or the board to close; the seq now.
  uint64_t WaitForChange(uint64_t seq, std::chrono::milliseconds limit);
  // What changed after seq, as one JSON text: the slots that changed, and the totals and last
  // units when they did; "" when nothing did. Those who watch are sent this, never the whole
  // state again, so that a change costs little however many watch. now: the seq it brings them
  // to.
  std::string ChangesSince(uint64_t seq, uint64_t* now = nullptr);
  // Ends every wait and answers every request: the station stops.
  void CloseAll();
  bool closed();

  // From the page: the answer comes once the loop took the request and carried it out.
  struct Ticket {
    uint64_t id = 0;
    std::future<std::string> answer;
  };
  Ticket Submit(Action action, const std::string& slot = {}, const std::string& unit = {});
  // A request the page no longer waits for: true when it was still queued and is now withdrawn
  // (it never runs); false when the loop has taken it, and its answer comes.
  bool Withdraw(uint64_t id);
  std::vector<std::unique_ptr<Request>> TakeRequests();

 private:
  static constexpr size_t kLastEnded = 12;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string state_ =
      "{\"seq\":0,\"whole\":true,\"slots\":[],\"counts\":null,\"open_units\":[],"
      "\"refusal\":null,\"summary\":null,\"operator\":null,\"ended\":[]}";
  struct SlotPart {
    std::string json;
    uint64_t changed = 0;  // the seq at which it last changed
  };
  std::vector<SlotPart> slots_;
  std::string totals_json_;  // "counts":...,"open_units":...,"refusal":...,"ended":...
  std::string shift_json_;   // its part before "ended", to see what changed
  std::string described_;    // ,"firmware":...,"fields":...
  uint64_t totals_changed_ = 0;
  uint64_t seq_ = 0;
  std::deque<Ended> ended_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Request>> requests_;
  uint64_t next_request_ = 0;
};

}  // namespace kelvo::station
