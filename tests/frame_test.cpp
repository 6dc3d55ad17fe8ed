// The stand-in host's serial framing: the published test vector, round trips
// and every refusal; the frame finder fed by character and by run.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "text.h"

namespace {

using protocol::decode_frame;
using protocol::Decoded;
using protocol::encode_frame;
using protocol::Refusal;

Refusal decode(const std::string& s, Decoded& out, std::uint8_t ver = 0x20, std::uint8_t adr = 1)
{
    return decode_frame(s.data(), s.size(), ver, adr, out);
}

TEST(Frame, TestVectorEncodesAndDecodes)
{
    const std::string line = encode_frame(0x20, 0x01, 0x40, 0x43, {0x00});
    EXPECT_EQ(line, "~20014043E00200FD3B\r");
    Decoded d;
    ASSERT_EQ(decode(line, d), Refusal::None);
    EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{0x20, 0x01, 0x40, 0x43, 0x02, 0x00, 0x00}));
}

TEST(Frame, LongInfoRoundTripsWithItsLengthLittleEndian)
{
    std::vector<std::uint8_t> info(64);
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(i * 37);
    const std::string line = encode_frame(0x21, 0x01, 0x2A, 0x00, info);
    Decoded d;
    ASSERT_EQ(decode(line, d, 0x21), Refusal::None);
    ASSERT_EQ(d.bytes.size(), 6U + 64U);
    EXPECT_EQ(d.bytes[4], 128);
    EXPECT_EQ(d.bytes[5], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin() + 6, d.bytes.end()), info);
    EXPECT_EQ(encode_frame(d.bytes[0], d.bytes[1], d.bytes[2], d.bytes[3],
                           std::vector<std::uint8_t>(d.bytes.begin() + 6, d.bytes.end())),
              line);
}

TEST(Frame, EachFaultIsRefusedWithItsReason)
{
    const std::string good = "~20014043E00200FD3B\r";
    auto with = [&](std::size_t at, char c) {
        std::string s = good;
        s[at] = c;
        return s;
    };
    const struct {
        std::string line;
        Refusal refusal;
        std::uint8_t ver = 0x20;
        std::uint8_t adr = 1;
    } cases[] = {
        {good.substr(1), Refusal::NoSoi},
        {good.substr(0, good.size() - 1), Refusal::NoEoi},
        {with(5, 'g'), Refusal::NotHex},
        {with(5, 'c'), Refusal::NotHex},  // lower case is not on the line
        {with(17, '0'), Refusal::Checksum},
        {with(9, 'F'), Refusal::LengthChecksum},
        // LENID 1 with a matching LCHKSUM: odd.
        {protocol::encode_frame_cut(0x20, 1, 0x40, 0x43, {0xAB}, 1), Refusal::OddLength},
        // LENID 2, then 4 INFO characters, or none.
        {"~20014043E0020000FD3B\r", Refusal::InfoLong},
        {"~20014043E002FD3B\r", Refusal::InfoShort},
        {"~\r", Refusal::InfoShort},
        {good, Refusal::WrongVersion, 0x21},
        {good, Refusal::WrongAddress, 0x20, 2},
        {std::string(protocol::kMaxFrameChars + 1, '0'), Refusal::TooLong},
        {"", Refusal::NoSoi},
    };
    for (const auto& c : cases) {
        Decoded d;  // holding the frame before: a refusal leaves no bytes
        ASSERT_EQ(decode(good, d), Refusal::None);
        EXPECT_EQ(decode(c.line, d, c.ver, c.adr), c.refusal) << c.line;
        EXPECT_TRUE(d.bytes.empty()) << c.line;
    }
}

// The CHKSUM of characters as the protocol defines it: the negated sum of
// their codes, modulo 65536, written out plainly.
unsigned plain_checksum(const std::string& chars)
{
    unsigned sum = 0;
    for (const char c : chars) sum += static_cast<unsigned char>(c);
    return (0x10000U - sum % 0x10000U) % 0x10000U;
}

