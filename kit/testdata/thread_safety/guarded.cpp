// Compiles cleanly under the analysis: every guarded access holds its lock,
// and the two locks are taken in their declared order.
#include "kit/mutex.h"

class Account {
 public:
  void Deposit(int amount) EXCLUDES(mu_) {
    kit::MutexLock lk(mu_);
    addLocked(amount);
  }
  void Move(Account& to, int amount) EXCLUDES(mu_, log_mu_) {
    kit::MutexLock lk(mu_);
    kit::MutexLock log(log_mu_);
    addLocked(-amount);
    moves_++;
    to.Deposit(amount);
  }
  int WaitForFunds(kit::CondVar& cv) EXCLUDES(mu_) {
    kit::UniqueLock lk(mu_);
    cv.Wait(lk, [&] {
      mu_.AssertHeld();
      return balance_ > 0;
    });
    return balance_;
  }
  int Peek() EXCLUDES(shared_mu_) {
    kit::ReaderLock lk(shared_mu_);
    return seen_;
  }

 private:
  void addLocked(int amount) REQUIRES(mu_) { balance_ += amount; }
  kit::Mutex mu_;
  kit::Mutex log_mu_ ACQUIRED_AFTER(mu_);
  kit::SharedMutex shared_mu_;
  int balance_ GUARDED_BY(mu_) = 0;
  int moves_ GUARDED_BY(log_mu_) = 0;
  int seen_ GUARDED_BY(shared_mu_) = 0;
};

int main() {
  Account a, b;
  a.Deposit(1);
  a.Move(b, 1);
  return b.Peek();
}
