// Must not compile under the analysis: two locks taken against their
// declared order.
#include "kit/mutex.h"

class Pair {
 public:
  void Swap() {
    kit::MutexLock second(second_mu_);
    kit::MutexLock first(first_mu_);
  }

 private:
  kit::Mutex first_mu_;
  kit::Mutex second_mu_ ACQUIRED_AFTER(first_mu_);
};

int main() {
  Pair p;
  p.Swap();
}