// INFO of every length up to the longest a frame carries: the CHKSUM is the
// plain one, and the frame decodes to its bytes. A frame's characters add up
// in lanes, several hundred characters at a time; the longest frames, and
// characters of any code (a checksum over what a line gave), cross those
// bounds.
TEST(Frame, LongInfoIsSummedAsItsCharactersAre)
{
    for (const std::size_t bytes : {0U, 1U, 3U, 4U, 63U, 64U, 65U, 508U, 512U, 1024U, 2047U}) {
        for (const int fill : {0x00, 0xFF, 0xA5}) {
            const std::vector<std::uint8_t> info(bytes, static_cast<std::uint8_t>(fill));
            const std::string line = encode_frame(0x21, 0x01, 0x2A, 0x00, info);
            ASSERT_EQ(line.size(), 18 + 2 * bytes);
            const std::string summed = line.substr(1, line.size() - 6);
            EXPECT_EQ(std::stoul(line.substr(line.size() - 5, 4), nullptr, 16),
                      plain_checksum(summed))
                << bytes << " bytes of " << fill;
            EXPECT_EQ(protocol::frame_checksum(summed), plain_checksum(summed)) << bytes;
            Decoded d;
            ASSERT_EQ(decode(line, d, 0x21), Refusal::None) << bytes;
            EXPECT_EQ(d.bytes[4] | (d.bytes[5] << 8), 2 * bytes) << "LENID, little-endian";
            EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin() + 6, d.bytes.end()), info);
        }
    }
    for (const std::size_t n : {7U, 8U, 1023U, 1024U, 1025U, 1032U, 4096U, 9000U}) {
        for (const char c : {'\xFF', '\x80', '~'}) {
            const std::string chars(n, c);
            EXPECT_EQ(protocol::frame_checksum(chars), plain_checksum(chars)) << n;
        }
    }
}

// The longest INFO a frame can carry, and one character more: a frame is
// made only up to its limit, and the decoder tells an odd LENID from an
// over-long frame at the limit's edge.
TEST(Frame, InfoAtTheLimitIsMadeAndOneMoreIsRefused)
{
    const std::vector<std::uint8_t> longest(protocol::kMaxInfoHex / 2, 0x5A);
    Decoded d;
    EXPECT_EQ(decode(encode_frame(0x20, 1, 0x2A, 0x00, longest), d), Refusal::None);
    EXPECT_THROW(encode_frame(0x20, 1, 0x2A, 0x00, std::vector<std::uint8_t>(longest.size() + 1)),
                 std::length_error);
    // 4095 hex digits: the longest LENID, odd, its last byte cut to one digit.
    const std::string odd = protocol::encode_frame_cut(
        0x20, 1, 0x2A, 0x00, std::vector<std::uint8_t>(longest.size() + 1), protocol::kMaxInfoHex);
    ASSERT_EQ(odd.size(), protocol::kMaxFrameChars);
    EXPECT_EQ(decode(odd, d), Refusal::OddLength);
    try {
        protocol::encode_frame_cut(0x20, 1, 0x2A, 0x00, {0xAB}, 3);
        ADD_FAILURE() << "three digits of one byte made";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "INFO too long for one frame");
    }
    EXPECT_EQ(protocol::encode_frame_cut(0x20, 1, 0x40, 0x43, {0xAB}, 2),
              encode_frame(0x20, 1, 0x40, 0x43, {0xAB}));
}

