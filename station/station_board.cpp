#include "station/station_board.h"

#include <algorithm>
#include <cstdio>

#include "production/json.h"

namespace kelvo::station {

namespace {

std::string Number(double value, const char* format = "%.1f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Yield(const std::optional<double>& y) {
  return y ? Number(*y, "%.4f") : std::string("null");
}

std::string CountsJson(const UnitCounts& c) {
  return "{\"units\":" + std::to_string(c.units) + ",\"passed\":" + std::to_string(c.passed) +
         ",\"failed\":" + std::to_string(c.failed) + ",\"open\":" + std::to_string(c.open) +
         ",\"restored\":" + std::to_string(c.restored) +
         ",\"attempts\":" + std::to_string(c.attempts) +
         ",\"first_pass_yield\":" + Yield(c.first_pass_yield()) +
         ",\"final_yield\":" + Yield(c.final_yield()) + "}";
}

std::string SlotJson(const SlotStatus& s) {
  return "{\"name\":" + JsonString(s.name) + ",\"port\":" + JsonString(s.port) +
         ",\"unit_id\":" + JsonString(s.unit_id) +
         ",\"state\":" + JsonString(SlotStateWord(s.state)) +
         ",\"phase\":" + JsonString(SlotPhaseTitle(s.phase)) +
         ",\"phase_word\":" + JsonString(SlotPhaseWord(s.phase)) +
         ",\"position\":" + std::to_string(s.position) + ",\"seconds_left\":" +
         (s.seconds_left < 0 ? std::string("null") : Number(s.seconds_left, "%.0f")) +
         ",\"seconds\":" + Number(s.seconds) + ",\"reason\":" + JsonString(s.reason) +
         ",\"refusal\":" + JsonStringOrNull(s.refusal) +
         ",\"restoring\":" + (s.restoring ? "true" : "false") +
         ",\"restorable\":" + (s.restorable ? "true" : "false") +
         ",\"counts\":" + CountsJson(s.counts) + ",\"passed\":" + std::to_string(s.passed) +
         ",\"failed\":" + std::to_string(s.failed) +
         ",\"changed_ms\":" + std::to_string(s.changed_ms) + "}";
}

}  // namespace

std::string StationBoard::State(uint64_t* seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (seq) *seq = seq_;
  return state_;
}

uint64_t StationBoard::WaitForChange(uint64_t seq, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || seq_ != seq; });
  return seq_;
}

bool StationBoard::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::string StationBoard::ChangesSince(uint64_t seen, uint64_t* now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now) *now = seq_;
  if (seen == seq_) return {};
  std::string text = "{\"seq\":" + std::to_string(seq_) + ",\"slots\":[";
  bool first = true;
  for (const SlotPart& slot : slots_) {
    if (slot.changed <= seen) continue;
    text += (first ? "" : ",") + slot.json;
    first = false;
  }
  text += "]";
  if (totals_changed_ > seen) text += "," + totals_json_;
  return text + "}";
}

void StationBoard::Publish(const std::vector<SlotStatus>& slots, const std::vector<Ended>& ended,
                           const Shift& shift) {
  std::vector<std::string> jsons;
  jsons.reserve(slots.size());
  for (const SlotStatus& slot : slots) jsons.push_back(SlotJson(slot));
  std::string shift_json = "\"counts\":" + CountsJson(shift.counts) + ",\"open_units\":[";
  for (size_t i = 0; i < shift.open_units.size(); ++i) {
    const OpenUnit& u = shift.open_units[i];
    shift_json += std::string(i ? "," : "") + "{\"unit_id\":" + JsonString(u.unit_id) +
                  ",\"slot\":" + JsonString(u.slot) + ",\"reason\":" + JsonString(u.reason) +
                  ",\"recovery\":" + JsonStringOrNull(u.recovery) +
                  ",\"restorable\":" + (u.restorable ? "true" : "false") +
                  ",\"ended\":" + JsonString(u.ended) + "}";
  }
  shift_json += "],\"refusal\":" + JsonStringOrNull(shift.refusal) +
                ",\"summary\":" + JsonStringOrNull(shift.summary) +
                ",\"operator\":" + JsonStringOrNull(shift.operator_name);
  std::lock_guard<std::mutex> lock(mutex_);
  const bool totals_changed = !ended.empty() || shift_json != shift_json_;
  bool changed = totals_changed || jsons.size() != slots_.size();
  for (size_t i = 0; i < jsons.size() && !changed; ++i) changed = jsons[i] != slots_[i].json;
  if (!changed) return;
  ++seq_;
  slots_.resize(jsons.size());
  for (size_t i = 0; i < jsons.size(); ++i) {
    if (jsons[i] == slots_[i].json) continue;
    slots_[i].json = std::move(jsons[i]);
    slots_[i].changed = seq_;
  }
  if (totals_changed) {
    shift_json_ = std::move(shift_json);
    for (const Ended& e : ended) {
      ended_.push_front(e);
      if (ended_.size() > kLastEnded) ended_.pop_back();
    }
    std::string ended_json = "[";
    for (size_t i = 0; i < ended_.size(); ++i) {
      const Ended& e = ended_[i];
      ended_json += std::string(i ? "," : "") + "{\"ended\":" + JsonString(e.ended) +
                    ",\"slot\":" + JsonString(e.slot) + ",\"unit_id\":" + JsonString(e.unit_id) +
                    ",\"result\":" + JsonString(SlotStateWord(e.result)) +
                    ",\"reason\":" + JsonString(e.reason) + ",\"seconds\":" + Number(e.seconds) +
                    "}";
    }
    totals_json_ = shift_json_ + ",\"ended\":" + ended_json + "]";
    totals_changed_ = seq_;
  }
  std::string slots_json;
  for (const SlotPart& slot : slots_) slots_json += (slots_json.empty() ? "" : ",") + slot.json;
  state_ = "{\"seq\":" + std::to_string(seq_) + ",\"whole\":true,\"slots\":[" + slots_json + "]," +
           totals_json_ + described_ + "}";
  changed_.notify_all();
}

void StationBoard::Describe(const std::string& members) {
  std::lock_guard<std::mutex> lock(mutex_);
  described_ = "," + members;
}

void StationBoard::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  for (auto& request : requests_) request->answer.set_value("the station is stopping");
  requests_.clear();
}

StationBoard::Ticket StationBoard::Submit(Action action, const std::string& slot,
                                          const std::string& unit) {
  auto request = std::make_unique<Request>();
  request->action = action;
  request->slot = slot;
  request->unit_id = unit;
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
  requests_.erase(it);
  return true;
}

std::vector<std::unique_ptr<StationBoard::Request>> StationBoard::TakeRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::unique_ptr<Request>> taken;
  taken.swap(requests_);
  return taken;
}

}  // namespace kelvo::station
