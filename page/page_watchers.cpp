#include "page/page_watchers.h"

#include <algorithm>
#include <cstdio>

#include "page/page_socket.h"

namespace kelvo::page {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStillHere = std::chrono::seconds(15);
// While a watcher has bytes its client has not taken yet, the writer tries again this often.
constexpr auto kRetry = std::chrono::milliseconds(20);
constexpr size_t kMaxPending = 256 * 1024;

// One chunk of a chunked response.
std::string Chunk(const std::string& text) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}

}  // namespace

struct PageWatchers::Place {
  bool with_token = false;
  int sock = -1;  // -1 until served
  uint64_t seq = 0;
  std::string pending;
  Clock::time_point waiting_since{};  // when pending began to wait for the client
  Clock::time_point last_write{};
  bool ended = false;
  bool clean = false;
};

PageWatchers::PageWatchers(StationBoard& board, size_t max_with_token, size_t max_without_token,
                           std::chrono::milliseconds write_timeout)
    : board_(board),
      max_with_token_(max_with_token),
      max_without_token_(max_without_token),
      write_timeout_(write_timeout),
      thread_([this] { Run(); }) {}

PageWatchers::~PageWatchers() {
  CloseAll();
  thread_.join();
}

std::shared_ptr<PageWatchers::Place> PageWatchers::Take(bool with_token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto same_kind = std::count_if(places_.begin(), places_.end(),
                                       [&](const auto& p) { return p->with_token == with_token; });
  if (closing_ ||
      static_cast<size_t>(same_kind) >= (with_token ? max_with_token_ : max_without_token_)) {
    return nullptr;
  }
  auto place = std::make_shared<Place>();
  place->with_token = with_token;
  places_.push_back(place);
  return place;
}

bool PageWatchers::Serve(const std::shared_ptr<Place>& place, int sock, uint64_t seq) {
  std::unique_lock<std::mutex> lock(mutex_);
  place->sock = sock;
  place->seq = seq;
  place->last_write = Clock::now();
  if (closing_) place->ended = place->clean = true;
  ended_.wait(lock, [&] { return place->ended; });
  place->sock = -1;  // the writer is done with it: the connection's own thread ends the response
  return place->clean;
}

void PageWatchers::Give(const std::shared_ptr<Place>& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  places_.erase(std::remove(places_.begin(), places_.end(), place), places_.end());
}

void PageWatchers::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const auto& place : places_) place->ended = place->clean = true;
  }
  ended_.notify_all();
  board_.CloseAll();
}

bool PageWatchers::Flush(Place& place) {
  while (!place.pending.empty()) {
    const long n = SendNow(place.sock, place.pending.data(), place.pending.size());
    if (n <= 0) return n == 0;  // not taken now (tried again), or the client is gone
    place.pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void PageWatchers::Run() {
  uint64_t seq = 0;
  bool waiting = false;  // some watcher has bytes its client did not take yet
  for (;;) {
    seq = board_.WaitForChange(seq, waiting ? kRetry : std::chrono::milliseconds(kStillHere) / 3);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closing_ || board_.closed()) {
      closing_ = true;
      for (const auto& place : places_) place->ended = place->clean = true;
      lock.unlock();
      ended_.notify_all();
      return;
    }
    const Clock::time_point now = Clock::now();
    // Most watchers stand at the same seq: each update is made once for all of them.
    bool made = false;
    uint64_t made_for = 0;
    uint64_t made_to = 0;
    std::string update;
    bool ended = false;
    waiting = false;
    for (const auto& place : places_) {
      if (place->sock < 0 || place->ended) continue;
      if (place->seq != seq) {
        if (!made || made_for != place->seq) {
          made = true;
          made_for = place->seq;
          const std::string changes = board_.ChangesSince(place->seq, &made_to);
          update = changes.empty() ? std::string() : Chunk("data: " + changes + "\n\n");
        }
        place->seq = made_to;
        if (place->pending.size() + update.size() > kMaxPending) {
          place->ended = ended = true;  // far behind: dropped, never waited for
          continue;
        }
        if (place->pending.empty()) place->waiting_since = now;
        place->pending += update;
        place->last_write = now;
      } else if (now - place->last_write >= kStillHere && place->pending.empty()) {
        place->pending = Chunk(": still here\n\n");
        place->waiting_since = place->last_write = now;
      }
      if (!Flush(*place) ||
          (!place->pending.empty() && now - place->waiting_since > write_timeout_)) {
        place->ended = ended = true;
      }
      waiting = waiting || !place->pending.empty();
    }
    if (ended) ended_.notify_all();
  }
}

}  // namespace kelvo::page
