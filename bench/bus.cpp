/*
 * Splits a command line with several --device entries into one Options per device, and lets their
 * sessions share one real port. bus_devices gives each device its address, label, settings and its
 * own output paths, orders the devices by the profile's units, and leaves the round's wait to the
 * first. shared_lines is then given that list's size, so each session gets its own Transport over
 * the one line, and all of them stamp and read the same last-exchange end time.
 */
#include "bus.h"

#include <algorithm>

#include "number.h"
#include "output_file.h"
#include "text.h"

namespace bench {

namespace {

// Passes each call to the real line and, once an exchange or listen returns, stamps the shared end
// time. last_exchange_end reads that stamp, so every wrapper sees the line's last exchange,
// whichever device made it.
class SharedLine : public Transport {
public:
    SharedLine(Transport& line, std::shared_ptr<io::Clock::time_point> ended)
        : line_(line), ended_(std::move(ended))
    {
    }
    Reply exchange(const std::string& request_line) override
    {
        Reply got = line_.exchange(request_line);
        *ended_ = io::Clock::now();
        return got;
    }
    Reply listen(io::Clock::time_point deadline) override
    {
        Reply got = line_.listen(deadline);
        *ended_ = io::Clock::now();
        return got;
    }
    std::string where() const override { return line_.where(); }
    void set_baud(unsigned baud) override { line_.set_baud(baud); }
    io::Clock::time_point last_exchange_end() const override { return *ended_; }

private:
    Transport& line_;
    std::shared_ptr<io::Clock::time_point> ended_;  // the devices' own, one for all
};

// A profile's units are the order the host polls them in: each a device's.
void in_units_order(const Options& opt, std::vector<Options>& devices)
{
    // No units in the profile: the devices keep the order --device gave them.
    if (opt.units.empty()) return;
    std::vector<Options> ordered;
    for (const std::uint8_t adr : opt.units) {
        const auto d = std::find_if(devices.begin(), devices.end(),
                                    [adr](const Options& o) { return o.address == adr; });
        // A unit the profile polls needs a --device at its address.
        if (d == devices.end()) {
            throw UsageError("profile " + opt.profile + ": units: " + protocol::hex(adr) +
                             " has no --device");
        }
        ordered.push_back(*d);
    }
    // A --device whose address no unit names is reported here.
    if (ordered.size() != devices.size()) {
        for (const Options& d : devices) {
            if (std::find(opt.units.begin(), opt.units.end(), *d.address) == opt.units.end()) {
                throw UsageError("--device " + protocol::hex(*d.address) + ": not among profile " +
                                 opt.profile + "'s units");
            }
        }
    }
    // Example: units 03,02 with --device 02 --device 03 puts 03 first, then 02.
    devices = std::move(ordered);
}

}  // namespace

std::vector<Options> bus_devices(const Options& opt)
{
    if (opt.port.empty()) throw UsageError("--device: a bus is a real line's: needs --port");
    if (opt.json == "-")
        throw UsageError("--json - and --device: each device writes a file of its own");
    std::vector<Options> devices;
    for (const std::string& d : opt.devices) {
        const auto colon = d.find(':');
        const auto adr = io::hex_byte(d.substr(0, colon));
        // ADR alone keeps --settings; "02:" with nothing after the colon is refused, as is a
        // prefix that is not one hex byte.
        if (!adr || colon + 1 == d.size()) {
            throw UsageError("--device " + d + ": expected ADR or ADR:SETTINGS, ADR a byte in hex");
        }
        for (const Options& other : devices) {
            if (other.address == adr) {
                throw UsageError("--device " + d + ": a second device at " + protocol::hex(*adr));
            }
        }
        // Each device starts as a copy of the whole command line, with its --device list emptied.
        Options o = opt;
        o.devices.clear();
        o.address = adr;
        o.device_id = *adr;
        o.label = "unit " + protocol::hex(*adr);
        if (colon != std::string::npos) o.settings = d.substr(colon + 1);
        const std::string tag = protocol::hex(*adr);
        // Each output path is split by the address, so no two devices share a file: rounds.jsonl
        // becomes rounds-02.jsonl.
        for (std::string* path : {&o.json, &o.record, &o.history, &o.save_cache, &o.report}) {
            *path = io::path_apart(*path, tag);
        }
        // A trace to standard output ("-") stays shared; only a file path is split.
        if (o.trace != "-") o.trace = io::path_apart(o.trace, tag);
        devices.push_back(o);
    }
    in_units_order(opt, devices);
    // The round's wait is the first device's: the others follow at once.
    for (std::size_t i = 1; i < devices.size(); ++i) {
        devices[i].interval = 0;
        devices[i].round_gap_ms = devices[i].round_period_ms = 0;
    }
    return devices;
}

std::vector<std::unique_ptr<Transport>> shared_lines(Transport& line, std::size_t devices)
{
    // One time point owned jointly by every wrapper, alive while any of them is; the real line is
    // only referred to and must outlive them.
    const auto ended = std::make_shared<io::Clock::time_point>();
    std::vector<std::unique_ptr<Transport>> lines;
    for (std::size_t i = 0; i < devices; ++i)
        lines.push_back(std::make_unique<SharedLine>(line, ended));
    return lines;
}

}  // namespace bench
