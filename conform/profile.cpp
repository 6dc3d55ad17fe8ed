/*
 * Derives timing from a profile and the request vocabulary: the time a round of requests and
 * replies takes on the line, a host's whole cycle over its units, and how long the host waits
 * before a request counts as lost.
 */
#include "profile.h"

#include "conform_assets.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

constexpr std::size_t kFrameChars = 18;  // a frame without INFO: SOI, header, CHKSUM, EOI

}  // namespace

Profile default_profile()
{
    return parse_profile(assets::kDefaultProfile, "built-in");
}

double chars_ms(std::size_t chars, unsigned baud)
{
    // Ten bits per character (8N1): 18 characters at 9600 baud take 180000 / 9600 = 18.75 ms.
    return 10000.0 * static_cast<double>(chars) / static_cast<double>(baud);
}

std::size_t round_chars()
{
    std::size_t chars = 0;
    for (const auto& r : vocabulary::kRequests) chars += 2 * kFrameChars + 2 * r.info_bytes;
    return chars;
}

double part_ms(const Profile& p, unsigned baud)
{
    return chars_ms(round_chars(), baud) + 4.0 * static_cast<double>(p.request_gap_ms);
}

double cycle_ms(const Profile& p, unsigned baud)
{
    const double exchanges = static_cast<double>(p.units.size()) * part_ms(p, baud);
    const double by_gap = exchanges + p.round_gap_ms;
    // Takes the longer of the fixed period and all units' exchanges plus the round gap, then adds
    // late_ms.
    return (p.round_period_ms > by_gap ? p.round_period_ms : by_gap) + p.late_ms;
}

double lost_ms(const Profile& p)
{
    // One time-out for the first try and one for each retry: 500 ms with 2 retries gives 1500 ms.
    return static_cast<double>(p.reply_timeout_ms) * (1 + p.retries);
}

std::string unit_list(const std::vector<std::uint8_t>& units)
{
    std::string list;
    for (const std::uint8_t u : units) list += (list.empty() ? "" : ", ") + protocol::hex(u);
    return list;
}

}  // namespace conform
