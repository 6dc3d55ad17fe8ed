/*
 * Computes a SHA-256 digest as 64 lowercase hex characters, either of bytes in memory or of a file
 * read in 64 KiB pieces. Sha256 gathers input into 64-byte blocks, compresses each full block into
 * its eight-word state and counts the bytes it has taken in. hex() then appends the padding and
 * the bit length, compresses the last block and prints the state words.
 */
#include "digest.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace io {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, unsigned n)
{
    // Called only with shifts from 2 to 25, so neither shift is ever by 32.
    return (x >> n) | (x << (32U - n));
}

class Sha256 {
public:
    void add(std::string_view bytes)
    {
        for (const char c : bytes) {
            block_[filled_++] = static_cast<std::uint8_t>(c);
            if (filled_ == block_.size()) compress();
        }
        length_ += bytes.size();
    }
    // Finishes the digest; each object here has hex() called once, after every add().
    std::string hex()
    {
        // The length is taken before padding, because the add() calls below also raise length_.
        const std::uint64_t bits = length_ * 8U;
        add(std::string_view("\x80", 1));
        while (filled_ != 56) add(std::string_view("\0", 1));
        // The bit length fills bytes 56 to 63, most significant first.
        for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<std::uint8_t>(bits >> (8 * i));
        compress();
        std::string out;
        for (const std::uint32_t word : state_) {
            for (int i = 7; i >= 0; --i) out += "0123456789abcdef"[(word >> (4 * i)) & 0xFU];
        }
        return out;
    }

private:
    void compress()
    {
        std::array<std::uint32_t, 64> w{};
        // Each word is read big-endian from four block bytes.
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24U |
                   static_cast<std::uint32_t>(block_[4 * i + 1]) << 16U |
                   static_cast<std::uint32_t>(block_[4 * i + 2]) << 8U | block_[4 * i + 3];
        }
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3U);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10U);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        auto v = state_;  // a .. h
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) +
                                     ((v[4] & v[5]) ^ (~v[4] & v[6])) + kRound[i] + w[i];
            const std::uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) +
                                     ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
            // Shifting a..g down one place makes room for the new a and e.
            for (std::size_t j = 7; j > 0; --j) v[j] = v[j - 1];
            v[4] += t1;
            v[0] = t1 + t2;
        }
        // The block's result is added to the state, and filled_ resets for the next block.
        for (std::size_t i = 0; i < 8; ++i) state_[i] += v[i];
        filled_ = 0;
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::string sha256_hex(std::string_view bytes)
{
    Sha256 h;
    h.add(bytes);
    return h.hex();
}

std::string sha256_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    Sha256 h;
    char buf[65536];
    // The last partial read sets failbit, but gcount() still reports its bytes, so the tail is
    // hashed before the loop ends.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        h.add(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    }
    // bad() separates a read error from the normal end of the file.
    if (in.bad()) throw std::runtime_error(path + ": cannot read");
    return h.hex();
}

}  // namespace io
