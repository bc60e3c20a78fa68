/*
 * Translates between the key file's text and the decoded keys and raw bytes that callers use, with
 * GLib handling the file syntax. parsePreferences loads the text, then hands each key name as
 * written both to decodeKey and to storedValue, which looks values up by the encoded name. When
 * loading fails, GLib's message goes through describeParseError, which relies on a frame worked
 * out on first use and kept for the life of the process.
 */
#include "platform/preferences/key_codec.h"

#include <glib.h>

#include <memory>

#include "platform/desktop/report.h"

namespace platform::prefs {
namespace {

constexpr size_t kQuoteLimit = 80;  // bytes of file content in a message

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Bytes from a file, made safe to print: control bytes, C1 controls and
// bytes that are not UTF-8 escaped, cut at `limit` bytes.
std::string quoteContent(const std::string& text, size_t limit = kQuoteLimit) {
    return quoteForReport(text, limit);
}

// The text GLib puts before and after a line that is neither a group, a
// key nor a comment when it quotes it whole in a parse error, learnt once
// from a probe so that it holds for any GLib version and language.
struct LineErrorFrame {
    // Both stay empty when the probe did not yield a usable frame; describeParseError then quotes
    // the whole message.
    std::string before, after;
};
const LineErrorFrame& lineErrorFrame() {
    static const LineErrorFrame frame = [] {
        LineErrorFrame f;
        const char probe[] = "\x01";
        KeyFilePtr kf(g_key_file_new());
        GError* err = nullptr;
        if (!g_key_file_load_from_data(kf.get(), probe, 1, G_KEY_FILE_NONE, &err)) {
            const std::string m = err->message;
            g_error_free(err);
            const size_t at = m.find('\x01');
            // The probe byte must appear exactly once, or there is no telling where the quoted
            // line starts and ends.
            if (at != std::string::npos && m.find('\x01', at + 1) == std::string::npos) {
                f.before = m.substr(0, at);
                f.after = m.substr(at + 1);
            }
        }
        return f;
    }();
    return frame;
}

bool plainKeyByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

const char* const kGroup = "settings";

std::string describeParseError(const std::string& message) {
    const LineErrorFrame& f = lineErrorFrame();
    const size_t frame = f.before.size() + f.after.size();
    // The length check keeps the two parts from overlapping in a short message.
    if (frame > 0 && message.size() >= frame &&
        message.compare(0, f.before.size(), f.before) == 0 &&
        message.compare(message.size() - f.after.size(), f.after.size(), f.after) == 0) {
        const std::string line = message.substr(f.before.size(), message.size() - frame);
        // GLib's own wording gets a limit of its full length, so only the quoted line is cut at
        // kQuoteLimit.
        return quoteContent(f.before, f.before.size()) + quoteContent(line) +
               quoteContent(f.after, f.after.size());
    }
    return quoteContent(message);
}

// A missing group or key gives nothing, while a key with empty text gives an empty value.
std::optional<Bytes> storedValue(GKeyFile* kf, const char* encodedKey) {
    gchar* text = g_key_file_get_value(kf, kGroup, encodedKey, nullptr);
    if (!text)
        return std::nullopt;
    gsize n = 0;
    guchar* raw = g_base64_decode(text, &n);
    g_free(text);
    Bytes value(raw, raw + n);
    g_free(raw);
    return value;
}

std::string encodeKey(const std::string& key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that the shift below gives 0 to 15 even for bytes from 0x80 up: 0xC3 becomes
    // %C3. A literal % is not a plain byte and becomes %25, which keeps decoding unambiguous.
    for (unsigned char c : key) {
        if (plainKeyByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> decodeKey(const std::string& encoded) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        // Upper case only, as encodeKey writes it; %2f is refused.
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = encoded[i];
        if (c == '%') {
            // Both digits must be there: in "a%2", i is 1 and 1 + 2 reaches the size 3, so the key
            // is refused.
            if (i + 2 >= encoded.size())
                return std::nullopt;
            const int hi = nibble(encoded[i + 1]), lo = nibble(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (plainKeyByte(c)) {
            out += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool parsePreferences(const char* data, size_t size, std::map<std::string, Bytes>* values,
                      std::string* why) {
    KeyFilePtr kf(g_key_file_new());
    GError* err = nullptr;
    if (!g_key_file_load_from_data(kf.get(), data, size, G_KEY_FILE_NONE, &err)) {
        if (why)
            *why = describeParseError(err->message);
        g_error_free(err);
        return false;
    }
    gsize n = 0;
    // Null when there is no such group; the file still counts as parsed and adds no values.
    gchar** keys = g_key_file_get_keys(kf.get(), kGroup, &n, nullptr);
    for (gsize i = 0; keys && i < n; ++i) {
        const std::optional<std::string> key = decodeKey(keys[i]);
        std::optional<Bytes> value = storedValue(kf.get(), keys[i]);
        // Entries already in the map are kept unless a key read here replaces them.
        if (key && value)
            (*values)[*key] = std::move(*value);
    }
    g_strfreev(keys);
    return true;
}

}  // namespace platform::prefs
