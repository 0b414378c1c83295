// Another process that does one thing and then keeps what it holds (locks, open files) until the
// test lets it go: the way to stand for a second program in this process's tests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quorvane::testing {

// Forks a child that runs `work`, reports its one-character answer and then waits, holding
// whatever `work` took, until end() or the destructor. A forked child shares this process's
// descriptors, so what it takes is its own; this process only asks.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<char()>& work) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const char answer = work();
      (void)!::write(ready[1], &answer, 1);
      char ignored;
      (void)!::read(done[0], &ignored, 1);  // until the test ends it
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    if (pid_ < 0 || ::read(ready[0], &answer_, 1) != 1) answer_ = 0;
    ::close(ready[0]);
  }
  ~HoldingChild() { end(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // What `work` answered; 0 when the child could not be started or ended before answering.
  char answer() const { return answer_; }

  // Lets the child go and waits for it, so whatever it held is free.
  void end() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  char answer_ = 0;
};

}  // namespace quorvane::testing