// Every LENID a frame can have, odd ones cut from a byte included: LENGTH is
// LCHKSUM (the negated sum of LENID's three digits, modulo 16) then LENID,
// and CHKSUM the plain one.
TEST(Frame, EveryLengthCarriesItsOwnChecksum)
{
    std::vector<std::uint8_t> info(protocol::kMaxInfoHex / 2 + 1);
    std::string digits;
    for (std::size_t i = 0; i < info.size(); ++i) {
        info[i] = static_cast<std::uint8_t>(i * 37);
        digits += protocol::hex(info[i]);
    }
    std::string line;
    for (unsigned lenid = 0; lenid <= protocol::kMaxInfoHex; ++lenid) {
        protocol::encode_frame_cut(line, 0x20, 1, 0x2A, 0x00, info.data(), info.size(), lenid);
        const unsigned lchksum =
            (16U - ((lenid & 0xFU) + ((lenid >> 4U) & 0xFU) + (lenid >> 8U)) % 16U) % 16U;
        ASSERT_EQ(std::stoul(line.substr(9, 4), nullptr, 16), (lchksum << 12U) | lenid) << lenid;
        ASSERT_EQ(line.substr(13, lenid), digits.substr(0, lenid)) << lenid;
        ASSERT_EQ(std::stoul(line.substr(line.size() - 5, 4), nullptr, 16),
                  plain_checksum(line.substr(1, line.size() - 6)))
            << lenid;
    }
}

// A frame's first characters name its header as soon as there are nine of
// them; anything shorter, without an SOI, or not hex there, names none.
TEST(Frame, HeadIsReadFromTheFirstNineCharacters)
{
    const struct {
        std::string line;
        bool named;
        std::uint8_t cid2;
    } cases[] = {
        {"~20014043", true, 0x43}, {"~2001404", false, 0},  {"~20014043E00200FD3B\r", true, 0x43},
        {"20014043E", false, 0},   {"~2001404G", false, 0}, {"~200140f0", false, 0},
        {"~FF01402A", true, 0x2A}, {"", false, 0},
    };
    for (const auto& c : cases) {
        const auto head = protocol::frame_head(c.line);
        ASSERT_EQ(head.has_value(), c.named) << c.line;
        if (head) {
            EXPECT_EQ(head->cid2, c.cid2) << c.line;
        }
    }
    // The first eight characters of a longer text are no header.
    EXPECT_FALSE(protocol::frame_head(std::string_view("~20014043E", 8)));
    const auto head = protocol::frame_head("~21AB2A46");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->ver, 0x21);
    EXPECT_EQ(head->adr, 0xAB);
    EXPECT_EQ(head->cid1, 0x2A);
}

