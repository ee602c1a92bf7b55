// Addresses of the engine: one device of one user (SignalAddress), and one
// sender's key in one group (SenderKeyName). Plain values, freely copyable
// between threads.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace signal_protocol::protocol {

class SignalAddress {
 public:
  SignalAddress() = default;
  SignalAddress(std::string name, uint32_t device_id) : name_(std::move(name)), device_id_(device_id) {}
  const std::string& Name() const { return name_; }
  uint32_t DeviceID() const { return device_id_; }
  // "name:device", the key of every stored record: made in one buffer.
  std::string String() const {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, device_id_).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    std::string out(name_.size() + 1 + n, ':');
    if (!name_.empty()) std::memcpy(out.data(), name_.data(), name_.size());
    std::memcpy(out.data() + name_.size() + 1, digits, n);
    return out;
  }

  friend bool operator==(const SignalAddress&, const SignalAddress&) = default;

 private:
  std::string name_;
  uint32_t device_id_ = 0;
};

inline SignalAddress NewSignalAddress(std::string name, uint32_t device_id) {
  return SignalAddress(std::move(name), device_id);
}

class SenderKeyName {
 public:
  SenderKeyName() = default;
  SenderKeyName(std::string group_id, SignalAddress sender)
      : group_id_(std::move(group_id)), sender_(std::move(sender)) {}
  const std::string& GroupID() const { return group_id_; }
  const SignalAddress& Sender() const { return sender_; }

  friend bool operator==(const SenderKeyName&, const SenderKeyName&) = default;

 private:
  std::string group_id_;
  SignalAddress sender_;
};

inline SenderKeyName NewSenderKeyName(std::string group_id, SignalAddress sender) {
  return SenderKeyName(std::move(group_id), std::move(sender));
}

}  // namespace signal_protocol::protocol
