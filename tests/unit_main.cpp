// The unit tests' main: GoogleTest's, with a watchdog that ends the run when a
// case goes on past a few seconds, naming the case, so that a scan which loops
// fails its suite at once instead of at ctest's timeout. Each case takes well
// under a second natively; QUORMIG_CASE_SECONDS gives more where everything is
// slower (the sanitizers, an emulator).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void OnTestStart(const testing::TestInfo& info) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      running_ = std::string(info.test_suite_name()) + "." + info.name();
      deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    changed_.notify_one();
  }
  void OnTestEnd(const testing::TestInfo& /*info*/) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      running_.clear();
    }
    changed_.notify_one();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_) {
      if (running_.empty()) {
        changed_.wait(hold);
      } else if (changed_.wait_until(hold, deadline_) == std::cv_status::timeout && !running_.empty() &&
                 std::chrono::steady_clock::now() >= deadline_) {
        std::fflush(stdout);
        std::fprintf(stderr, "\n[  TIMEOUT ] %s is still running after %lld s (QUORMIG_CASE_SECONDS)\n",
                     running_.c_str(), static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string running_;  // the case that runs now, "" between cases
  std::chrono::steady_clock::time_point deadline_;
  bool stop_ = false;
  std::thread thread_;  // last, so that it starts once the rest is set up
};

std::chrono::seconds case_limit() {
  const char* asked = std::getenv("QUORMIG_CASE_SECONDS");
  const long seconds = asked != nullptr ? std::strtol(asked, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto* watchdog = new Watchdog(case_limit());
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog);  // the listeners own it until it is released
  const int status = RUN_ALL_TESTS();
  delete listeners.Release(watchdog);
  return status;
}