// A line's characters as a person reads them: the edges of the printable
// range as they are, anything outside it as \xNN, CR as \r; bytes as
// lower-case hex, and no bytes as no text.
TEST(Text, PrintableAndHexAtTheEdgesOfTheirRanges)
{
    const struct {
        std::string chars;
        const char* printable;
        const char* hex;
    } cases[] = {
        {"", "", ""},
        {"~20\r", "~20\\r", "7e32300d"},
        {std::string("\x1F\x20\x7E\x7F", 4), "\\x1F ~\\x7F", "1f207e7f"},
        {std::string("\x00\x0A\x80\xFF", 4), "\\x00\\x0A\\x80\\xFF", "000a80ff"},
        {std::string("\x9C\xE1", 2), "\\x9C\\xE1", "9ce1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::printable(c.chars), c.printable) << c.hex;
        EXPECT_EQ(protocol::hex_of(c.chars), c.hex) << c.hex;
    }
}

// A reader that never takes the noise: the finder keeps at most its bound of
// it, an unfinished frame cut by a new SOI added only up to that bound.
TEST(Frame, FinderKeepsNoiseUpToItsBound)
{
    const std::size_t bound = protocol::kMaxNoiseChars;
    const struct {
        std::size_t noise;
        std::size_t unfinished;
    } cases[] = {{bound - 10, 50}, {bound - 51, 50}, {bound, 5},
                 {bound - 1, 0},   {100, 30},        {bound + 5, 0}};
    for (const auto& c : cases) {
        protocol::FrameFinder finder;
        for (std::size_t i = 0; i < c.noise; ++i) finder.put('x');
        finder.put('~');
        for (std::size_t i = 0; i < c.unfinished; ++i) finder.put('0');
        finder.put('~');
        EXPECT_EQ(finder.noise().size(), std::min(c.noise + 1 + c.unfinished, bound))
            << c.noise << " + " << c.unfinished;
        EXPECT_EQ(finder.frame(), "~");
    }
}

// A reader that takes noise whenever the finder says it is full loses no
// character: long noise, an unfinished frame cut by a new SOI, then a frame.
TEST(Frame, FinderHandsOnEveryCharacter)
{
    const std::string good = protocol::encode_frame(0x20, 1, 0x40, 0x43, {0xAB, 0xCD});
    const std::string unfinished = good.substr(0, 9);
    const std::string line = std::string(3 * protocol::kMaxFrameChars + 7, 'x') + unfinished + good;
    protocol::FrameFinder finder;
    std::string noise;
    std::string frames;
    for (const char c : line) {
        if (finder.put(c)) {
            noise += finder.noise();
            frames += finder.frame();
        }
        if (finder.noise_full()) noise += finder.take_noise();
    }
    EXPECT_EQ(frames, good);
    EXPECT_EQ(noise + frames, line);
    EXPECT_FALSE(finder.in_frame());
    finder.put('~');
    EXPECT_TRUE(finder.in_frame());

    // Taken whole when nothing ends and the noise has room: an SOI that
    // makes an unfinished frame noise is no reason to stop.
    const std::string run = "ab" + unfinished + unfinished.substr(0, 4);
    protocol::FrameFinder whole;
    EXPECT_EQ(whole.put(run.data(), run.size()), run.size());
    EXPECT_EQ(whole.noise(), "ab" + unfinished);
    EXPECT_EQ(whole.frame(), unfinished.substr(0, 4));

    // Nothing past the n characters it is given is read, though it is there.
    const std::string held = "x" + unfinished.substr(0, 5) + "\r";
    protocol::FrameFinder part;
    EXPECT_EQ(part.put(held.data(), held.size() - 1), held.size() - 1);
    EXPECT_FALSE(part.ended());
    EXPECT_EQ(part.frame(), unfinished.substr(0, 5));
}

// Characters taken in runs of any length give the frames and noise that
// taking them one by one gives: noise past the bound, a CR in noise, SOIs
// inside frames, an over-long frame and a frame split across runs.
TEST(Frame, FinderTakesRunsAsSingleCharacters)
{
    const std::string good = protocol::encode_frame(0x20, 1, 0x40, 0x43, {0xAB, 0xCD});
    const std::string lines[] = {
        good + good,
        "\r\rnoise\r" + good + "tail",
        std::string(2 * protocol::kMaxFrameChars + 5, 'n') + good,
        "~~~" + good.substr(0, 5) + good,
        "~" + std::string(protocol::kMaxFrameChars + 3, '0') + "\r" + good,
        good.substr(0, 7),
        "",
    };
    // (frame or "", noise) for each event, and what is left unfinished.
    using Events = std::vector<std::pair<std::string, std::string>>;
    const auto single = [](const std::string& line, bool take_noise) {
        protocol::FrameFinder finder;
        Events got;
        for (const char c : line) {
            if (finder.put(c)) got.emplace_back(finder.frame(), finder.noise());
            if (take_noise && finder.noise_full()) got.emplace_back("", finder.take_noise());
        }
        got.emplace_back(finder.in_frame() ? finder.frame() : "", finder.noise());
        return got;
    };
    const auto runs = [](const std::string& line, std::size_t run, bool take_noise) {
        protocol::FrameFinder finder;
        Events got;
        for (std::size_t at = 0; at < line.size();) {
            at += finder.put(line.data() + at, std::min(run, line.size() - at));
            if (finder.ended()) got.emplace_back(finder.frame(), finder.noise());
            if (take_noise && finder.noise_full()) got.emplace_back("", finder.take_noise());
        }
        got.emplace_back(finder.in_frame() ? finder.frame() : "", finder.noise());
        return got;
    };
    for (const std::string& line : lines) {
        for (const bool take_noise : {true, false}) {
            const Events want = single(line, take_noise);
            for (const std::size_t run :
                 {std::size_t{1}, std::size_t{2}, std::size_t{7}, line.size() + 1}) {
                EXPECT_EQ(runs(line, run, take_noise), want)
                    << "run " << run << (take_noise ? "" : ", noise left") << ": "
                    << line.substr(0, 40);
            }
        }
    }
}

}  // namespace
