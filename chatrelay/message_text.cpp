/*
 * Text helpers for messages: trimming Unicode white space, cutting to a byte limit without
 * splitting a UTF-8 character, recognizing the account's own JIDs and extracting a message's text.
 * They keep no state, and the string results are copies independent of the input.
 */
#include "chatrelay/message_text.h"

namespace chatrelay {

std::string TrimSpace(std::string_view s) {
  // Decodes one UTF-8 white-space character at `p` (forward) and returns its
  // length, or 0.
  auto space_at = [&](size_t p) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Bytes past the end read as 0, so a truncated sequence matches no white space.
    auto b = [&](size_t i) { return p + i < s.size() ? static_cast<unsigned char>(s[p + i]) : 0; };
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
  };
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_at(start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
    size_t n = space_at(p);
    // The character must end exactly at `end`. In "a", blank, stray 0x80, the blank is found at 1
    // but 1 + 1 is not 3, so trimming stops.
    if (n == 0 || p + n != end) break;
    end = p;
  }
  return std::string(s.substr(start, end - start));
}

std::string CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // n counts bytes. For "aé" (3 bytes) and n = 2, s[2] is a continuation byte, so the cut moves
  // back to 1 and leaves "a".
  size_t end = n;
  // Back up over continuation bytes to the start of the split character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}

std::string CutUTF8Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Here the cut moves forward, so the tail never exceeds n bytes: "éa" with n = 2 gives "a".
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return std::string(s.substr(start));
}

bool isOwnJID(const chatlane::types::JID& jid, const chatlane::types::JID& account, const chatlane::types::JID& lid) {
  // Without an account nothing counts as own, even when `lid` is set.
  if (account.IsEmpty()) return false;
  chatlane::types::JID j = jid.ToNonAD();
  chatlane::types::JID a = account.ToNonAD();
  if (j.User == a.User && j.Server == a.Server) return true;
  chatlane::types::JID l = lid.ToNonAD();
  // The server check keeps an unset LID from matching an empty JID.
  return !l.Server.empty() && j.User == l.User && j.Server == l.Server;
}

std::string messageContent(const WAWebProtobufsE2E::Message* message) {
  if (message == nullptr) return "";
  // A conversation of white space alone counts as empty and falls through to the extended text.
  std::string text = TrimSpace(message->conversation());
  if (!text.empty()) return text;
  if (message->has_extendedtextmessage()) return TrimSpace(message->extendedtextmessage().text());
  return "";
}

}  // namespace chatrelay
