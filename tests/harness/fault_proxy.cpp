/*
 * Forwards TCP connections on loopback to a target port and can delay, stall, hold or cut them at
 * an exact byte. One thread does all the socket work in a poll loop: it reads bytes into timed
 * chunks, writes those that are due, and closes links that are finished or cut. The control
 * methods change the shared state under the mutex and then write to a pipe, so that a sleeping
 * poll returns and the loop looks at the state again. The loop lets go of the mutex only while it
 * polls.
 */
#include "harness/fault_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "harness/loopback.h"

namespace mb::test {

namespace {

using clock_type = std::chrono::steady_clock;

// Past this much held in one direction the proxy stops reading that side, so
// a stall holds memory bounded and the sender feels back-pressure.
constexpr std::size_t hold_cap = 8 * 1024 * 1024;

// A block of bytes from one read. ready is the time of reading plus the delay in force then; sent
// counts how much of it has gone out after partial writes.
struct chunk {
  clock_type::time_point ready;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of a link. held is the number of bytes read but not yet written. read_total,
// written_total and cut_at all count from the start of the connection, so they can be compared
// directly.
struct flow {
  std::deque<chunk> chunks;
  std::size_t held = 0;
  std::uint64_t read_total = 0;
  std::uint64_t written_total = 0;
  std::optional<std::uint64_t> cut_at;
  bool eof = false;       // the source ended
  bool shut = false;      // the end was passed on
  bool held_back = false;  // its link came while new connections were held
};

struct link {
  int fd[2] = {-1, -1};  // [0] the service's side, [1] the server's side
  flow flows[2];         // indexed by direction: to_server reads fd[0]
  bool closed = false;

  int source(int dir) const { return fd[dir == FaultProxy::to_server ? 0 : 1]; }
  int sink(int dir) const { return fd[dir == FaultProxy::to_server ? 1 : 0]; }
  // Closes both ends at once. The link object stays in the list, marked closed, until run() erases
  // it at the end of its turn.
  void close_all() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
    closed = true;
  }
};

struct armed_cut {
  FaultProxy::direction dir;
  std::string pattern;
  std::size_t after;
  std::string tail;  // the last pattern.size() - 1 bytes seen
  // Only compared with the address of the current link, not followed.
  const void* tail_of = nullptr;  // the link those bytes came over
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct FaultProxy::state {
  std::vector<std::unique_ptr<link>> links;
  bool stopping = false;
  bool stalled = false;
  bool hold_new = false;
  std::chrono::milliseconds delay{0};
  std::deque<armed_cut> cuts_armed;  // applied one after another
  int cuts = 0;
  int accepted = 0;

  // Bytes of `f` that may go out now.
  std::size_t sendable(const flow& f, clock_type::time_point now) const {
    // Only the front chunk is looked at, so the bytes keep their order even if a shorter delay
    // makes a later chunk due earlier.
    if (stalled || f.held_back || f.chunks.empty() || f.chunks.front().ready > now) return 0;
    std::size_t n = f.chunks.front().bytes.size() - f.chunks.front().sent;
    // Stops exactly at the cut: with cut_at 100, 90 bytes written and 50 left in the chunk, 10 may
    // go out.
    if (f.cut_at) n = std::min<std::uint64_t>(n, *f.cut_at - f.written_total);
    return n;
  }

  // Looks for the armed cut's pattern in bytes just read on `dir` of `l`.
  void scan(link& l, int dir, const std::string& bytes, std::uint64_t offset_before) {
    // Cuts are taken strictly in order: until the front one has matched, those behind it are not
    // considered, whatever their direction.
    if (cuts_armed.empty() || cuts_armed.front().dir != dir) return;
    armed_cut* cut = &cuts_armed.front();
    flow& f = l.flows[dir];
    // Without a pattern the cut counts from the first byte of this read, so an after of 0 lets
    // nothing of this read through.
    if (cut->pattern.empty()) {
      f.cut_at = offset_before + cut->after;
      cuts_armed.pop_front();
      return;
    }
    if (cut->tail_of != &l) cut->tail.clear();
    cut->tail_of = &l;
    const std::string window = cut->tail + bytes;
    const std::size_t at = window.find(cut->pattern);
    if (at == std::string::npos) {
      // One byte less than the pattern is enough to complete a match split over two reads, yet too
      // short to contain a match already seen. For "DONE" the last 3 bytes are kept.
      const std::size_t keep = std::min(window.size(), cut->pattern.size() - 1);
      cut->tail = window.substr(window.size() - keep);
      return;
    }
    // With "DONE" split as "xDO" and "NE", and the second read starting at offset 100, the window
    // starts at 97 and the match is at 1. The cut lands at 97 + 1 + 4 = 102, just past the E, plus
    // after.
    const std::uint64_t window_start = offset_before - cut->tail.size();
    f.cut_at = window_start + at + cut->pattern.size() + cut->after;
    cuts_armed.pop_front();
  }
};

FaultProxy::FaultProxy(std::uint16_t target_port) : target_port_(target_port), state_(std::make_unique<state>()) {
  const LoopbackListener listener = listen_on_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fault proxy cannot make its wake-up pipe");
  }
  // The accept loop in run() goes on until accept4() fails, so a blocking listener would hang the
  // thread there with the mutex held.
  set_nonblocking(listen_fd_);
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_->stopping = true;
  }
  wake();
  // The thread must have ended before the descriptors are closed, since run() still uses them
  // until it sees stopping.
  thread_.join();
  for (auto& l : state_->links) l->close_all();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

// The write's result can be ignored: if the pipe is full, bytes are already waiting in it and poll
// will return anyway.
void FaultProxy::wake() {
  const char b = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_[1], &b, 1);
}

void FaultProxy::cut(direction dir, std::string pattern, std::size_t after) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_->cuts_armed.push_back(armed_cut{dir, std::move(pattern), after, {}});
  }
  wake();
}

