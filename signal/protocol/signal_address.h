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
  SignalAddress() : text_(Text(name_, device_id_)) {}
  SignalAddress(std::string name, uint32_t device_id)
      : name_(std::move(name)), device_id_(device_id), text_(Text(name_, device_id_)) {}
  const std::string& Name() const { return name_; }
  uint32_t DeviceID() const { return device_id_; }
  // "name:device", the key of every stored record: made once with the
  // address (the stores ask for it two or three times a message).
  // (A moved-from address, whose text went with it, makes it again.)
  std::string String() const { return text_.empty() ? Text(name_, device_id_) : text_; }

  friend bool operator==(const SignalAddress& a, const SignalAddress& b) {
    return a.device_id_ == b.device_id_ && a.name_ == b.name_;
  }

 private:
  // Made in one buffer.
  static std::string Text(const std::string& name, uint32_t device_id) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, device_id).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    std::string out(name.size() + 1 + n, ':');
    if (!name.empty()) std::memcpy(out.data(), name.data(), name.size());
    std::memcpy(out.data() + name.size() + 1, digits, n);
    return out;
  }

  std::string name_;
  uint32_t device_id_ = 0;
  std::string text_;  // String()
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
