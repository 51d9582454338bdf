// The list-to-text form of any list of byte strings is one line of printable
// text, and reads back to the very items it was made from. The reader here is
// written from the form's description, not from the writer's code.
//
// Input: the items one after another, each as FuzzedDataProvider's
// ConsumeRandomLengthString reads them ("\\" stands for a backslash, a
// backslash before any other byte ends the item).
#include "platform/output.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(char const* what, std::string_view text) {
    std::fprintf(stderr, "list_to_text_fuzz: %s in: %.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// Reads the form back; every function consumes from the front of `text` and
// returns nullopt (or false) when the text there is not in the form.
class FormReader {
public:
    explicit FormReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<std::string>> list() {
        std::vector<std::string> items;
        if (!take("[")) return std::nullopt;
        if (take("]")) return items;
        do {
            std::optional<std::string> item = text_.starts_with('"') ? quoted() : bytes();
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        } while (take(", "));
        if (!take("]") || !text_.empty()) return std::nullopt;
        return items;
    }

private:
    bool take(std::string_view prefix) {
        if (!text_.starts_with(prefix)) return false;
        text_.remove_prefix(prefix.size());
        return true;
    }

    // Upper-case hex digits only, as the form writes them.
    std::optional<std::uint32_t> hex(std::size_t minDigits, std::size_t maxDigits) {
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < maxDigits && !text_.empty()) {
            char const c = text_.front();
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                break;
            value = value * 16 + digit;
            text_.remove_prefix(1);
            ++digits;
        }
        if (digits < minDigits) return std::nullopt;
        return value;
    }

    static bool appendUtf8(std::string& out, std::uint32_t c) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        auto const put = [&out](std::uint32_t byte) { out += static_cast<char>(byte); };
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
        return true;
    }

    // "..." with the escapes \n \r \t \a \b \f \v \0 \" \\ \xHH \uHHHH
    // \UHHHHHHHH, each standing for one character.
    std::optional<std::string> quoted() {
        static constexpr std::string_view letters = "nrtabfv0";
        static constexpr std::string_view controls{"\n\r\t\a\b\f\v\0", 8};
        std::string item;
        take("\"");
        for (;;) {
            if (text_.empty()) return std::nullopt;
            char const c = text_.front();
            text_.remove_prefix(1);
            if (c == '"') return item;
            if (c != '\\') {
                item += c;
                continue;
            }
            if (text_.empty()) return std::nullopt;
            char const escape = text_.front();
            text_.remove_prefix(1);
            if (auto const letter = letters.find(escape); letter != letters.npos) {
                item += controls[letter];
                continue;
            }
            if (escape == '"' || escape == '\\') {
                item += escape;
                continue;
            }
            std::optional<std::uint32_t> code;
            if (escape == 'x')
                code = hex(2, 2);
            else if (escape == 'u')
                code = hex(4, 4);
            else if (escape == 'U')
                code = hex(8, 8);
            if (!code || !appendUtf8(item, *code)) return std::nullopt;
        }
    }

    // [cast(char) 0xH, cast(char) 0xHH, ...]: one or two digits per byte.
    std::optional<std::string> bytes() {
        std::string item;
        if (!take("[")) return std::nullopt;
        if (take("]")) return item;
        for (;;) {
            if (!take("cast(char) 0x")) return std::nullopt;
            std::optional<std::uint32_t> const byte = hex(1, 2);
            if (!byte) return std::nullopt;
            item += static_cast<char>(*byte);
            if (take("]")) return item;
            if (!take(", ")) return std::nullopt;
        }
    }

    std::string_view text_;
};

// No byte of the text may end or break a line, or move a terminal's cursor:
// no C0 control, no DEL, and none of the Unicode line and paragraph
// separators (U+0085, U+2028, U+2029) written as themselves.
void checkOneLine(std::string_view text) {
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) fail("control byte", text);
    }
    for (std::string_view separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (text.find(separator) != text.npos) fail("line separator written raw", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::string> items;
    while (provider.remaining_bytes() > 0)
        items.push_back(provider.ConsumeRandomLengthString());

    std::string const text = platform::listToText(items);
    checkOneLine(text);
    std::optional<std::vector<std::string>> const readBack = FormReader(text).list();
    if (!readBack) fail("not in the list-to-text form", text);
    if (*readBack != items) fail("an item read back differs", text);
    return 0;
}
