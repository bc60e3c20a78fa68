#pragma once
// UTF-8 as GLib reads it, for the few places that walk outside text byte by
// byte: quoting it in reports and cutting it to size.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::utf8 {

// The character that starts at text[at] (at < text.size()): its length in
// bytes (1 to 4), with its code point in *codePoint. 0 when the bytes there
// are not a well-formed character: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a sequence cut short;
// *cutShort, when given, tells the last from the others. A NUL byte is a
// character of its own (U+0000).
size_t charAt(const std::string& text, size_t at, uint32_t* codePoint, bool* cutShort = nullptr);

// Where the sequence that text[at] is part of starts: `at` itself unless
// that byte continues a sequence, else the byte that began it (0 when none
// did). A cut there never splits a character; `at` == text.size() is its own
// answer.
size_t sequenceStart(const std::string& text, size_t at);

// The longest prefix of text of at most `max` bytes that does not end inside
// a sequence: a last sequence cut short is dropped. With max >= text.size()
// it only drops one the text itself ends inside, as a driver's fixed-size
// field or a full buffer leaves it.
std::string prefix(const std::string& text, size_t max);

}  // namespace platform::utf8
