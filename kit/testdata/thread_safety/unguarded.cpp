// Must not compile under the analysis: a guarded member written without its
// lock.
#include "kit/mutex.h"

class Counter {
 public:
  void Add() { count_++; }

 private:
  kit::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Add();
}
