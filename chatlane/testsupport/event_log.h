// The events a client dispatched, kept in order for tests to wait on.
//
// Register `Add` as an event handler; then wait for the nth event of a type,
// by its type name ("*events.Connected", as the client logs it) or by its
// type, and count them. Every wait takes the test's deadline. Each event is
// announced to the test's waits (changes.h).
//
// Header-only: its users link the client already.
//
// Thread-safe: the client's tasks add while the test waits and counts.
// Events are kept in a deque, so a pointer handed out stays valid while
// more arrive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "chatlane/client/client.h"
#include "chatlane/core/event_handlers.h"
#include "chatlane/testsupport/changes.h"
#include "chatlane/types/events/events.h"
#include "kit/context.h"

namespace chatlane::testsupport {

class EventLog {
 public:
  void Add(const events::Event& evt) {
    {
      std::lock_guard<std::mutex> lk(m_);
      events_.push_back(evt);
      cv_.notify_all();
    }
    NoteChange();
  }

  // The `n`th event (from 1) named `name`; null when `ctx` ends first.
  events::Event* Wait(const kit::Context& ctx, const std::string& name, size_t n = 1) {
    return WaitFor(
        ctx, [&](const events::Event& e) { return EventTypeName(e) == name; }, n);
  }
  // The `n`th event (from 1) of type T; null when `ctx` ends first.
  template <class T>
  const T* Wait(const kit::Context& ctx, size_t n = 1) {
    events::Event* e = WaitFor(
        ctx, [](const events::Event& e) { return events::Get<T>(e) != nullptr; }, n);
    return e != nullptr ? events::Get<T>(*e) : nullptr;
  }

  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (const events::Event& e : events_) n += EventTypeName(e) == name;
    return n;
  }
  template <class T>
  size_t Count() {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (const events::Event& e : events_) n += events::Get<T>(e) != nullptr;
    return n;
  }

  // The type names of every event so far, in order.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const events::Event& e : events_) out.push_back(EventTypeName(e));
    return out;
  }

 private:
  template <class Match>
  events::Event* WaitFor(const kit::Context& ctx, const Match& match, size_t n) {
    kit::Subscription ended = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      size_t seen = 0;
      for (events::Event& e : events_) {
        if (match(e) && ++seen == n) return &e;
      }
      if (ctx.IsDone()) return nullptr;
      cv_.wait(lk);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<events::Event> events_;
};

}  // namespace chatlane::testsupport