void FaultProxy::stall(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stall stops only the writing. Reading goes on until a direction holds hold_cap bytes.
    state_->stalled = on;
  }
  wake();
}

void FaultProxy::hold_new_connections(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_->hold_new = on;
    // Turning the hold on affects only links accepted later; turning it off releases every link in
    // the list, in both directions.
    if (!on) {
      for (auto& l : state_->links) l->flows[to_server].held_back = l->flows[to_client].held_back = false;
    }
  }
  wake();
}

void FaultProxy::delay(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Applies to bytes read from now on; chunks already held keep the time they were given.
    state_->delay = d;
  }
  wake();
}

int FaultProxy::cuts_done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->cuts;
}

// A cut counts as armed from the call to cut() until its link closes: first in the queue, then,
// once its pattern is found, as the cut_at of a flow.
bool FaultProxy::cut_armed() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!state_->cuts_armed.empty()) return true;
  for (const auto& l : state_->links)
    for (const auto& f : l->flows)
      if (!l->closed && f.cut_at) return true;
  return false;
}

int FaultProxy::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->accepted;
}

int FaultProxy::connections_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& l : state_->links) n += l->closed ? 0 : 1;
  return n;
}

std::size_t FaultProxy::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& l : state_->links)
    if (!l->closed)
      for (const auto& f : l->flows) n += f.held;
  return n;
}

