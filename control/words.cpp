// Text as a client gives it and as answers carry it: UTF-8 decoded, words
// judged by their characters' Unicode general category.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "http_server.h"
#include "unicode_categories.h"

namespace control {

namespace {

// The code point of the UTF-8 sequence at `i` and its length; 0 for a length
// when it is no well-formed one (cut, overlong, a surrogate, past U+10FFFF).
std::pair<std::uint32_t, std::size_t> code_point(const std::string& text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    static const struct {
        unsigned char mask, lead;
        std::size_t n;
        std::uint32_t least;
    } kinds[] = {{0x80, 0x00, 1, 0},
                 {0xE0, 0xC0, 2, 0x80},
                 {0xF0, 0xE0, 3, 0x800},
                 {0xF8, 0xF0, 4, 0x10000}};
    for (const auto& k : kinds) {
        if ((c & k.mask) != k.lead) continue;
        if (i + k.n > text.size()) return {0, 0};
        std::uint32_t cp = c & static_cast<unsigned char>(~k.mask);
        for (std::size_t j = 1; j < k.n; ++j) {
            const auto b = static_cast<unsigned char>(text[i + j]);
            if ((b & 0xC0) != 0x80) return {0, 0};
            cp = (cp << 6) | (b & 0x3Fu);
        }
        const bool bad = cp < k.least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
        return {cp, bad ? 0 : k.n};
    }
    return {0, 0};
}

// The category of a code point among those a word may not hold, if it is one.
std::optional<unicode::Category> refused_category(std::uint32_t cp)
{
    const auto* end = std::end(unicode::kRanges);
    const auto* at =
        std::upper_bound(std::begin(unicode::kRanges), end, cp,
                         [](std::uint32_t c, const unicode::Range& r) { return c < r.first; });
    if (at == std::begin(unicode::kRanges) || cp > std::prev(at)->last) return std::nullopt;
    return std::prev(at)->category;
}

// Control and format characters (those unseen, or turning a text's
// direction), and those that end a line or a paragraph.
bool control_character(std::uint32_t cp)
{
    const auto c = refused_category(cp);
    return c && *c != unicode::Category::Zs;
}

}  // namespace

// Bytes that are no UTF-8, and control characters but the new line, as '?'.
std::string printable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point(text, i);
        if (n == 0 || (control_character(cp) && cp != '\n')) {  // lines stay lines
            out += '?';
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool printable_word(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point(text, i);
        if (n == 0 || refused_category(cp)) return false;
        i += n;
    }
    return !text.empty();
}

}  // namespace control
