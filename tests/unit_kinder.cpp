// The tests' own children: each way the tests start one runs its exec even
// while another thread of the test holds the allocator's lock, as a client
// loop or an HTTP thread of a test may at the moment of the fork. In the
// child no one gives such a lock back: an allocation there before the exec
// hung it for good (seen under the sanitizer, whose allocator has no fork
// handler).
#include "dienstprozess.h"
#include "netzserver.h"
#include "prozess.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Stands for the allocator's lock: every allocation in a child of a fork of
// this process takes it, as the real allocator takes its own.
std::mutex allocator_lock;
const pid_t test_pid = getpid();

void *allocate(std::size_t n) {
    if (getpid() != test_pid) {
        const std::lock_guard<std::mutex> wait(allocator_lock);
    }
    if (void *p = std::malloc(n > 0 ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

// Another thread holds the lock while it lives.
class lock_held {
  public:
    lock_held() {
        std::unique_lock<std::mutex> m(m_);
        holder_ = std::thread([this] {
            const std::lock_guard<std::mutex> held(allocator_lock);
            std::unique_lock<std::mutex> w(m_);
            taken_ = true;
            changed_.notify_all();
            changed_.wait(w, [this] { return done_; });
        });
        changed_.wait(m, [this] { return taken_; });
    }
    ~lock_held() {
        {
            const std::lock_guard<std::mutex> m(m_);
            done_ = true;
        }
        changed_.notify_all();
        holder_.join();
    }
    lock_held(const lock_held &) = delete;
    lock_held &operator=(const lock_held &) = delete;

  private:
    std::mutex m_;
    std::condition_variable changed_;
    bool taken_ = false;
    bool done_ = false;
    std::thread holder_;
};

} // namespace

void *operator new(std::size_t n) {
    return allocate(n);
}

void operator delete(void *p) noexcept {
    std::free(p);
}

void operator delete(void *p, std::size_t /*n*/) noexcept {
    std::free(p);
}

TEST(Children, StartWhileAnotherThreadHoldsTheAllocatorsLock) {
    struct row {
        std::string label;
        std::function<void()> start; // fails the test if the child did not exec
    };
    auto ends_well = [](const run_setup &setup) {
        return [setup] {
            const run_result r = run_process({"/bin/true"}, 3000, setup);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
        };
    };
    // Started before the lock is held: the chain has a row of its own.
    sim_process line = start_sim({});
    run_setup to_file;
    to_file.stdout_path = temp_dir() + "/out";
    run_setup closed;
    closed.close_stdout = true;
    run_setup limited;
    limited.ignore_sigpipe = true;
    limited.ignore_sighup = true;
    limited.max_files = 64;
    run_setup failing;
    failing.failing_syscall = SYS_sync;
    failing.failing_errno = EIO;
    for (const row &c : std::vector<row>{
             {"the program", ends_well({})},
             {"standard output to a file", ends_well(to_file)},
             {"standard output closed", ends_well(closed)},
             {"signals ignored, few descriptors", ends_well(limited)},
             {"a system call failing", ends_well(failing)},
             {"the chain",
              [] {
                  sim_process sim = start_sim({});
                  EXPECT_FALSE(sim.device.empty());
              }},
             {"the service",
              [&] {
                  daemon_process d({"-d", line.device, "--poll", "0"});
                  EXPECT_TRUE(d.ready()) << d.log();
              }},
             {"ser2net",
              [&] {
                  if (has_ser2net()) {
                      ser2net_server server(line.device);
                  }
              }},
         }) {
        SCOPED_TRACE(c.label);
        lock_held held;
        EXPECT_NO_THROW(c.start());
    }
    std::remove(to_file.stdout_path.c_str());
    rmdir(to_file.stdout_path.substr(0, to_file.stdout_path.rfind('/')).c_str());
}
