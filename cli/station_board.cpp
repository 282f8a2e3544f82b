/*
 * Turns the slots' states into one JSON text, hands it to every open watcher, and holds the page's
 * requests until the loop collects them. Publish copies each new text into the watchers' queues,
 * and Next hands them out in order. Requests go the other way: Submit queues one, TakeRequests
 * gives it to the loop, and the answer returns through its promise. The board's mutex guards all
 * of this; where a watcher's own mutex is needed too, it is taken second.
 */
#include "cli/station_board.h"

#include <algorithm>
#include <cstdio>

#include "production/json.h"

namespace kelvo::cli {

namespace {

std::string Number(double value, const char* format = "%.1f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Publish compares this text, so a change that rounding hides makes no new state: seconds_left
// going from 41.9 to 41.6 reads 42 both times. A negative seconds_left becomes null.
std::string SlotJson(const SlotStatus& s) {
  return "{\"name\":" + JsonString(s.name) + ",\"port\":" + JsonString(s.port) +
         ",\"unit_id\":" + JsonString(s.unit_id) +
         ",\"state\":" + JsonString(SlotStateWord(s.state)) + ",\"phase\":" + JsonString(s.phase) +
         ",\"position\":" + std::to_string(s.position) + ",\"seconds_left\":" +
         (s.seconds_left < 0 ? std::string("null") : Number(s.seconds_left, "%.0f")) +
         ",\"seconds\":" + Number(s.seconds) + ",\"reason\":" + JsonString(s.reason) +
         ",\"passed\":" + std::to_string(s.passed) + ",\"failed\":" + std::to_string(s.failed) +
         ",\"changed_ms\":" + std::to_string(s.changed_ms) + "}";
}

}  // namespace

std::string StationBoard::Watcher::Next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Closing ends the wait too, and states queued before CloseAll are still handed out first. An
  // empty return means that the time ran out or the stream closed; closed() tells which.
  ready_.wait_for(lock, limit, [this] { return closed_ || !states_.empty(); });
  if (states_.empty()) return {};
  std::string state = std::move(states_.front());
  states_.pop_front();
  return state;
}

bool StationBoard::Watcher::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::string StationBoard::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void StationBoard::Publish(const std::vector<SlotStatus>& slots, const std::vector<Ended>& ended) {
  std::string slots_json = "[";
  for (size_t i = 0; i < slots.size(); ++i) slots_json += (i ? "," : "") + SlotJson(slots[i]);
  slots_json += "]";
  std::lock_guard<std::mutex> lock(mutex_);
  // An end makes a new state even when the slots read the same, because the list of ends has
  // moved.
  if (slots_json == slots_json_ && ended.empty()) return;
  slots_json_ = slots_json;
  for (const Ended& e : ended) {
    // A result other than Pass or Fail is listed but adds to neither total. The newest end stands
    // first, and a thirteenth pushes out the oldest.
    passed_ += e.result == SlotState::Pass;
    failed_ += e.result == SlotState::Fail;
    ended_.push_front(e);
    if (ended_.size() > kLastEnded) ended_.pop_back();
  }
  std::string ended_json = "[";
  for (size_t i = 0; i < ended_.size(); ++i) {
    const Ended& e = ended_[i];
    ended_json += std::string(i ? "," : "") + "{\"ended\":" + JsonString(e.ended) +
                  ",\"slot\":" + JsonString(e.slot) + ",\"unit_id\":" + JsonString(e.unit_id) +
                  ",\"result\":" + JsonString(SlotStateWord(e.result)) +
                  ",\"reason\":" + JsonString(e.reason) + ",\"seconds\":" + Number(e.seconds) + "}";
  }
  ended_json += "]";
  state_ = "{\"seq\":" + std::to_string(++seq_) + ",\"slots\":" + slots_json +
           ",\"totals\":{\"passed\":" + std::to_string(passed_) +
           ",\"failed\":" + std::to_string(failed_) + "},\"ended\":" + ended_json + "}";
  for (const auto& w : watchers_) {
    std::lock_guard<std::mutex> wlock(w->mutex_);
    // With 256 states waiting, the next one closes the watcher and drops its backlog. It stays in
    // watchers_, and so counts against the limit in Watch, until Unwatch removes it.
    if (w->states_.size() >= kMaxQueued) {
      w->closed_ = true;
      w->states_.clear();
    } else if (!w->closed_) {
      w->states_.push_back(state_);
    }
    w->ready_.notify_all();
  }
}

std::shared_ptr<StationBoard::Watcher> StationBoard::Watch(size_t max_watchers, bool with_token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto same_kind = std::count_if(watchers_.begin(), watchers_.end(),
                                       [&](const auto& w) { return w->with_token_ == with_token; });
  if (static_cast<size_t>(same_kind) >= max_watchers) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  watcher->with_token_ = with_token;
  // Queued under the board's lock, so no Publish can fall between this first state and the watcher
  // joining the list.
  watcher->states_.push_back(state_);
  watchers_.push_back(watcher);
  return watcher;
}

void StationBoard::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

void StationBoard::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& w : watchers_) {
    std::lock_guard<std::mutex> wlock(w->mutex_);
    w->closed_ = true;
    w->ready_.notify_all();
  }
  // Only requests still queued are answered here; whoever took the others with TakeRequests owes
  // their answers.
  for (auto& request : requests_) request->answer.set_value("the station is stopping");
  requests_.clear();
}

StationBoard::Ticket StationBoard::Submit(bool stop, const std::string& slot,
                                          const std::string& unit) {
  auto request = std::make_unique<Request>();
  request->stop = stop;
  request->slot = slot;
  request->unit_id = unit;
  // The future is fetched before the request moves into the queue, since from then on the loop may
  // own it.
  Ticket ticket{0, request->answer.get_future()};
  std::lock_guard<std::mutex> lock(mutex_);
  ticket.id = request->id = ++next_request_;
  requests_.push_back(std::move(request));
  return ticket;
}

bool StationBoard::Withdraw(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(requests_.begin(), requests_.end(),
                               [id](const auto& request) { return request->id == id; });
  if (it == requests_.end()) return false;
  (*it)->answer.set_value("withdrawn");
  // Erasing destroys the promise; the answer set just before keeps a waiting future from ending in
  // a broken-promise exception.
  requests_.erase(it);
  return true;
}

std::vector<std::unique_ptr<StationBoard::Request>> StationBoard::TakeRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::unique_ptr<Request>> taken;
  taken.swap(requests_);
  return taken;
}

}  // namespace kelvo::cli