void FaultProxy::run() {
  std::vector<pollfd> fds;
  // For each pollfd past the first two: the link and whether it is fd[0].
  std::vector<std::pair<link*, int>> owners;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (state_->stopping) return;
    auto now = clock_type::now();
    fds.clear();
    owners.clear();
    fds.push_back({wake_fd_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    // With no chunk waiting for its time, poll sleeps until a socket or the wake-up pipe has
    // something.
    int timeout = -1;
    for (auto& l : state_->links) {
      if (l->closed) continue;
      short events[2] = {0, 0};
      for (int dir : {to_server, to_client}) {
        flow& f = l->flows[dir];
        const int src_side = dir == to_server ? 0 : 1;
        // At the cap the side is no longer polled for input. The check comes before the read, so
        // one more read can carry held somewhat past the cap.
        if (!f.eof && f.held < hold_cap) events[src_side] |= POLLIN;
        if (state_->sendable(f, now) > 0) events[1 - src_side] |= POLLOUT;
        if (!state_->stalled && !f.chunks.empty() && f.chunks.front().ready > now) {
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(f.chunks.front().ready - now);
          // The cast rounds down, so 2.7 ms becomes 2. Adding one makes poll wake after the chunk
          // is due; otherwise a remainder below 1 ms would give a timeout of 0 and a busy loop.
          const int ms = static_cast<int>(wait.count()) + 1;
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      for (int side : {0, 1}) {
        fds.push_back({l->fd[side], events[side], 0});
        owners.emplace_back(l.get(), side);
      }
    }
    // The control methods get their chance at the state here. The link pointers in owners stay
    // valid meanwhile, because only this thread adds or removes links.
    lock.unlock();
    ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (state_->stopping) return;
    now = clock_type::now();

    if (fds[0].revents & POLLIN) {
      char sink[256];
      while (::read(wake_fd_[0], sink, sizeof sink) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        const int server = connect_loopback(target_port_);
        // A target that refuses costs the client its connection, and the attempt is not counted as
        // accepted.
        if (server < 0) {
          ::close(client);
          continue;
        }
        set_nonblocking(client);
        set_nonblocking(server);
        auto l = std::make_unique<link>();
        l->fd[0] = client;
        l->fd[1] = server;
        l->flows[to_server].held_back = l->flows[to_client].held_back = state_->hold_new;
        state_->links.push_back(std::move(l));
        ++state_->accepted;
      }
    }

    for (std::size_t i = 2; i < fds.size(); ++i) {
      auto [l, side] = owners[i - 2];
      // The link's other side comes earlier in the same pass and may have closed it.
      if (l->closed || fds[i].revents == 0) continue;
      // Reading: this side is the source of the direction away from it.
      const int dir = side == 0 ? to_server : to_client;
      flow& in = l->flows[dir];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        const ssize_t n = ::recv(l->fd[side], buf, sizeof buf, 0);
        if (n > 0) {
          std::string bytes(buf, static_cast<std::size_t>(n));
          const std::uint64_t before = in.read_total;
          in.read_total += static_cast<std::uint64_t>(n);
          in.held += bytes.size();
          // The scan must come before the next line, which moves the bytes into a chunk, and it
          // needs the offset from before this read.
          state_->scan(*l, dir, bytes, before);
          in.chunks.push_back({now + state_->delay, std::move(bytes), 0});
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // An end or a read error only marks the direction; bytes already held are still
          // delivered before the end is passed on.
          in.eof = true;
        }
      }
      // Writing: this side is the sink of the direction towards it.
      const int out_dir = side == 0 ? to_client : to_server;
      flow& out = l->flows[out_dir];
      if (fds[i].revents & POLLOUT) {
        // Asked again rather than taken from before the poll, since a stall or a newly found cut
        // may have changed the answer.
        const std::size_t n = state_->sendable(out, now);
        if (n > 0) {
          chunk& c = out.chunks.front();
          const ssize_t w = ::send(l->fd[side], c.bytes.data() + c.sent, n, MSG_NOSIGNAL);
          if (w > 0) {
            c.sent += static_cast<std::size_t>(w);
            out.held -= static_cast<std::size_t>(w);
            out.written_total += static_cast<std::uint64_t>(w);
            if (c.sent == c.bytes.size()) out.chunks.pop_front();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // The receiving side is gone, so the whole link is closed. This does not count as a
            // cut.
            l->close_all();
            continue;
          }
        }
      }
    }

    for (auto& l : state_->links) {
      if (l->closed) continue;
      bool cut_now = false;
      for (int dir : {to_server, to_client}) {
        flow& f = l->flows[dir];
        // Reached only when the bytes before the cut have all been written, so the receiver has
        // been sent exactly that many.
        if (f.cut_at && f.written_total >= *f.cut_at) cut_now = true;
        // The end is passed on as a half-close once the chunks are gone, leaving the opposite
        // direction open until it ends too.
        if (f.eof && f.chunks.empty() && !f.shut) {
          ::shutdown(l->sink(dir), SHUT_WR);
          f.shut = true;
        }
      }
      if (cut_now) {
        ++state_->cuts;
        l->close_all();
      } else if (l->flows[0].shut && l->flows[1].shut) {
        l->close_all();
      }
    }
    // Done last, because owners points into these links during the pass; it is rebuilt on the next
    // turn.
    std::erase_if(state_->links, [](const auto& l) { return l->closed; });
  }
}

}  // namespace mb::test
